/*
 * Turns request input into either a usable value or a uniform JSON refusal. The chainable
 * FieldRules calls each add at most one line for a broken rule, and Finish joins those lines into
 * a single invalid-input error or reports success. The Email rule rests on isEmail, which splits
 * an address at its last @ and tests both sides byte by byte. Bearer tokens take a separate path,
 * where the header's shape is checked before the provider's client is asked to verify.
 */
#include "internal/api/handlers/request_context.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "internal/api/middleware/firebase_state.hpp"

namespace velquin::handlers {

void answerError(web::Context& c, int status, std::string_view error) {
  c.JSON(status, base::ordered_json{{"error", error}});
}

void answerError(web::Context& c, int status, std::string_view error, const base::Error& details) {
  c.JSON(status, base::ordered_json{{"error", error}, {"details", details.text()}});
}

void answerMessage(web::Context& c, int status, std::string_view message) {
  c.JSON(status, base::ordered_json{{"message", message}});
}

namespace {

// Steps by the size of each decoded rune, so "héllo" counts as 5 although it takes 6 bytes.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::DecodeRune(s, i).size) ++n;
  return n;
}

bool asciiAlnum(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// The dot is left out because isEmail handles its position itself. Bytes from 0x80 up pass, since
// isEmail has already checked that the whole address is valid UTF-8.
bool localChar(unsigned char ch) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  return asciiAlnum(ch) || ch >= 0x80 ||
         kSpecials.find(static_cast<char>(ch)) != std::string_view::npos;
}

bool hostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  return std::all_of(label.begin(), label.end(), [](char ch) {
    // Plain char may be signed, and without the cast a non-ASCII byte would be negative and fail
    // the 0x80 test.
    const auto u = static_cast<unsigned char>(ch);
    return asciiAlnum(u) || u >= 0x80 || ch == '-';
  });
}

}  // namespace

bool isEmail(std::string_view s) {
  if (s.size() > 254 || !base::IsValidUTF8(s)) return false;
  // With "a@b@c" the local part becomes "a@b", which localChar then refuses because of the inner
  // @.
  const size_t at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = s.substr(0, at);
  const std::string_view domain = s.substr(at + 1);
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos) {
    return false;
  }
  for (char ch : local) {
    if (ch != '.' && !localChar(static_cast<unsigned char>(ch))) return false;
  }
  size_t start = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    // On the last label dot is npos, which substr reads as "to the end". For "a.bc" the labels are
    // "a" and "bc"; an empty domain or a trailing dot gives an empty label and is refused.
    if (!hostLabel(domain.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

void FieldRules::broke(const char* field, const char* tag) {
  lines_.push_back("Key: '" + record_ + "." + field + "' Error:Field validation for '" + field +
                   "' failed on the '" + tag + "' tag");
}

FieldRules& FieldRules::Length(const char* field, std::string_view value, size_t min, size_t max) {
  const size_t n = characters(value);
  // Emptiness is tested first, so an empty value reports "required" and not "min". Both bounds are
  // inclusive.
  if (value.empty()) {
    broke(field, "required");
  } else if (n < min) {
    broke(field, "min");
  } else if (n > max) {
    broke(field, "max");
  }
  return *this;
}

FieldRules& FieldRules::Email(const char* field, std::string_view value) {
  if (value.empty()) {
    broke(field, "required");
  } else if (!isEmail(value)) {
    broke(field, "email");
  }
  return *this;
}

FieldRules& FieldRules::OneOf(const char* field, std::string_view value,
                              std::initializer_list<std::string_view> allowed) {
  if (value.empty()) {
    broke(field, "required");
  } else if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
    broke(field, "oneof");
  }
  return *this;
}

base::Status FieldRules::Finish() const {
  if (lines_.empty()) return {};
  std::string text;
  for (const auto& line : lines_) {
    if (!text.empty()) text.push_back('\n');
    text += line;
  }
  return base::fail(std::move(text), base::ErrorKind::kInvalidInput);
}

std::optional<firebase::Token> verifiedBearerToken(const web::Context& c) {
  auto client = middleware::detail::firebaseAuthClient();
  if (!client) return std::nullopt;
  // The string must outlive token, which is only a view into it.
  const std::string header = c.GetHeader("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!header.starts_with(kScheme)) return std::nullopt;
  const std::string_view token = std::string_view(header).substr(kScheme.size());
  // "Bearer a b" is turned away here, before any verification call.
  if (token.empty() || token.find(' ') != std::string_view::npos) return std::nullopt;
  auto verified = client->VerifyIDToken(token);
  if (!verified) return std::nullopt;
  return std::move(*verified);
}

}  // namespace velquin::handlers
