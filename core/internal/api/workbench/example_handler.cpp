#include "internal/api/workbench/example_handler.hpp"

#include <ctime>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/caller/caller.hpp"
#include "internal/repository/helpers.hpp"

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
// or deletes them. `query` binds the record id as $1 and the caller as $2.
// False (answered) when the caller may not, or the check failed.
bool ownsVia(web::Context& c, database::Manager& db, const char* query, const std::string& id) {
  auto user = caller::CallerOrNone(c);
  if (!user) return true;
  auto rows = db.Query(query, {id, *user});
  if (!rows) {
    Fail(c, 500, rows.error().text());
    return false;
  }
  if (rows->empty()) {
    Fail(c, 404, "resource not found");
    return false;
  }
  return true;
}

constexpr const char* kOwnRequest = "SELECT 1 FROM requests WHERE id = $1 AND user_id = $2";
constexpr const char* kOwnExample =
    "SELECT 1 FROM request_examples e JOIN requests r ON r.id = e.request_id "
    "WHERE e.id = $1 AND r.user_id = $2";

}  // namespace

base::ordered_json ToJSON(const Example& e) {
  base::ordered_json j = base::ordered_json::object();
  j["id"] = e.ID;
  j["request_id"] = e.RequestID;
  j["name"] = e.Name;
  j["status_code"] = e.StatusCode;
  j["status_text"] = e.StatusText;
  j["headers"] = headersJSON(e.Headers);
  j["body"] = e.Body;
  j["created_at"] = e.CreatedAt;
  return j;
}

std::unique_ptr<ExampleHandler> NewExampleHandler(database::Manager& db) {
  return std::make_unique<ExampleHandler>(db);
}

void ExampleHandler::Create(web::Context& c) {
  auto in = bindSaveExampleInput(c);
  if (!in) return;
  if (!ownsVia(c, db, kOwnRequest, in->RequestID)) return;
  Example ex{base::NewUUID(), in->RequestID, in->Name, in->StatusCode,
             in->StatusText,  in->Headers,   in->Body, localNow().RFC3339()};
  // Numbered placeholders bind by number on both databases, so one text serves both.
  auto r = db.Exec(
      "INSERT INTO request_examples (id, request_id, name, status_code, status_text, headers, "
      "body, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      {ex.ID, ex.RequestID, ex.Name, ex.StatusCode, ex.StatusText, headersText(ex.Headers), ex.Body,
       ex.CreatedAt});
  if (!r) return Fail(c, 500, r.error().text());
  c.JSON(201, ToJSON(ex));
}

void ExampleHandler::GetByRequest(web::Context& c) {
  if (!ownsVia(c, db, kOwnRequest, c.Param("request_id"))) return;
  auto rows = db.Query(
      "SELECT id, request_id, name, status_code, status_text, headers, body, created_at FROM "
      "request_examples "
      "WHERE request_id = $1 ORDER BY created_at DESC",
      {c.Param("request_id")});
  if (!rows) return Fail(c, 500, rows.error().text());
  base::ordered_json list = base::ordered_json::array();
  for (const auto& row : rows->rows) {
    repository::RowScanner s(rows->columns, row);
    Example ex;
    ex.ID = s.Text(0);
    ex.RequestID = s.Text(1);
    ex.Name = s.Text(2);
    ex.StatusCode = s.Int(3);
    ex.StatusText = s.Text(4);
    // NULL headers (rows written elsewhere) read as none rather than costing the row.
    const std::string headers = s.TextOrEmpty(5);
    ex.Body = s.Text(6);
    ex.CreatedAt = s.Text(7);
    if (!s.Err()) continue;  // an unreadable row is left out
    ex.Headers = decodeHeaders(headers);
    list.push_back(ToJSON(ex));
  }
  c.JSON(200, list);
}

void ExampleHandler::Delete(web::Context& c) {
  if (!ownsVia(c, db, kOwnExample, c.Param("id"))) return;
  auto r = db.Exec("DELETE FROM request_examples WHERE id = $1", {c.Param("id")});
  if (!r) return Fail(c, 500, r.error().text());
  if (r->rows_affected == 0) return Fail(c, 404, "example not found");
  c.JSON(200, base::json{{"message", "example deleted successfully"}});
}

}  // namespace velquin::api
