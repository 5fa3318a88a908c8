#include "internal/api/workbench/example_handler.hpp"

#include <ctime>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/caller/caller.hpp"

namespace velquin::api {

namespace {

// The headers object; a value of another type is the reader's error.
base::Result<std::optional<models::HeaderMap>> bindHeaders(
    const std::optional<base::ordered_json>& v) {
  if (!v) return std::optional<models::HeaderMap>();
  if (!v->is_object()) {
    return base::fail(std::string("json: cannot unmarshal ") + base::JSONTypeName(*v) +
                      " into field SaveExampleInput.headers of type map");
  }
  models::HeaderMap m;
  for (const auto& [k, val] : v->items()) {
    if (!val.is_string()) {
      return base::fail(std::string("json: cannot unmarshal ") + base::JSONTypeName(val) +
                        " into field SaveExampleInput.headers of type string");
    }
    m[k] = val.get<std::string>();
  }
  return std::optional<models::HeaderMap>(std::move(m));
}

// An example's status is what a mock answers with: a final status, or 0 for
// 200. A 1xx status is only ever an interim answer; a client would take the
// answer that follows it for the answer to its next request.
base::Status checkExampleStatus(int64_t status) {
  if (status == 0 || (status >= 200 && status <= 999)) return {};
  const std::string range = "an example's status is from 200 to 999, or 0 for 200";
  if (status >= 100 && status < 200) {
    return base::fail("Invalid status_code " + std::to_string(status) +
                      ": a 1xx status is never a final answer; " + range);
  }
  return base::fail("Invalid status_code " + std::to_string(status) + ": " + range);
}

std::optional<SaveExampleInput> bindSaveExampleInput(web::Context& c) {
  BodyReader r(c, "SaveExampleInput");
  SaveExampleInput in;
  in.RequestID = r.Text("request_id", "RequestID", true);
  in.Name = r.Text("name", "Name", true);
  in.StatusCode = r.Integer("status_code", "StatusCode");
  in.StatusText = r.Text("status_text", "StatusText");
  auto headers = bindHeaders(r.Raw("headers", "Headers"));
  in.Body = r.Text("body", "Body");
  // A type error in the headers is a reading failure and comes before missing fields.
  if (!headers) {
    Fail(c, 400, headers.error().text());
    return std::nullopt;
  }
  if (auto st = r.Finish(); !st) {
    Fail(c, 400, st.error().text());
    return std::nullopt;
  }
  if (auto st = checkExampleStatus(in.StatusCode); !st) {
    Fail(c, 400, st.error().text());
    return std::nullopt;
  }
  in.Headers = std::move(*headers);
  return in;
}

base::ordered_json headersJSON(const std::optional<models::HeaderMap>& m) {
  if (!m) return nullptr;
  base::ordered_json j = base::ordered_json::object();
  for (const auto& [k, v] : *m) j[k] = v;
  return j;
}

// The stored text: the JSON object (keys sorted), or null for no headers.
std::string headersText(const std::optional<models::HeaderMap>& m) {
  if (!m) return "null";
  base::json j = base::json::object();
  for (const auto& [k, v] : *m) j[k] = v;
  return base::WriteJSON(j);
}

// What decodes of a stored headers text: text values of an object; anything
// that is no object (the text null among them) gives no headers.
std::optional<models::HeaderMap> decodeHeaders(const std::string& text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  models::HeaderMap m;
  for (const auto& [k, v] : j->items()) {
    if (v.is_string()) m[k] = v.get<std::string>();
  }
  return m;
}

// The machine's local time with its zone offset.
base::Time localNow() {
  const base::Time now = base::Time::Now();
  const std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return now.WithOffset(static_cast<int32_t>(tm.tm_gmtoff));
}

// On a team server examples follow their request: only its owner lists, adds
// or deletes them. False (answered) when the caller may not, or the check failed.
template <typename Check>
bool owns(web::Context& c, Check check) {
  auto user = caller::CallerOrNone(c);
  if (!user) return true;
  auto owned = check(*user);
  if (!owned) {
    Fail(c, 500, owned.error().text());
    return false;
  }
  if (!*owned) {
    Fail(c, 404, "resource not found");
    return false;
  }
  return true;
}

}  // namespace

base::ordered_json ExampleAnswerJSON(const models::Example& e) {
  base::ordered_json j = base::ordered_json::object();
  j["id"] = e.ID;
  j["request_id"] = e.RequestID;
  j["name"] = e.Name;
  j["status_code"] = e.StatusCode;
  j["status_text"] = e.StatusText;
  j["headers"] = headersJSON(decodeHeaders(e.Headers));
  j["body"] = e.Body;
  j["created_at"] = e.CreatedAt.RFC3339();
  return j;
}

std::unique_ptr<ExampleHandler> NewExampleHandler(database::Manager& db) {
  return std::make_unique<ExampleHandler>(db);
}

void ExampleHandler::Create(web::Context& c) {
  auto in = bindSaveExampleInput(c);
  if (!in) return;
  if (!owns(c,
            [&](const std::string& user) { return examples.RequestOwnedBy(in->RequestID, user); }))
    return;
  models::Example ex{base::NewUUID(), in->RequestID,  in->Name,
                     in->StatusCode,  in->StatusText, headersText(in->Headers),
                     in->Body,        localNow()};
  if (auto r = examples.Create(ex); !r) return Fail(c, 500, r.error().text());
  c.JSON(201, ExampleAnswerJSON(ex));
}

void ExampleHandler::GetByRequest(web::Context& c) {
  const std::string requestID = c.Param("request_id");
  if (!owns(c, [&](const std::string& user) { return examples.RequestOwnedBy(requestID, user); }))
    return;
  auto list = examples.GetByRequest(requestID);
  if (!list) return Fail(c, 500, list.error().text());
  base::ordered_json out = base::ordered_json::array();
  for (const auto& ex : *list) out.push_back(ExampleAnswerJSON(ex));
  c.JSON(200, out);
}

void ExampleHandler::Delete(web::Context& c) {
  const std::string id = c.Param("id");
  if (!owns(c, [&](const std::string& user) { return examples.ExampleOwnedBy(id, user); })) return;
  auto deleted = examples.Delete(id);
  if (!deleted) return Fail(c, 500, deleted.error().text());
  if (!*deleted) return Fail(c, 404, "example not found");
  c.JSON(200, base::json{{"message", "example deleted successfully"}});
}

}  // namespace velquin::api
