/*
 * Gives collections, environments, request history and workspaces their JSON form. History entries
 * have two writers, ToJSON for a document and AppendJSON for text added directly to a string, and
 * both follow the same key order and the same rules for missing values. A change to a history
 * field therefore has to be made in both.
 */
#include "internal/models/workbench.hpp"

namespace velquin::models {

namespace {

// Keeps a missing map apart from an empty one: nullopt becomes null, while a map with no entries
// becomes {}. AppendJSON makes the same distinction in its own lambda.
ordered_json headerMapJSON(const std::optional<HeaderMap>& m) {
  if (!m) return nullptr;
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : *m) j[k] = v;  // std::map iterates in byte order
  return j;
}

}  // namespace

ordered_json ToJSON(const Collection& c) {
  ordered_json j = ordered_json::object();
  j["id"] = c.ID;
  j["user_id"] = c.UserID;
  j["name"] = c.Name;
  j["description"] = ToJSON(c.Description);
  j["parent_id"] = ToJSON(c.ParentID);
  j["is_folder"] = c.IsFolder;
  j["sort_order"] = c.SortOrder;
  j["version"] = c.Version;
  j["created_at"] = TimeJSON(c.CreatedAt);
  j["updated_at"] = TimeJSON(c.UpdatedAt);
  j["created_by_device_id"] = ToJSON(c.CreatedByDeviceID);
  j["updated_by_device_id"] = ToJSON(c.UpdatedByDeviceID);
  return j;
}

ordered_json ToJSON(const Environment& e) {
  ordered_json j = ordered_json::object();
  j["id"] = e.ID;
  j["user_id"] = e.UserID;
  j["name"] = e.Name;
  j["variables"] = RawJSONValue(e.Variables, "variables of environment " + e.ID);
  j["is_shared"] = e.IsShared;
  j["created_at"] = TimeJSON(e.CreatedAt);
  j["updated_at"] = TimeJSON(e.UpdatedAt);
  return j;
}

ordered_json ToJSON(const RequestHistory& h) {
  ordered_json j = ordered_json::object();
  j["id"] = h.ID;
  // An empty user ID drops the key altogether and does not write "". AppendJSON applies the same
  // test.
  if (!h.UserID.empty()) j["user_id"] = h.UserID;
  j["method"] = h.Method;
  j["url"] = h.URL;
  j["headers"] = headerMapJSON(h.Headers);
  j["body"] = h.Body;
  j["response_body"] = h.ResponseBody;
  j["response_headers"] = headerMapJSON(h.ResponseHeaders);
  j["response_size"] = h.ResponseSize;
  j["executed_at"] = TimeJSON(h.ExecutedAt);
  j["response_status"] = h.ResponseStatus;
  j["duration_ms"] = h.DurationMs;
  return j;
}

// Adds to the end of `out` without clearing it. The keys, their order and the optional user_id
// mirror ToJSON for a history entry.
void AppendJSON(std::string& out, const RequestHistory& h) {
  auto headers = [&out](const std::optional<HeaderMap>& m) {
    if (!m) {
      out += "null";
      return;
    }
    out += '{';
    // Tracks whether a comma is due, since map iteration gives no index: entries A=1 and B=2 come
    // out as {"A":"1","B":"2"}, and an empty map as {}.
    bool first = true;
    for (const auto& [k, v] : *m) {
      if (!first) out += ',';
      first = false;
      AppendText(out, k);
      out += ':';
      AppendText(out, v);
    }
    out += '}';
  };
  out += "{\"id\":";
  AppendText(out, h.ID);
  if (!h.UserID.empty()) {
    // The comma belongs to this literal, and the next key brings its own, so the text stays well
    // formed whether or not this part is written.
    out += ",\"user_id\":";
    AppendText(out, h.UserID);
  }
  out += ",\"method\":";
  AppendText(out, h.Method);
  out += ",\"url\":";
  AppendText(out, h.URL);
  out += ",\"headers\":";
  headers(h.Headers);
  out += ",\"body\":";
  AppendText(out, h.Body);
  out += ",\"response_body\":";
  AppendText(out, h.ResponseBody);
  out += ",\"response_headers\":";
  headers(h.ResponseHeaders);
  out += ",\"response_size\":";
  AppendInt(out, h.ResponseSize);
  out += ",\"executed_at\":";
  AppendTime(out, h.ExecutedAt);
  out += ",\"response_status\":";
  AppendInt(out, h.ResponseStatus);
  out += ",\"duration_ms\":";
  AppendInt(out, h.DurationMs);
  out += '}';
}

ordered_json ToJSON(const Workspace& w) {
  ordered_json j = ordered_json::object();
  j["id"] = w.ID;
  j["user_id"] = w.UserID;
  j["name"] = w.Name;
  j["type"] = w.Type;
  // Assigned as it stands, without RawJSONValue, so no parsing and no fallback to null happen at
  // this point.
  j["config"] = w.Config;
  j["isActive"] = w.IsActive;
  j["created_at"] = TimeJSON(w.CreatedAt);
  j["updated_at"] = TimeJSON(w.UpdatedAt);
  return j;
}

}  // namespace velquin::models
