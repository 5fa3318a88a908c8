/*
 * Reads a request's stored auth settings, fills "{{name}}" placeholders from variables and adds
 * the resulting credentials to the headers or the URL. ApplyRequestAuth ties the steps together:
 * StoredAuth yields the type and config, then ApplyAuth substitutes and places them. Callers must
 * use the returned URL, since a query key exists only there, while header credentials are written
 * into the map passed in.
 */
#include "internal/requestprep/auth_env.hpp"

#include <array>
#include <utility>

#include "base/ascii.hpp"
#include "internal/requestprep/url.hpp"

namespace velquin::requestprep {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Moves past the inserted text, so a value containing its own placeholder is not expanded
    // again, which would loop forever.
    pos += to.size();
  }
}

}  // namespace

// Text that is not a JSON object gives a default config rather than an error.
AuthConfig AuthConfig::FromJSON(std::string_view text) {
  AuthConfig out;
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) return out;
  const std::array<std::pair<const char*, std::string*>, 7> fields = {{
      {"type", &out.Type},
      {"token", &out.Token},
      {"username", &out.Username},
      {"password", &out.Password},
      {"apiKey", &out.APIKey},
      {"apiKeyLocation", &out.APIKeyLocation},
      {"apiKeyName", &out.APIKeyName},
  }};
  for (const auto& [key, target] : fields) {
    // An exact key wins; otherwise the first key equal without regard to case.
    const base::ordered_json* found = nullptr;
    if (auto it = doc->find(key); it != doc->end()) {
      found = &*it;
    } else {
      for (auto it2 = doc->begin(); it2 != doc->end(); ++it2) {
        if (base::ascii::EqualFold(it2.key(), key)) {
          found = &*it2;
          break;
        }
      }
    }
    // A value that is not a string leaves the field at its default, and an exact key of the wrong
    // type still keeps other spellings from being tried.
    if (found != nullptr && found->is_string()) *target = found->get<std::string>();
  }
  return out;
}

base::ordered_json AuthConfig::ToJSON() const {
  return base::ordered_json{{"type", Type},
                            {"token", Token},
                            {"username", Username},
                            {"password", Password},
                            {"apiKey", APIKey},
                            {"apiKeyLocation", APIKeyLocation},
                            {"apiKeyName", APIKeyName}};
}

// Variables are applied one after another, so order matters: with a = "{{b}}" and b = "1", "{{a}}"
// becomes "1" if a comes first, otherwise "{{b}}". Unknown placeholders stay as they are.
std::string SubstituteEnv(std::string_view input, const Variables& vars) {
  std::string out(input);
  // Every replacement needs a "{{" in the text as it stands, and only a
  // replacement could bring one in.
  if (out.find("{{") == std::string::npos) return out;
  for (const auto& [name, value] : vars) replace_all(out, "{{" + name + "}}", value);
  return out;
}

// Only the variable values are percent-encoded; the surrounding text is copied unchanged.
std::string SubstituteFormEnv(std::string_view input, const Variables& vars) {
  std::string out(input);
  if (out.find("{{") == std::string::npos) return out;
  // An encoded value holds no brace, so it never brings a placeholder in.
  for (const auto& [name, value] : vars) replace_all(out, "{{" + name + "}}", PercentEncode(value));
  return out;
}

std::string ApplyAuth(std::string_view auth_type, const AuthConfig& config, std::string_view url,
                      HeaderMap& headers, const Variables& vars) {
  // An explicit auth_type wins over the one in the config. A type matching no branch below changes
  // nothing.
  const std::string_view type = auth_type.empty() ? std::string_view(config.Type) : auth_type;
  if (type.empty() || type == "none") return std::string(url);
  if (type == "bearer") {
    if (!config.Token.empty())
      headers["Authorization"] = "Bearer " + SubstituteEnv(config.Token, vars);
  } else if (type == "basic") {
    // Either part is enough, and the colon is always there: "u" and "p" give "u:p", sent as
    // "dTpw".
    if (!config.Username.empty() || !config.Password.empty()) {
      const std::string pair =
          SubstituteEnv(config.Username, vars) + ":" + SubstituteEnv(config.Password, vars);
      headers["Authorization"] = "Basic " + Base64Encode(pair);
    }
  } else if (type == "api-key") {
    const std::string name = SubstituteEnv(config.APIKeyName, vars);
    const std::string value = SubstituteEnv(config.APIKey, vars);
    // Tested after substitution, because a placeholder may resolve to an empty name.
    if (name.empty()) return std::string(url);
    if (config.APIKeyLocation == "query") {
      auto parsed = ParseURL(url);
      // A URL that does not parse is returned unchanged, without the key.
      if (!parsed) return std::string(url);
      QueryPairs q = ParseQuery(parsed->raw_query);
      SetQueryValue(q, name, value);
      parsed->raw_query = EncodeQuery(q);
      parsed->force_query = false;
      return parsed->String();
    }
    // Any location other than "query", including an empty one, means a header.
    headers[name] = value;
  }
  return std::string(url);
}

// A null or empty stored type becomes "none", which ApplyAuth treats as no credentials, even if
// the JSON names a type. The config's own type is filled in only when it is empty.
std::pair<std::string, AuthConfig> StoredAuth(const models::Request& req) {
  std::string type =
      req.AuthType.Valid && !req.AuthType.String.empty() ? req.AuthType.String : "none";
  AuthConfig config;
  if (req.AuthConfig.Valid && !req.AuthConfig.String.empty())
    config = AuthConfig::FromJSON(req.AuthConfig.String);
  if (config.Type.empty()) config.Type = type;
  return {std::move(type), std::move(config)};
}

std::string ApplyRequestAuth(const models::Request& req, std::string_view url, HeaderMap& headers,
                             const Variables& vars) {
  const auto [type, config] = StoredAuth(req);
  return ApplyAuth(type, config, url, headers, vars);
}

}  // namespace velquin::requestprep
