#include "internal/api/middleware/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "internal/caller/caller.hpp"

namespace velquin::middleware {

namespace {

// The header split at runs of Unicode white space.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    const auto r = base::DecodeRune(s, i);
    const bool space = r.valid && base::IsSpace(r.rune);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Streams and the websocket cannot send headers from a browser, so they may
// carry the token in the query.
bool takesQueryToken(std::string_view path) {
  return path.ends_with("/stream") || path.ends_with("/ws");
}

void refuse(web::Context& c, const char* message) {
  c.AbortWithStatusJSON(401, {{"error", message}});
}

// A known caller whose account is suspended: no credential of theirs counts.
void forbid(web::Context& c) { c.AbortWithStatusJSON(403, {{"error", kInactiveUserText}}); }

}  // namespace

bool secretsEqual(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  // Digests of equal length hide how long either text is.
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  return la == lb && CRYPTO_memcmp(da, db, la) == 0;
}

bool IsDevelopmentToken(std::string_view token, const config::AuthOptions& options) {
  const std::string& a = options.DevAuthToken;
  const std::string& b = options.DevAuthTokenAlt;
  // Both are compared, so the time taken does not tell which one matched.
  const bool matchA = !a.empty() && secretsEqual(token, a);
  const bool matchB = !b.empty() && secretsEqual(token, b);
  return matchA || matchB;
}

void WarnDevelopmentTokens(bool serverMode, const config::AuthOptions& options) {
  if (!serverMode) return;
  if (options.DevAuthToken.empty() && options.DevAuthTokenAlt.empty()) return;
  if (!options.DevelopmentTokensAllowed || IsFirebaseEnabled()) return;
  base::log::Print(
      "⚠️  Development bearer tokens are active in server mode "
      "(DEV_AUTH_TOKEN / DEV_AUTH_TOKEN_ALT); unset them before exposing this server");
}

web::HandlerFunc AuthMiddleware(const config::AuthOptions& options) {
  return [options](web::Context& c) {
    std::string token;
    const std::string header = c.GetHeader("Authorization");
    if (!header.empty()) {
      const auto parts = fields(header);
      if (parts.size() != 2 || !base::ascii::EqualFold(parts[0], "Bearer")) {
        return refuse(c, "Invalid authorization format");
      }
      token = std::string(parts[1]);
    } else if (takesQueryToken(c.Path())) {
      token = c.Query("token");
    }
    if (token.empty()) return refuse(c, "Bearer token required");

    const bool firebaseOn = IsFirebaseEnabled();
    if (!firebaseOn && IsDevelopmentToken(token, options) && options.DevelopmentTokensAllowed) {
      caller::SetCaller(c, caller::DevelopmentTokenCaller());
      return c.Next();
    }
    if (firebaseOn) {
      auto uid = ValidateFirebaseToken(token);
      if (uid) {
        caller::SetCaller(c, caller::SignedInCaller(std::move(*uid)));
        return c.Next();
      }
      if (IsInactiveUser(uid.error())) return forbid(c);
      // A good ID token whose user could not be looked up is no access key either.
      if (IsLookupFailure(uid.error())) return AbortDatabaseUnavailable(c, uid.error());
    }
    auto owner = ValidateAccessKey(token);
    if (owner) {
      caller::SetCaller(
          c, caller::AccessKeyCaller(std::move(owner->UserID), std::move(owner->OrganizationID)));
      return c.Next();
    }
    if (IsInactiveUser(owner.error())) return forbid(c);
    if (IsLookupFailure(owner.error())) return AbortDatabaseUnavailable(c, owner.error());
    refuse(c, "Invalid or expired token");
  };
}

}  // namespace velquin::middleware
