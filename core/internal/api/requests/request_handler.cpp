#include "internal/api/requests/request_handler.hpp"

#include <cstdio>
#include <optional>

#include "base/json.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/api/middleware/resource_authorization.hpp"
#include "internal/api/requests/execution.hpp"
#include "internal/caller/caller.hpp"
#include "internal/models/workbench.hpp"

namespace velquin::api {

using base::ordered_json;

namespace {

// What of a long list may wait unwritten for its client.
constexpr size_t kMaxUnsentBytes = 1 << 20;

// Keeps the first type mismatch found outside BodyReader's own getters.
struct TypeErrors {
  std::string record;
  std::optional<std::string> first;
  void add(const ordered_json& v, const std::string& field, const char* want) {
    if (!first) {
      first = "json: cannot unmarshal " + std::string(base::JSONTypeName(v)) + " into field " +
              record + "." + field + " of type " + want;
    }
  }
};

std::map<std::string, std::string> textMap(const std::optional<ordered_json>& v, const char* key,
                                           TypeErrors& errs) {
  std::map<std::string, std::string> out;
  if (!v) return out;
  if (!v->is_object()) {
    errs.add(*v, key, "map[string]string");
    return out;
  }
  for (const auto& [k, val] : v->items()) {
    if (val.is_null()) {
      out[k] = "";
    } else if (!val.is_string()) {
      errs.add(val, key, "string");
    } else {
      out[k] = val.get<std::string>();
    }
  }
  return out;
}

std::string textField(const ordered_json& obj, const char* key, const std::string& field,
                      TypeErrors& errs) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) {
    errs.add(*it, field, "string");
    return "";
  }
  return it->get<std::string>();
}

bool boolField(const ordered_json& obj, const char* key, const std::string& field,
               TypeErrors& errs) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    errs.add(*it, field, "bool");
    return false;
  }
  return it->get<bool>();
}

// Finish's failure wins unless it is only the missing-field message, which
// comes after type mismatches.
bool finish(web::Context& c, const BodyReader& r, const TypeErrors& errs) {
  auto st = r.Finish();
  if (!st) {
    const std::string& text = st.error().text();
    Fail(c, 400, errs.first && text.starts_with("Key: '") ? *errs.first : text);
    return false;
  }
  if (errs.first) {
    Fail(c, 400, *errs.first);
    return false;
  }
  return true;
}

// The body of POST /request/execute, read straight into the execution
// record and the variables. Header names are trimmed and a name that is
// only blanks is dropped; the authentication's own type decides. The error
// texts name the payload's record and fields as the interface knows them.
bool bindExecution(web::Context& c, ExecutionRequest& req, script::Environment& env) {
  BodyReader r(c, "ExecuteRequestPayload");
  TypeErrors errs{"ExecuteRequestPayload", {}};
  httpclient::RequestConfig& send = req.Send;
  send.Method = r.Text("method", "Method", true);
  send.URL = r.Text("url", "URL", true);
  for (auto& [name, value] : textMap(r.Raw("headers", "Headers"), "headers", errs)) {
    std::string trimmed(base::TrimSpace(name));
    if (!trimmed.empty()) send.Headers[std::move(trimmed)] = std::move(value);
  }
  send.Body = r.Text("body", "Body");
  send.BodyType = r.Text("body_type", "BodyType");
  if (auto fd = r.Raw("form_data", "FormData")) {
    if (!fd->is_array()) {
      errs.add(*fd, "form_data", "[]api.FormDataItem");
    } else {
      for (const auto& item : *fd) {
        if (!item.is_object()) {
          errs.add(item, "form_data", "api.FormDataItem");
          continue;
        }
        httpclient::FormDataItem& f = send.FormData.emplace_back();
        f.Key = textField(item, "key", "form_data.key", errs);
        f.Value = textField(item, "value", "form_data.value", errs);
        f.Type = textField(item, "type", "form_data.type", errs);
        f.Enabled = boolField(item, "enabled", "form_data.enabled", errs);
        f.FileName = textField(item, "fileName", "form_data.fileName", errs);
        f.FileContent = textField(item, "fileContent", "form_data.fileContent", errs);
        f.FileMimeType = textField(item, "fileMimeType", "form_data.fileMimeType", errs);
      }
    }
  }
  env = textMap(r.Raw("env", "Env"), "env", errs);
  if (auto a = r.Raw("auth", "Auth")) {
    if (!a->is_object()) {
      errs.add(*a, "auth", "api.AuthPayload");
    } else {
      requestprep::AuthConfig& auth = req.Auth;
      auth.Type = textField(*a, "type", "auth.type", errs);
      auth.Token = textField(*a, "token", "auth.token", errs);
      auth.Username = textField(*a, "username", "auth.username", errs);
      auth.Password = textField(*a, "password", "auth.password", errs);
      auth.APIKey = textField(*a, "apiKey", "auth.apiKey", errs);
      auth.APIKeyLocation = textField(*a, "apiKeyLocation", "auth.apiKeyLocation", errs);
      auth.APIKeyName = textField(*a, "apiKeyName", "auth.apiKeyName", errs);
    }
  }
  req.PreRequestScript = r.Text("pre_request_script", "PreRequestScript");
  req.TestScript = r.Text("post_request_script", "PostRequestScript");
  send.TimeoutMs = r.Integer("timeout_ms", "TimeoutMs");
  send.FollowRedirects = r.Boolean("follow_redirects", "FollowRedirects");
  send.MaxRedirects = r.Integer("max_redirects", "MaxRedirects");
  const bool verifyGiven = r.Raw("verify_ssl", "VerifySSL").has_value();
  send.VerifySSL = r.Boolean("verify_ssl", "VerifySSL");
  if (!verifyGiven) send.VerifySSL = true;
  send.HTTPVersion = r.Text("http_version", "HTTPVersion");
  send.EncodeURL = r.Boolean("encode_url", "EncodeURL");
  return finish(c, r, errs);
}

// A text that is missing or null reads as absent; an empty one is kept.
std::optional<std::string> optionalText(BodyReader& r, const char* key, const char* field) {
  const bool present = r.Raw(key, field).has_value();
  std::string text = r.Text(key, field);
  if (!present) return std::nullopt;
  return text;
}

std::string rawText(BodyReader& r, const char* key, const char* field) {
  auto v = r.Raw(key, field);
  return v ? v->dump() : std::string();
}

constexpr const char* kAuthConfigShape =
    "auth_config must be a JSON object or the JSON text of one";

// auth_config as an object, or as the JSON text of one: GET gives it back as
// that text (inside its {"String", "Valid"} wrapper, which is read too), and a
// text stored as it came would be the object encoded twice, which no request
// is sent with. The object's text once, empty for none.
base::Result<std::string> authConfigText(std::optional<ordered_json> v) {
  if (!v) return std::string();
  if (v->is_object() && v->size() == 2 && v->contains("String") && v->contains("Valid") &&
      (*v)["String"].is_string() && (*v)["Valid"].is_boolean()) {
    if (!(*v)["Valid"].get<bool>()) return std::string();
    v = (*v)["String"];
  }
  if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    if (text.empty()) return std::string();
    auto parsed = base::ParseJSON(text);
    if (!parsed || !parsed->is_object()) return base::fail(kAuthConfigShape);
    return parsed->dump();
  }
  if (!v->is_object()) return base::fail(kAuthConfigShape);
  return v->dump();
}

std::optional<models::RequestInput> bindRequestInput(web::Context& c) {
  BodyReader r(c, "RequestInput");
  models::RequestInput in;
  in.CollectionID = r.Text("collection_id", "CollectionID");
  in.Name = r.Text("name", "Name", true);
  in.Description = optionalText(r, "description", "Description");
  in.Method = r.Text("method", "Method", true);
  in.URL = r.Text("url", "URL");
  in.Headers = rawText(r, "headers", "Headers");
  in.BodyType = optionalText(r, "body_type", "BodyType");
  in.BodyContent = optionalText(r, "body_content", "BodyContent");
  in.BodyFormData = rawText(r, "body_form_data", "BodyFormData");
  in.AuthType = optionalText(r, "auth_type", "AuthType");
  auto authConfig = authConfigText(r.Raw("auth_config", "AuthConfig"));
  in.TimeoutMs = r.Integer("timeout_ms", "TimeoutMs");
  in.FollowRedirects = r.Boolean("follow_redirects", "FollowRedirects");
  in.PostRequestScript = optionalText(r, "post_request_script", "PostRequestScript");
  in.PreRequestScript = optionalText(r, "pre_request_script", "PreRequestScript");
  in.SortOrder = r.Integer("sort_order", "SortOrder");
  if (auto st = r.Finish(); !st) {
    Fail(c, 400, st.error().text());
    return std::nullopt;
  }
  if (!authConfig) {
    Fail(c, 400, authConfig.error().text());
    return std::nullopt;
  }
  in.AuthConfig = std::move(*authConfig);
  return in;
}

// A list that the store gave without rows is written as null.
template <typename T>
ordered_json listOrNull(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  return models::ToJSON(list);
}

ordered_json textMapJSON(const std::map<std::string, std::string>& m) {
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : m) o[k] = v;  // std::map order is the sorted order
  return o;
}

struct Answer {
  int64_t status_code = 0;
  std::string status_text;
  ordered_json headers = ordered_json::object();
  std::string body;
  int64_t response_time = 0;
  int64_t size = 0;
  ordered_json new_env = nullptr;
  ordered_json test_results = nullptr;
  std::string script_error;
  std::string error;
};

// The ten keys in sorted order.
ordered_json toJSON(const Answer& a) {
  ordered_json o = ordered_json::object();
  o["body"] = a.body;
  o["error"] = a.error;
  o["headers"] = a.headers;
  o["new_env"] = a.new_env;
  o["response_time"] = a.response_time;
  o["script_error"] = a.script_error;
  o["size"] = a.size;
  o["status_code"] = a.status_code;
  o["status_text"] = a.status_text;
  o["test_results"] = a.test_results;
  return o;
}

}  // namespace

RequestHandlerV2::RequestHandlerV2(database::Manager& db, httpclient::Client client,
                                   script::Engine scripts)
    : db(db),
      httpClient(std::move(client)),
      repo(repository::NewRequestRepository(db)),
      historyRepo(repository::NewHistoryRepository(db)),
      historyWriter(std::make_unique<repository::HistoryWriter>(db)),
      scriptEngine(scripts) {}

std::unique_ptr<RequestHandlerV2> NewRequestHandlerV2(database::Manager& db,
                                                      httpclient::Client client) {
  return std::make_unique<RequestHandlerV2>(db, std::move(client));
}

void RequestHandlerV2::HealthCheck(web::Context& c) {
  // The same bytes every time, written once: the health probes poll this.
  static const std::string body =
      base::WriteJSON(nlohmann::json{{"service", "velquin-core"}, {"status", "ok"}});
  c.Data(200, web::kJSONContentType, std::string_view(body));
}

void RequestHandlerV2::GetByCollection(web::Context& c) {
  // Written a batch of rows at a time as they are read, so a large
  // collection is never held whole; a slow client holds this request's
  // thread, not the list.
  web::BodyWriter& body = c.BeginBody(200, web::kJSONContentType);
  body.LimitUnsent(kMaxUnsentBytes);
  std::string& out = body.Buffer();
  bool first = true;
  bool gone = false;
  auto st = repo->EachByCollection(c.Param("collection_id"), [&](std::span<models::Request> batch) {
    for (const auto& r : batch) {
      out += first ? '[' : ',';
      first = false;
      models::AppendJSON(out, r);
      if (!body.Flush()) {
        gone = true;
        return false;
      }
    }
    return true;
  });
  if (!st) {
    // Once pieces have left, the connection is cut: a partial list never
    // reads as a whole one.
    if (body.Cancel()) Fail(c, 500, st.error().text());
    return;
  }
  if (!gone) out += first ? "null" : "]";
}

void RequestHandlerV2::GetByID(web::Context& c) {
  auto req = repo->GetByID(c.Param("id"));
  if (!req) return Fail(c, 500, req.error().text());
  c.JSON(200, models::ToJSON(*req));
}

void RequestHandlerV2::Create(web::Context& c) {
  // No fallback user here: creation needs a real owner.
  const std::string userID = caller::CallerOrQueryUser(c);
  if (userID.empty()) return Fail(c, 400, "user_id is required");

  auto in = bindRequestInput(c);
  if (!in) return;
  if (in->CollectionID.empty()) {
    return Fail(
        c, 400,
        "Key: 'RequestInput.CollectionID' Error:Field validation for 'CollectionID' failed on the "
        "'required' tag");
  }
  // A request goes only into a collection the caller may use.
  if (!middleware::RequireNamedRecord(c, db, middleware::NamedRecord::kCollection,
                                      in->CollectionID)) {
    return;
  }
  auto req = repo->Create(userID, *in);
  if (!req) return Fail(c, 500, req.error().text());
  c.JSON(201, models::ToJSON(*req));
}

void RequestHandlerV2::Update(web::Context& c) {
  auto in = bindRequestInput(c);
  if (!in) return;
  if (!in->CollectionID.empty() &&
      !middleware::RequireNamedRecord(c, db, middleware::NamedRecord::kCollection,
                                      in->CollectionID)) {
    return;
  }
  auto req = repo->Update(c.Param("id"), *in);
  if (!req) return Fail(c, 500, req.error().text());
  c.JSON(200, models::ToJSON(*req));
}

void RequestHandlerV2::Delete(web::Context& c) {
  if (auto st = repo->Delete(c.Param("id")); !st) return Fail(c, 500, st.error().text());
  c.JSON(200, nlohmann::json{{"message", "Request deleted successfully"}});
}

void RequestHandlerV2::GetVersions(web::Context& c) {
  auto list = repo->GetVersions(c.Param("id"));
  if (!list) return Fail(c, 500, list.error().text());
  c.JSON(200, listOrNull(*list));
}

void RequestHandlerV2::RevertToVersion(web::Context& c) {
  // The version names its request. On a team server it must be a version of
  // the request the path names (the one the ownership check looked at): any
  // other would hand out and change a stranger's request.
  auto req = caller::CallerOrNone(c) ? repo->RevertToVersion(c.Param("id"), c.Param("version_id"))
                                     : repo->RevertToVersion(c.Param("version_id"));
  if (!req) {
    // A version (or its request) that is not there: "version not found: ...".
    return Fail(c, req.error().is(base::ErrorKind::kNoRows) ? 404 : 500, req.error().text());
  }
  c.JSON(200, models::ToJSON(*req));
}

void RequestHandlerV2::GetHistory(web::Context& c) {
  historyWriter->Flush();
  // Written as the rows are read, one row in memory at a time: each may hold
  // a large answer, and a slow client holds this request's thread, not them.
  web::BodyWriter& body = c.BeginBody(200, web::kJSONContentType);
  body.LimitUnsent(kMaxUnsentBytes);
  std::string& out = body.Buffer();
  out = "[";
  bool first = true;
  bool gone = false;
  auto st = historyRepo->Each(caller::CallerOrQueryOrMockUser(c), c.Query("start_date"),
                              c.Query("end_date"), [&](models::RequestHistory& h) {
                                if (!first) out += ',';
                                first = false;
                                models::AppendJSON(out, h);
                                gone = !body.Flush();
                                return !gone;
                              });
  if (!st) {
    // Once pieces have left, the connection is cut: a partial list never
    // reads as a whole one.
    if (body.Cancel()) Fail(c, 500, st.error().text());
    return;
  }
  if (!gone) out += ']';
}

void RequestHandlerV2::ClearHistory(web::Context& c) {
  historyWriter->Flush();
  if (auto st = historyRepo->Clear(caller::CallerOrQueryOrMockUser(c)); !st)
    return Fail(c, 500, st.error().text());
  c.JSON(200, nlohmann::json{{"message", "History cleared"}});
}

void RequestHandlerV2::ExecuteRequest(web::Context& c) {
  ExecutionRequest req;
  script::Environment env;
  if (!bindExecution(c, req, env)) return;
  const bool preScript = !req.PreRequestScript.empty();
  // The history row keeps the method and the body as received.
  std::string method = req.Send.Method;
  std::string body = req.Send.Body;

  ExecutionOptions opts;
  opts.KeepWrittenHeaders = true;
  ExecutionOutcome run = RunExecution(httpClient, scriptEngine, std::move(req), opts, env);

  Answer a;
  if (!run.Sent) {
    a.test_results = ordered_json::array();
    a.script_error = "Pre-request script error: " + run.PreScriptError->text();
    a.error = "Pre-request script failed";
    return c.JSON(200, toJSON(a));
  }
  // The environment is worth answering once a script has run successfully.
  if (preScript || run.Tests) a.new_env = textMapJSON(env);
  if (run.Tests) a.test_results = script::ToJSON(*run.Tests);
  if (run.TestScriptError) a.script_error = run.TestScriptError->text();

  httpclient::Response& resp = run.Result.response;
  models::RequestHistory h;
  h.ID = base::NewUUID();
  h.UserID = caller::CallerOrQueryOrMockUser(c);
  h.Method = std::move(method);
  h.URL = std::move(run.URL);
  h.Headers = std::move(run.WrittenHeaders);
  h.Body = std::move(body);
  h.ResponseBody = resp.Body;
  if (!resp.Headers.empty()) h.ResponseHeaders = resp.Headers;
  h.ResponseSize = resp.Size;
  h.ExecutedAt = base::Time::Now();
  h.ResponseStatus = resp.StatusCode;
  h.DurationMs = resp.ResponseTime;
  // Stored just after the answer leaves; a failure is reported on standard
  // output and leaves the answer as it is.
  historyWriter->Add(std::move(h));

  a.status_code = resp.StatusCode;
  a.status_text = std::move(resp.StatusText);
  a.headers = resp.Headers.empty() ? ordered_json(nullptr) : textMapJSON(resp.Headers);
  a.body = std::move(resp.Body);
  a.response_time = resp.ResponseTime;
  a.size = resp.Size;
  // The send's own failure only: a failed test script is shown in
  // script_error and test_results, beside an answer that arrived.
  a.error = std::move(resp.Error);
  c.JSON(200, toJSON(a));
}

}  // namespace velquin::api
