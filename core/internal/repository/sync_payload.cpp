#include "internal/repository/sync_payload.hpp"

namespace velquin::repository {

ordered_json nullStringPtr(const models::NullString& s) {
  if (!s.Valid) return nullptr;
  return s.String;
}

base::Result<ordered_json> nullStringRaw(const models::NullString& s, std::string_view field) {
  if (!s.Valid) return ordered_json(nullptr);
  return models::ParseRawJSON(s.String, field);
}

base::Result<ordered_json> rawOrNull(std::string_view raw, std::string_view field) {
  return models::ParseRawJSON(raw, field);
}

std::string ensureJSON(std::string_view raw, std::string_view fallback) {
  return std::string(raw.empty() ? fallback : raw);
}

base::sql::Value optionalValue(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return *s;
}

base::sql::Value nullStringValue(const models::NullString& s) {
  if (!s.Valid) return nullptr;
  return s.String;
}

base::sql::Value rawOrNullValue(std::string_view raw) {
  if (raw.empty()) return nullptr;
  return raw;
}

std::optional<std::string> dumpPayload(const ordered_json& payload) {
  try {
    return payload.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

ordered_json collectionSyncPayload(const models::Collection& c) {
  ordered_json j = ordered_json::object();
  j["description"] = nullStringPtr(c.Description);
  j["is_folder"] = c.IsFolder;
  j["name"] = c.Name;
  j["parent_id"] = nullStringPtr(c.ParentID);
  j["sort_order"] = c.SortOrder;
  j["version"] = c.Version;
  return j;
}

base::Result<ordered_json> environmentSyncPayload(const models::Environment& e) {
  if (auto v = models::ParseRawJSON(e.Variables, "variables"); !v) return base::fail(v.error());
  return models::ToJSON(e);
}

base::Result<ordered_json> requestSyncPayload(const models::Request& r) {
  auto auth_config = nullStringRaw(r.AuthConfig, "auth_config");
  if (!auth_config) return base::fail(auth_config.error());
  auto form = nullStringRaw(r.BodyFormData, "body_form_data");
  if (!form) return base::fail(form.error());
  auto headers = rawOrNull(r.Headers, "headers");
  if (!headers) return base::fail(headers.error());
  ordered_json j = ordered_json::object();
  j["auth_config"] = std::move(*auth_config);
  j["auth_type"] = nullStringPtr(r.AuthType);
  j["body_content"] = nullStringPtr(r.BodyContent);
  j["body_form_data"] = std::move(*form);
  j["body_type"] = nullStringPtr(r.BodyType);
  j["collection_id"] = r.CollectionID;
  j["description"] = nullStringPtr(r.Description);
  j["follow_redirects"] = r.FollowRedirects;
  j["headers"] = std::move(*headers);
  j["method"] = r.Method;
  j["name"] = r.Name;
  j["post_request_script"] = nullStringPtr(r.PostRequestScript);
  j["pre_request_script"] = nullStringPtr(r.PreRequestScript);
  j["sort_order"] = r.SortOrder;
  j["timeout_ms"] = r.TimeoutMs;
  j["url"] = r.URL;
  j["version"] = r.Version;
  return j;
}

}  // namespace velquin::repository
