/*
 * Reads who is calling from one request's web context. The user id may sit there as text, a 64-bit
 * integer or a C string, and resolveUserID turns each into text before it looks at the query
 * string.
 */
#include "internal/api/common/binding.hpp"

#include "base/json.hpp"

namespace velquin::api {

std::string resolveUserID(const web::Context& c) {
  if (const std::any* v = c.Get("user_id"); v != nullptr && v->has_value()) {
    std::string text;
    if (const auto* s = std::any_cast<std::string>(v)) {
      text = *s;
    } else if (const auto* i = std::any_cast<int64_t>(v)) {
      text = std::to_string(*i);
    } else if (const auto* cs = std::any_cast<const char*>(v)) {
      text = *cs;
    }
    if (!text.empty()) return text;
  }
  if (auto q = c.GetQuery("user_id")) return *q;
  return "mock-user-id";
}

namespace {

// A missing key, a value not held as std::string and an empty string all give nullopt, so callers
// see one kind of absence.
std::optional<std::string> contextText(const web::Context& c, const char* key) {
  const std::any* v = c.Get(key);
  if (v == nullptr) return std::nullopt;
  const auto* s = std::any_cast<std::string>(v);
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

}  // namespace

std::optional<std::string> authenticatedUserID(const web::Context& c) {
  return contextText(c, "user_id");
}

std::optional<std::string> accessKeyOrganization(const web::Context& c) {
  // An empty optional compares unequal to the text, so a request with no auth_type leaves here
  // too.
  if (contextText(c, "auth_type") != "access_key") return std::nullopt;
  // An access-key caller without an organization gets "", which stays distinct from the nullopt of
  // other callers.
  return contextText(c, "organization_id").value_or("");
}

}  // namespace velquin::api
