#include "internal/api/mock/mock_handler.hpp"

#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/caller/caller.hpp"
#include "internal/repository/helpers.hpp"
#include "internal/requestprep/auth_env.hpp"

namespace velquin::api {

namespace {

namespace sql = base::sql;

constexpr const char* kColumns =
    "id, collection_id, name, environment_id, user_id, created_at, updated_at";
constexpr const char* kNotFound = "Mock server not found";
constexpr const char* kNoExamples =
    "Request matched, but no mock examples are defined for this request. Please save a response "
    "as an example in Velquin first.";

// A candidate request and example of a mock call.
struct RequestInfo {
  std::string ID, Method, URL;
};
struct ExampleInfo {
  std::string ID, Name;
  int64_t StatusCode = 0;
  std::string StatusText, Headers, Body;
};

// The machine's local time with its zone offset ("Z" in UTC).
base::Time localNow() {
  const base::Time now = base::Time::Now();
  const std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return now.WithOffset(static_cast<int32_t>(tm.tm_gmtoff));
}

sql::Value nullIfEmpty(const std::string& s) { return s.empty() ? sql::Value() : sql::Value(s); }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An HTTP token: what a header name may be.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char ch : name) {
    const bool ok =
        (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Stored examples are user data; a line break in a value must not start a
// header of its own.
std::string headerValue(std::string v) {
  for (char& ch : v) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  return v;
}

// The enabled variables of an environment's `variables` text. The list is
// read whole or not at all: an element of the wrong shape drops every variable.
requestprep::Variables enabledVariables(std::string_view text) {
  auto list = base::ParseJSON(text);
  if (!list || !list->is_array()) return {};
  requestprep::Variables vars;
  for (const auto& el : *list) {
    if (el.is_null()) continue;
    if (!el.is_object()) return {};
    std::string key, value;
    bool enabled = false;
    for (const auto& [name, field] : el.items()) {
      if (field.is_null()) continue;
      if (name == "key" || name == "value") {
        if (!field.is_string()) return {};
        (name == "key" ? key : value) = field.get<std::string>();
      } else if (name == "enabled") {
        if (!field.is_boolean()) return {};
        enabled = field.get<bool>();
      }
    }
    if (enabled) vars[key] = std::move(value);
  }
  return vars;
}

// The example's headers in stored order; anything but an object of texts
// gives none.
std::vector<std::pair<std::string, std::string>> exampleHeaders(std::string_view text) {
  auto obj = base::ParseJSON(text);
  if (!obj || !obj->is_object()) return {};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : obj->items()) {
    if (!value.is_string()) return {};
    out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

std::optional<ExampleInfo> scanExample(const sql::Rows& rows, const std::vector<sql::Value>& row) {
  repository::RowScanner s(rows.columns, row);
  ExampleInfo ex{s.Text(0), s.Text(1), s.Int(2), s.Text(3), s.Text(4), s.Text(5)};
  if (!s.Err()) return std::nullopt;
  return ex;
}

std::optional<MockServer> scanMockServer(const sql::Rows& rows,
                                         const std::vector<sql::Value>& row) {
  repository::RowScanner s(rows.columns, row);
  MockServer m{s.Text(0), s.Text(1), s.Text(2), s.TextOrEmpty(3), s.Text(4), "", ""};
  auto created = repository::scanTime(s.Value(5), s.Type(5));
  auto updated = repository::scanTime(s.Value(6), s.Type(6));
  if (!s.Err() || !created || !updated) return std::nullopt;
  m.CreatedAt = created->RFC3339();
  m.UpdatedAt = updated->RFC3339();
  return m;
}

std::optional<CreateMockServerInput> bindCreateInput(web::Context& c) {
  BodyReader r(c, "CreateMockServerInput");
  CreateMockServerInput in;
  in.CollectionID = r.Text("collection_id", "CollectionID", true);
  in.Name = r.Text("name", "Name", true);
  in.EnvironmentID = r.Text("environment_id", "EnvironmentID");
  if (auto st = r.Finish(); !st) {
    Fail(c, 400, st.error().text());
    return std::nullopt;
  }
  return in;
}

std::optional<UpdateMockServerInput> bindUpdateInput(web::Context& c) {
  BodyReader r(c, "UpdateMockServerInput");
  UpdateMockServerInput in;
  in.Name = r.Text("name", "Name", true);
  in.EnvironmentID = r.Text("environment_id", "EnvironmentID");
  if (auto st = r.Finish(); !st) {
    Fail(c, 400, st.error().text());
    return std::nullopt;
  }
  return in;
}

}  // namespace

base::ordered_json ToJSON(const MockServer& m) {
  base::ordered_json j = base::ordered_json::object();
  j["id"] = m.ID;
  j["collection_id"] = m.CollectionID;
  j["name"] = m.Name;
  if (!m.EnvironmentID.empty()) j["environment_id"] = m.EnvironmentID;
  j["user_id"] = m.UserID;
  j["created_at"] = m.CreatedAt;
  j["updated_at"] = m.UpdatedAt;
  return j;
}

std::unique_ptr<MockHandler> NewMockHandler(database::Manager& db) {
  return std::make_unique<MockHandler>(db);
}

std::string cleanRequestURLPath(std::string_view rawURL) {
  std::string_view s = rawURL.substr(0, rawURL.find('?'));
  auto fromFirstSlash = [](std::string_view rest) {
    const size_t slash = rest.find('/');
    return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  };
  std::string path;
  if (s.starts_with("http://")) {
    path = fromFirstSlash(s.substr(7));
  } else if (s.starts_with("https://")) {
    path = fromFirstSlash(s.substr(8));
  } else if (s.starts_with("{{") && s.find("}}") != std::string_view::npos) {
    std::string_view rest = s.substr(s.find("}}") + 2);
    if (rest.find('/') != std::string_view::npos) {
      path = fromFirstSlash(rest);
    } else {
      path = "/" + std::string(rest);
    }
  } else {
    path = s;
  }
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Numbered placeholders bind by number on both databases, so one text of each
// statement serves both.

void MockHandler::Create(web::Context& c) {
  auto in = bindCreateInput(c);
  if (!in) return;
  const std::string now = localNow().RFC3339();
  // The owner rule of environments: the context alone, else the desktop's fixed user.
  MockServer m{base::NewUUID(),
               in->CollectionID,
               in->Name,
               in->EnvironmentID,
               caller::CallerOrDesktopUser(c),
               now,
               now};
  auto r = db.Exec(
      "INSERT INTO mock_servers (id, collection_id, name, environment_id, user_id, created_at, "
      "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {m.ID, m.CollectionID, m.Name, nullIfEmpty(m.EnvironmentID), m.UserID, m.CreatedAt,
       m.UpdatedAt});
  if (!r) return Fail(c, 500, r.error().text());
  c.JSON(201, ToJSON(m));
}

void MockHandler::list(web::Context& c, std::string_view column, const std::string& value) {
  auto rows = db.Query(std::string("SELECT ") + kColumns + " FROM mock_servers WHERE " +
                           std::string(column) + " = $1 ORDER BY created_at DESC",
                       {value});
  if (!rows) return Fail(c, 500, rows.error().text());
  base::ordered_json out = base::ordered_json::array();
  for (const auto& row : rows->rows) {
    if (auto m = scanMockServer(*rows, row)) out.push_back(ToJSON(*m));
  }
  c.JSON(200, out);
}

void MockHandler::GetAll(web::Context& c) { list(c, "user_id", caller::CallerOrDesktopUser(c)); }

void MockHandler::GetByCollection(web::Context& c) {
  list(c, "collection_id", c.Param("collection_id"));
}

void MockHandler::Update(web::Context& c) {
  auto in = bindUpdateInput(c);
  if (!in) return;
  const std::string id = c.Param("id");
  const std::string now = localNow().RFC3339();
  auto r = db.Exec(
      "UPDATE mock_servers SET name = $1, environment_id = $2, updated_at = $3 WHERE id = $4",
      {in->Name, nullIfEmpty(in->EnvironmentID), now, id});
  if (!r) return Fail(c, 500, r.error().text());
  if (r->rows_affected == 0) return Fail(c, 404, kNotFound);
  c.JSON(200, base::json{{"environment_id", in->EnvironmentID},
                         {"id", id},
                         {"name", in->Name},
                         {"updated_at", now}});
}

void MockHandler::Delete(web::Context& c) {
  auto r = db.Exec("DELETE FROM mock_servers WHERE id = $1", {c.Param("id")});
  if (!r) return Fail(c, 500, r.error().text());
  if (r->rows_affected == 0) return Fail(c, 404, kNotFound);
  c.JSON(200, base::json{{"message", "Mock server deleted successfully"}});
}

namespace {

// Bounds of the answer cache: per shard, and for one answer's body.
constexpr size_t kShardEntries = 64;
constexpr size_t kShardBytes = 1 << 20;
constexpr size_t kCachedBodyMax = 256 << 10;

void writeAnswer(web::Context& c, const MockAnswer& a) {
  for (const auto& [name, value] : a.Headers) c.Header(name, value);
  c.Header("Content-Type", a.ContentType);
  c.Data(a.Status, a.ContentType, a.Body);
}

MockAnswer jsonAnswer(int status, const base::json& body) {
  return MockAnswer{status, {}, std::string(web::kJSONContentType), base::WriteJSON(body)};
}

}  // namespace

void MockHandler::HandleMockCall(web::Context& c) {
  const std::string mockID = c.Param("mock_id");
  std::string path = c.Param("path");
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  if (path.back() == '/') path.pop_back();
  if (path.empty()) path = "/";

  // The version is taken before reading, so an answer is never kept under a
  // version newer than the data it was read from.
  const std::optional<uint64_t> version = db.DataVersion();
  std::string key;
  CacheShard* shard = nullptr;
  if (version) {
    key.reserve(mockID.size() + c.Method().size() + path.size() + 2);
    key.append(mockID).push_back('\0');
    key.append(c.Method()).push_back('\0');
    key.append(path);
    shard = &cache_[std::hash<std::string>{}(key) % kCacheShards];
    std::shared_ptr<const MockAnswer> hit;
    {
      std::lock_guard lock(shard->Mu);
      auto it = shard->Entries.find(key);
      if (it != shard->Entries.end() && it->second.Version == *version) hit = it->second.Answer;
    }
    if (hit) return writeAnswer(c, *hit);
  }

  auto answer = readAnswer(c, mockID, path);
  if (!answer) return;
  auto shared = std::make_shared<const MockAnswer>(std::move(*answer));
  writeAnswer(c, *shared);
  // A commit that landed while reading (or one rolled back) changes the
  // version, and the answer is not kept.
  if (!shard || shared->Body.size() > kCachedBodyMax || db.DataVersion() != version) return;
  size_t bytes = key.size() + shared->Body.size() + shared->ContentType.size();
  for (const auto& [name, value] : shared->Headers) bytes += name.size() + value.size();
  std::lock_guard lock(shard->Mu);
  if (auto it = shard->Entries.find(key); it != shard->Entries.end()) {
    shard->Bytes -= it->second.Bytes;
    shard->Entries.erase(it);
  }
  if (shard->Entries.size() >= kShardEntries || shard->Bytes + bytes > kShardBytes) {
    // Stale answers are never used, so dropping the others is only a cost.
    shard->Entries.clear();
    shard->Bytes = 0;
  }
  shard->Entries.emplace(std::move(key), Cached{*version, bytes, std::move(shared)});
  shard->Bytes += bytes;
}

std::optional<MockAnswer> MockHandler::readAnswer(web::Context& c, const std::string& mockID,
                                                  const std::string& path) {
  auto failed = [&c](int status, const std::string& text) -> std::optional<MockAnswer> {
    Fail(c, status, text);
    return std::nullopt;
  };
  auto server =
      db.QueryRow("SELECT collection_id, environment_id FROM mock_servers WHERE id = $1", {mockID});
  if (!server) return failed(404, kNotFound);
  std::string collectionID, environmentID;
  {
    repository::RowScanner s(server->columns, server->values);
    collectionID = s.Text(0);
    environmentID = s.TextOrEmpty(1);
    if (!s.Err()) return failed(404, kNotFound);
  }

  // A missing or unreadable environment only leaves the variables out.
  requestprep::Variables vars;
  if (!environmentID.empty()) {
    auto env = db.QueryRow("SELECT variables FROM environments WHERE id = $1", {environmentID});
    if (env && !(*env)[0].is_null()) vars = enabledVariables((*env)[0].AsText());
  }

  auto requests =
      db.Query("SELECT id, method, url FROM requests WHERE collection_id = $1", {collectionID});
  if (!requests) return failed(500, "Failed to fetch collection requests");
  std::optional<RequestInfo> chosen;
  for (const auto& row : requests->rows) {
    repository::RowScanner s(requests->columns, row);
    RequestInfo r{s.Text(0), s.Text(1), s.Text(2)};
    if (!s.Err()) continue;
    if (equalFoldASCII(r.Method, c.Method()) && cleanRequestURLPath(r.URL) == path) {
      chosen = std::move(r);
      break;
    }
  }
  if (!chosen) {
    return jsonAnswer(404, base::json{{"error", "No matching request found in mock collection"},
                                      {"path", path},
                                      {"method", c.Method()},
                                      {"mock_id", mockID}});
  }

  // Only the newest readable example answers, so the common case reads one
  // row rather than every saved body; the whole list is read only when that
  // row is unreadable in a way the filter cannot see.
  constexpr const char* kExamples =
      "SELECT id, name, status_code, status_text, headers, body FROM request_examples "
      "WHERE request_id = $1";
  constexpr const char* kReadable =
      " AND id IS NOT NULL AND name IS NOT NULL AND status_code IS NOT NULL AND status_text IS "
      "NOT NULL AND headers IS NOT NULL AND body IS NOT NULL ORDER BY created_at DESC LIMIT 1";
  std::optional<ExampleInfo> example;
  auto newest = db.Query(std::string(kExamples) + kReadable, {chosen->ID});
  if (!newest) return failed(500, "Failed to fetch request examples");
  if (!newest->empty()) {
    example = scanExample(*newest, newest->rows.front());
    if (!example) {
      auto all = db.Query(std::string(kExamples) + " ORDER BY created_at DESC", {chosen->ID});
      if (!all) return failed(500, "Failed to fetch request examples");
      for (const auto& row : all->rows) {
        if ((example = scanExample(*all, row))) break;
      }
    }
  }
  if (!example) {
    return jsonAnswer(200, base::json{{"message", kNoExamples}, {"request_id", chosen->ID}});
  }

  const int64_t status = example->StatusCode == 0 ? 200 : example->StatusCode;
  if (status < 100 || status > 999) {
    return failed(500, "Invalid status code in mock example: " + std::to_string(example->StatusCode));
  }
  MockAnswer a;
  a.Status = static_cast<int>(status);
  a.ContentType = web::kJSONContentType;
  for (auto& [name, value] : exampleHeaders(example->Headers)) {
    if (!validHeaderName(name)) continue;
    std::string v = headerValue(requestprep::SubstituteEnv(value, vars));
    if (equalFoldASCII(name, "Content-Type")) a.ContentType = v;
    a.Headers.emplace_back(name, std::move(v));  // an empty value removes the header
  }
  a.Body = requestprep::SubstituteEnv(example->Body, vars);
  return a;
}

}  // namespace velquin::api
