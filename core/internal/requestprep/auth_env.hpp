// Request preparation: variable substitution ("{{name}}") and the request's
// authentication (bearer, basic, API key in a header or the query). Owned by
// the requestprep package. Pure functions over their arguments; the header
// map handed to ApplyAuth belongs to the calling thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "internal/models/request.hpp"

namespace velquin::requestprep {

using Variables = std::map<std::string, std::string>;
using HeaderMap = std::map<std::string, std::string>;

// The authentication settings of one request (camelCase JSON keys).
struct AuthConfig {
  std::string Type{};            // "none", "bearer", "basic", "api-key"
  std::string Token{};           // bearer token
  std::string Username{};        // basic
  std::string Password{};        // basic
  std::string APIKey{};          // the key's value
  std::string APIKeyLocation{};  // "query", else a header
  std::string APIKeyName{};      // header or query parameter name

  // Reads the string fields of a JSON object; a field of another type is
  // skipped and text that is not JSON reads nothing.
  static AuthConfig FromJSON(std::string_view text);
  base::ordered_json ToJSON() const;
};

// Each variable replaces every "{{name}}" once, in map order; unknown
// placeholders stay as written.
std::string SubstituteEnv(std::string_view input, const Variables& vars);

// SubstituteEnv for an urlencoded form body: each value goes in
// percent-encoded, so that a value holding "&", "=", "%" or a blank stays one
// value of its field. What the user wrote around the placeholders is sent
// as written.
std::string SubstituteFormEnv(std::string_view input, const Variables& vars);

// Adds the authentication header to `headers` (replacing a header of exactly
// that name) and returns the URL, changed only for an API key in the query.
// `auth_type` empty means config.Type. Never fails.
std::string ApplyAuth(std::string_view auth_type, const AuthConfig& config, std::string_view url,
                      HeaderMap& headers, const Variables& vars);

// The stored request's authentication as ApplyAuth takes it: the type is
// its auth_type ("none" when absent or empty), which decides over the
// settings' own type; its auth_config fills the settings.
std::pair<std::string, AuthConfig> StoredAuth(const models::Request& req);

// ApplyAuth with StoredAuth of the stored request.
std::string ApplyRequestAuth(const models::Request& req, std::string_view url, HeaderMap& headers,
                             const Variables& vars);

}  // namespace velquin::requestprep
