#include "internal/models/request.hpp"

namespace velquin::models {

ordered_json ToJSON(const Example& e) {
  ordered_json j = ordered_json::object();
  j["id"] = e.ID;
  j["request_id"] = e.RequestID;
  j["name"] = e.Name;
  j["status_code"] = e.StatusCode;
  j["status_text"] = e.StatusText;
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
  if (!r.Examples.empty()) j["examples"] = ToJSON(r.Examples);
  return j;
}

ordered_json ToJSON(const RequestVersion& v) {
  ordered_json j = ordered_json::object();
  j["id"] = v.ID;
  j["request_id"] = v.RequestID;
  j["name"] = v.Name;
  j["description"] = ToJSON(v.Description);
  j["method"] = v.Method;
  j["url"] = v.URL;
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
