/*
 * Gives saved requests, their examples and their version snapshots a JSON form. ToJSON builds an
 * ordered document whose keys come out in the order they are assigned, so the sequence of
 * assignments is part of the output. AppendJSON writes a request's text directly, with
 * appendExample doing the same for each nested example. The two forms repeat the same field list
 * by hand, so a field added, renamed or moved in one has to be changed in the other.
 */
#include "internal/models/request.hpp"

namespace velquin::models {

ordered_json ToJSON(const Example& e) {
  ordered_json j = ordered_json::object();
  j["id"] = e.ID;
  j["request_id"] = e.RequestID;
  j["name"] = e.Name;
  j["status_code"] = e.StatusCode;
  j["status_text"] = e.StatusText;
  // The ID goes into the field name so that a log line about unparsable headers points to the row:
  // example 7 is reported as "headers of example 7".
  j["headers"] = RawJSONValue(e.Headers, "headers of example " + e.ID);
  j["body"] = e.Body;
  j["created_at"] = TimeJSON(e.CreatedAt);
  return j;
}

ordered_json ToJSON(const Request& r) {
  const std::string of = " of request " + r.ID;
  ordered_json j = ordered_json::object();
  j["id"] = r.ID;
  j["collection_id"] = r.CollectionID;
  j["user_id"] = r.UserID;
  j["name"] = r.Name;
  j["description"] = ToJSON(r.Description);
  j["method"] = r.Method;
  j["url"] = r.URL;
  j["headers"] = RawJSONValue(r.Headers, "headers" + of);
  j["body_type"] = ToJSON(r.BodyType);
  j["body_content"] = ToJSON(r.BodyContent);
  // Although this field holds JSON text, it goes out as a quoted string inside the String/Valid
  // object and is not parsed here. The same holds for auth_config; headers is the field that is
  // written as real JSON.
  j["body_form_data"] = ToJSON(r.BodyFormData);
  j["auth_type"] = ToJSON(r.AuthType);
  j["auth_config"] = ToJSON(r.AuthConfig);
  j["timeout_ms"] = r.TimeoutMs;
  j["follow_redirects"] = r.FollowRedirects;
  j["post_request_script"] = ToJSON(r.PostRequestScript);
  j["pre_request_script"] = ToJSON(r.PreRequestScript);
  j["sort_order"] = r.SortOrder;
  j["version"] = r.Version;
  j["created_at"] = TimeJSON(r.CreatedAt);
  j["updated_at"] = TimeJSON(r.UpdatedAt);
  j["created_by_device_id"] = ToJSON(r.CreatedByDeviceID);
  j["updated_by_device_id"] = ToJSON(r.UpdatedByDeviceID);
  // The list overload of ToJSON calls the Example overload for each element. Without the test an
  // empty list would be written as [], and the key would appear where AppendJSON leaves it out.
  if (!r.Examples.empty()) j["examples"] = ToJSON(r.Examples);
  return j;
}

namespace {

// Each key literal after the first brings its own leading comma, and the first brings the opening
// brace instead. A status code of 200 therefore adds ,"status_code":200 to the text. The keys must
// stay in the order used by ToJSON for an Example.
void appendExample(std::string& out, const Example& e) {
  out += "{\"id\":";
  AppendText(out, e.ID);
  out += ",\"request_id\":";
  AppendText(out, e.RequestID);
  out += ",\"name\":";
  AppendText(out, e.Name);
  out += ",\"status_code\":";
  AppendInt(out, e.StatusCode);
  out += ",\"status_text\":";
  AppendText(out, e.StatusText);
  out += ",\"headers\":";
  AppendRawJSON(out, e.Headers, "headers of example " + e.ID);
  out += ",\"body\":";
  AppendText(out, e.Body);
  out += ",\"created_at\":";
  AppendTime(out, e.CreatedAt);
  out += '}';
}

}  // namespace

// Adds to whatever `out` already holds and never clears it, so a caller can build a longer answer
// around several requests. Separators between requests are left to the caller.
void AppendJSON(std::string& out, const Request& r) {
  out += "{\"id\":";
  AppendText(out, r.ID);
  out += ",\"collection_id\":";
  AppendText(out, r.CollectionID);
  out += ",\"user_id\":";
  AppendText(out, r.UserID);
  out += ",\"name\":";
  AppendText(out, r.Name);
  out += ",\"description\":";
  AppendNullString(out, r.Description);
  out += ",\"method\":";
  AppendText(out, r.Method);
  out += ",\"url\":";
  AppendText(out, r.URL);
  out += ",\"headers\":";
  // Uses the same field name as ToJSON, so bad headers are logged with the same words on either
  // route.
  AppendRawJSON(out, r.Headers, "headers of request " + r.ID);
  out += ",\"body_type\":";
  AppendNullString(out, r.BodyType);
  out += ",\"body_content\":";
  AppendNullString(out, r.BodyContent);
  out += ",\"body_form_data\":";
  AppendNullString(out, r.BodyFormData);
  out += ",\"auth_type\":";
  AppendNullString(out, r.AuthType);
  out += ",\"auth_config\":";
  AppendNullString(out, r.AuthConfig);
  out += ",\"timeout_ms\":";
  AppendInt(out, r.TimeoutMs);
  out += ",\"follow_redirects\":";
  AppendBool(out, r.FollowRedirects);
  out += ",\"post_request_script\":";
  AppendNullString(out, r.PostRequestScript);
  out += ",\"pre_request_script\":";
  AppendNullString(out, r.PreRequestScript);
  out += ",\"sort_order\":";
  AppendInt(out, r.SortOrder);
  out += ",\"version\":";
  AppendInt(out, r.Version);
  out += ",\"created_at\":";
  AppendTime(out, r.CreatedAt);
  out += ",\"updated_at\":";
  AppendTime(out, r.UpdatedAt);
  out += ",\"created_by_device_id\":";
  AppendNullString(out, r.CreatedByDeviceID);
  out += ",\"updated_by_device_id\":";
  AppendNullString(out, r.UpdatedByDeviceID);
  if (!r.Examples.empty()) {
    out += ",\"examples\":[";
    for (size_t i = 0; i < r.Examples.size(); ++i) {
      // The comma goes before every element but the first: two examples give [first,second] with
      // no trailing comma, and one gives [first].
      if (i) out += ',';
      appendExample(out, r.Examples[i]);
    }
    out += ']';
  }
  out += '}';
}

ordered_json ToJSON(const RequestVersion& v) {
  ordered_json j = ordered_json::object();
  j["id"] = v.ID;
  j["request_id"] = v.RequestID;
  j["name"] = v.Name;
  j["description"] = ToJSON(v.Description);
  j["method"] = v.Method;
  j["url"] = v.URL;
  // Says "request version" and uses the snapshot's own ID, which tells this log line apart from
  // one about the request itself.
  j["headers"] = RawJSONValue(v.Headers, "headers of request version " + v.ID);
  j["body_type"] = ToJSON(v.BodyType);
  j["body_content"] = ToJSON(v.BodyContent);
  j["body_form_data"] = ToJSON(v.BodyFormData);
  j["auth_type"] = ToJSON(v.AuthType);
  j["auth_config"] = ToJSON(v.AuthConfig);
  j["created_at"] = TimeJSON(v.CreatedAt);
  j["created_by_user_id"] = ToJSON(v.CreatedByUserID);
  return j;
}

}  // namespace velquin::models
