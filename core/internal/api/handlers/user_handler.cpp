/*
 * Serves sign-in, team creation and a two-step token hand-off. The first two resolve the project a
 * token must belong to, verify the token against it, and write a user or team from its claims. In
 * the hand-off, ExchangeToken puts a token and user under a session id in the ExchangeStore, and
 * PollToken takes them out once. The store keeps its map and byte total in step under one mutex,
 * dropping expired and then oldest entries to stay within its limits.
 */
#include "internal/api/handlers/user_handler.hpp"

#include <ctime>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/api/middleware/auth.hpp"
#include "internal/api/common/verify_token.hpp"
#include "internal/repository/system_repo.hpp"

namespace velquin::handlers {

using nlohmann::ordered_json;

namespace {

// The offset is looked up for the given moment, not for today, so a zone with summer time gives
// 3600 or 7200 depending on the date. If the conversion fails, 0 leaves the time in UTC.
int32_t localOffsetSeconds(const base::Time& t) {
  std::time_t s = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  if (::localtime_r(&s, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Text that does not parse, a non-object, a missing key and a non-string value all come back as
// "", so callers need only one emptiness test.
std::string jsonText(const std::string& text, const char* key) {
  auto j = base::ParseSortedJSON(text);
  if (!j || !j->is_object()) return "";
  auto it = j->find(key);
  return it != j->end() && it->is_string() ? it->get<std::string>() : "";
}

std::string configRow(database::Manager& db, const char* key) {
  return repository::SystemRepository(db).ConfigValue(key).value_or("");
}

// "Bearer abc" gives "abc"; a header without that prefix is returned whole and treated as the
// token.
std::string bearer(const web::Context& c) {
  std::string h = c.GetHeader("Authorization");
  if (h.size() >= 7 && h.starts_with("Bearer ")) return h.substr(7);
  return h;
}

std::string claim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

ordered_json ToJSON(const ExchangeData& d) {
  return ordered_json{{"token", d.Token},
                      {"user", d.User},
                      {"CreatedAt", d.CreatedAt.WithOffset(localOffsetSeconds(d.CreatedAt)).RFC3339()}};
}

// The caller must hold mu_. The size is subtracted first because erase invalidates the iterator.
// Removing entries only through here keeps bytes_ equal to the sum of the stored sizes.
void ExchangeStore::eraseLocked(std::map<std::string, Entry>::iterator it) {
  bytes_ -= it->second.bytes;
  data_.erase(it);
}

bool ExchangeStore::Store(const std::string& sessionID, ExchangeData data) {
  Entry entry{std::move(data.Token), base::WriteJSON(data.User), {}, 0};
  // Measured before the lock is taken and before the entry is moved into the map, while its
  // strings are still intact. A 10-byte id, a 900-byte token and 90 bytes of user JSON count as
  // 1000.
  entry.bytes = sessionID.size() + entry.Token.size() + entry.User.size();
  if (entry.bytes > kMaxBytes) return false;
  std::lock_guard lock(mu_);
  // The clock runs with mu_ held, so a supplied clock must not call back into the store: the mutex
  // is not recursive.
  const base::Time at = now();
  entry.CreatedAt = at;
  for (auto it = data_.begin(); it != data_.end();) {
    // The successor is fetched before a possible erase, which would leave it unusable.
    auto next = std::next(it);
    if (expired(it->second.CreatedAt, at)) eraseLocked(it);
    it = next;
  }
  // The earlier hand-off goes before room is made, so its bytes and its slot do not push out
  // somebody else's entry.
  if (auto same = data_.find(sessionID); same != data_.end()) eraseLocked(same);
  // This ends at the latest with an empty map, because an entry larger than kMaxBytes was refused
  // above. Each pass scans the whole map for the oldest entry; on equal times the lowest session
  // id goes first.
  while (!data_.empty() && (data_.size() >= kMaxEntries || bytes_ + entry.bytes > kMaxBytes)) {
    auto oldest = data_.begin();
    for (auto it = data_.begin(); it != data_.end(); ++it) {
      if (it->second.CreatedAt < oldest->second.CreatedAt) oldest = it;
    }
    eraseLocked(oldest);
  }
  bytes_ += entry.bytes;
  data_.emplace(sessionID, std::move(entry));
  return true;
}

std::optional<ExchangeData> ExchangeStore::Take(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  auto it = data_.find(sessionID);
  if (it == data_.end()) return std::nullopt;
  // Moving the entry out empties its strings but leaves the bytes number as it was, so eraseLocked
  // still subtracts the right amount.
  Entry e = std::move(it->second);
  eraseLocked(it);
  // Checked after the erase, so an expired hand-off is also gone from the store. At an age of
  // exactly 300 seconds it is still returned; at 301 it is not.
  if (expired(e.CreatedAt, now())) return std::nullopt;
  auto user = base::ParseJSON(e.User);  // written by Store, so it reads back
  return ExchangeData{std::move(e.Token), user ? std::move(*user) : nullptr, e.CreatedAt};
}

size_t ExchangeStore::Size() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

size_t ExchangeStore::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

ExchangeStore& GlobalExchangeStore() {
  // Built on the first call; the language makes that initialization happen once even when several
  // threads arrive together.
  static ExchangeStore store;
  return store;
}

std::string configuredFirebaseProject(database::Manager& db, const config::AuthOptions& auth) {
  std::string creds = configRow(db, "firebase_service_account");
  // Each fallback applies only when the source before it is empty. A stored service account that
  // lacks project_id is not followed by the other credentials but by the public configuration
  // below.
  if (creds.empty()) creds = auth.FirebaseCredentialsJSON;
  if (creds.empty()) {
    std::ifstream in(auth.FirebaseCredentialsPath);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      creds = ss.str();
    }
  }
  if (std::string p = jsonText(creds, "project_id"); !p.empty()) return p;
  std::string pub = configRow(db, "firebase_config");
  if (pub.empty()) pub = auth.FirebaseConfig;
  return jsonText(pub, "projectId");
}

std::optional<std::string> UserHandler::audience(const std::string& requested) {
  const std::string configured = configuredFirebaseProject(db_, auth_);
  if (configured.empty()) {
    base::log::Print(
        "⚠️  no Firebase project configured; accepting ID tokens for the project the caller names");
    return requested;
  }
  // The comparison is exact, including case.
  if (requested != configured) return std::nullopt;
  return configured;
}

void UserHandler::HandleUpsertUser(web::Context& c) {
  auto body = web::BindJSON(c);
  std::string project;
  if (body && body->is_object()) {
    auto it = body->find("project_id");
    if (it != body->end() && it->is_string()) project = it->get<std::string>();
  }
  // The project is checked ahead of the token, so a request lacking both gets 400, not 401. A
  // project_id that is not a string counts as missing.
  if (project.empty()) return Fail(c, 400, "project_id is required");
  const std::string token = bearer(c);
  if (token.empty()) return Fail(c, 401, "missing token");
  auto aud = audience(project);
  if (!aud) return Fail(c, 401, "invalid token: project_id is not the configured project");
  auto verified = api::VerifyToken(token, *aud);
  if (!verified) return Fail(c, 401, "invalid token: " + verified.error().text());
  repository::User u;
  u.ID = base::NewUUID();
  u.FirebaseUID = claim(verified->Claims, "user_id");
  u.Email = claim(verified->Claims, "email");
  // Name and picture are set only when the claim holds text, so an absent claim leaves the field
  // at its default and not as an empty string.
  if (auto n = claim(verified->Claims, "name"); !n.empty()) u.DisplayName = n;
  if (auto p = claim(verified->Claims, "picture"); !p.empty()) u.PhotoURL = p;
  if (auto st = userRepo_.UpsertUser(u); !st) return Fail(c, 500, "failed to upsert user");
  c.JSON(200, repository::ToJSON(u));
}

void UserHandler::HandleCreateTeam(web::Context& c) {
  auto body = web::BindJSON(c);
  if (!body || !body->is_object()) return Fail(c, 400, "invalid body");
  std::string name, project;
  for (auto [key, out] : {std::pair{"name", &name}, std::pair{"project_id", &project}}) {
    auto it = body->find(key);
    // Null counts as absent and leaves the string empty, while any other non-string type is
    // refused.
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(c, 400, "invalid body");
    *out = it->get<std::string>();
  }
  auto aud = audience(project);
  // An omitted project_id ends here either way: it differs from a configured project, giving
  // nullopt, or comes back as the empty audience when none is configured.
  if (!aud || aud->empty()) return Fail(c, 401, "unauthorized");
  auto verified = api::VerifyToken(bearer(c), *aud);
  if (!verified) return Fail(c, 401, "unauthorized");
  repository::Team t;
  t.ID = base::NewUUID();
  t.Name = name;
  if (auto st = userRepo_.CreateTeam(t, claim(verified->Claims, "user_id")); !st) {
    return Fail(c, 500, "failed to create team");
  }
  c.JSON(201, repository::ToJSON(t));
}

void UserHandler::ExchangeToken(web::Context& c) {
  // Anyone may post here: a body past the bound is refused before it is
  // copied or parsed.
  const std::string tooLarge = "Request body too large: a sign-in hand-off takes at most " +
                               std::to_string(kMaxExchangeBody) + " bytes";
  // Only ever lowers the limit, so a stricter one already in place stays. It has to come before
  // BindJSON, which reads the body.
  if (c.BodyLimit() > kMaxExchangeBody) c.SetBodyLimit(kMaxExchangeBody);
  auto body = web::BindJSON(c);
  // Tested ahead of the general failure below, which would otherwise answer 400 for an oversized
  // body.
  if (!body && body.error().is(base::ErrorKind::kTooLarge)) return Fail(c, 413, tooLarge);
  if (!body || !body->is_object()) return Fail(c, 400, "Invalid request");
  std::string session, token;
  for (auto [key, out] : {std::pair{"session_id", &session}, std::pair{"token", &token}}) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(c, 400, "Invalid request");
    *out = it->get<std::string>();
  }
  // Stays null when the user is absent or null, and PollToken then answers with "user": null.
  ordered_json user = nullptr;
  if (auto it = body->find("user"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) return Fail(c, 400, "Invalid request");
    user = *it;
  }
  if (session.empty() || token.empty()) return Fail(c, 400, "Missing session_id or token");
  // The outcome affects only the log; the hand-off is stored in both cases.
  if (auto id = middleware::ValidateFirebaseToken(token); !id) {
    base::log::Printf("[auth] exchange: failed to provision user: {}", id.error().text());
  }
  // The time is left blank because Store stamps its own.
  if (!exchange_.Store(session, ExchangeData{token, std::move(user), {}})) {
    return Fail(c, 413, tooLarge);
  }
  c.JSON(200, ordered_json{{"success", true}});
}

void UserHandler::PollToken(web::Context& c) {
  const std::string session = c.Param("session_id");
  if (session.empty()) return Fail(c, 400, "Missing session_id");
  auto d = exchange_.Take(session);
  // An unknown id, one already taken and an expired one all look the same to the caller. A
  // repeated poll after a success therefore gets 404.
  if (!d) return c.Status(404);
  c.JSON(200, ToJSON(*d));
}

}  // namespace velquin::handlers
