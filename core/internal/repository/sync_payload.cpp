/*
 * Builds the JSON payloads that describe changed records, queues them for sync, and converts
 * nullable and raw JSON texts into document or statement values. A payload that cannot be built or
 * queued ends as a log line from logNotQueued. Requests have two builders, one giving a document
 * and one giving text directly, and both must keep the same keys, order and errors.
 */
#include "internal/repository/sync_payload.hpp"

#include "base/json_text.hpp"
#include "base/log.hpp"

namespace velquin::repository {

// Gives lines such as "request r1 not queued for sync: invalid JSON in auth_config: ...
// (operation: create)".
void logNotQueued(std::string_view itemType, std::string_view itemID, std::string_view operation,
                  const base::Error& err) {
  base::log::Printf("{} {} not queued for sync: {} (operation: {})", itemType, itemID, err.text(),
                    operation);
}

void queueSync(const database::Manager& db, std::string_view itemType, std::string_view itemID,
               std::string_view operation, const std::optional<ordered_json>& payload) {
  if (auto st = db.EnqueueSync(itemType, itemID, operation, payload); !st) {
    logNotQueued(itemType, itemID, operation, st.error());
  }
}

// Valid decides, not the length: a present but empty text gives "", not null.
ordered_json nullStringPtr(const models::NullString& s) {
  if (!s.Valid) return nullptr;
  return s.String;
}

base::Result<ordered_json> nullStringRaw(const models::NullString& s, std::string_view field) {
  // An absent text is a success that holds JSON null, not a failure.
  if (!s.Valid) return ordered_json(nullptr);
  return models::ParseRawJSON(s.String, field);
}

base::Result<ordered_json> rawOrNull(std::string_view raw, std::string_view field) {
  return models::ParseRawJSON(raw, field);
}

// Looks only at whether the text is empty and does not parse it: "" with fallback "[]" gives "[]",
// while "{x" comes back as it is.
std::string ensureJSON(std::string_view raw, std::string_view fallback) {
  return std::string(raw.empty() ? fallback : raw);
}

base::sql::Value optionalValue(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return *s;
}

// A present empty text stays an empty text in the statement, unlike in rawOrNullValue, where empty
// means NULL.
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
    // dump() throws on ill-formed UTF-8. Putting such a string into a document does not fail, so
    // it first shows here.
    return payload.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

ordered_json collectionSyncPayload(const models::Collection& c) {
  // ordered_json keeps insertion order, so the assignments below set the order of the written
  // keys; a new key belongs at its sorted place.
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
  // Parsed only to refuse text that is not JSON; the parsed value is dropped, as ToJSON works from
  // the record itself.
  if (auto v = models::ParseRawJSON(e.Variables, "variables"); !v) return base::fail(v.error());
  return models::ToJSON(e);
}

base::Result<ordered_json> requestSyncPayload(const models::Request& r) {
  // The three raw fields are parsed before anything is built. If several are broken, the error
  // names the first in this order.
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

base::Result<std::optional<std::string>> requestSyncPayloadText(const models::Request& r) {
  // The raw-JSON fields are read first and in this order, so a failure names
  // the field requestSyncPayload names.
  auto auth_config = nullStringRaw(r.AuthConfig, "auth_config");
  if (!auth_config) return base::fail(auth_config.error());
  auto form = nullStringRaw(r.BodyFormData, "body_form_data");
  if (!form) return base::fail(form.error());
  auto headers = rawOrNull(r.Headers, "headers");
  if (!headers) return base::fail(headers.error());

  std::string out;
  // Only a starting size: the 256 leaves room for keys and the fields not summed, and the string
  // grows if escapes need more.
  out.reserve(256 + r.Name.size() + r.URL.size() + r.Headers.size() + r.BodyContent.String.size() +
              r.AuthConfig.String.size() + r.BodyFormData.String.size());
  bool ok = true;
  auto key = [&out](const char* k) { out += k; };
  // After the first text that cannot be written, ok stays false and later texts are skipped. Keys
  // are still added, so the output is then incomplete and must be dropped at the end.
  auto text = [&](std::string_view v) { ok = ok && base::AppendPlainJSONText(out, v); };
  auto nullable = [&](const models::NullString& v) {
    if (v.Valid) {
      text(v.String);
    } else {
      out += "null";
    }
  };
  // Parsed texts are well-formed, so their dump cannot fail.
  auto raw = [&out](const ordered_json& v) { out += v.dump(); };
  // Each key literal brings its own punctuation, the first the opening brace and the others a
  // leading comma. Keys and order must match requestSyncPayload, so a field added there is added
  // here at the same place.
  key("{\"auth_config\":");
  raw(*auth_config);
  key(",\"auth_type\":");
  nullable(r.AuthType);
  key(",\"body_content\":");
  nullable(r.BodyContent);
  key(",\"body_form_data\":");
  raw(*form);
  key(",\"body_type\":");
  nullable(r.BodyType);
  key(",\"collection_id\":");
  text(r.CollectionID);
  key(",\"description\":");
  nullable(r.Description);
  key(",\"follow_redirects\":");
  out += r.FollowRedirects ? "true" : "false";
  key(",\"headers\":");
  raw(*headers);
  key(",\"method\":");
  text(r.Method);
  key(",\"name\":");
  text(r.Name);
  key(",\"post_request_script\":");
  nullable(r.PostRequestScript);
  key(",\"pre_request_script\":");
  nullable(r.PreRequestScript);
  key(",\"sort_order\":");
  out += std::to_string(r.SortOrder);
  key(",\"timeout_ms\":");
  out += std::to_string(r.TimeoutMs);
  key(",\"url\":");
  text(r.URL);
  key(",\"version\":");
  out += std::to_string(r.Version);
  out += '}';
  // A success without text, distinct from the failures above, which carry an error naming the
  // field.
  if (!ok) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

}  // namespace velquin::repository
