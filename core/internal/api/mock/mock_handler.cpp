#include "internal/api/mock/mock_handler.hpp"

#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/api/middleware/resource_authorization.hpp"
#include "internal/caller/caller.hpp"
#include "internal/requestprep/auth_env.hpp"

namespace velquin::api {

namespace {

namespace sql = base::sql;

constexpr const char* kNotFound = "Mock server not found";
constexpr const char* kNoExamples =
    "Request matched, but no mock examples are defined for this request. Please save a response "
    "as an example in Velquin first.";

// The machine's local time with its zone offset ("Z" in UTC).
base::Time localNow() {
  const base::Time now = base::Time::Now();
  const std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return now.WithOffset(static_cast<int32_t>(tm.tm_gmtoff));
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

namespace {

// A mock answers anyone with its collection's examples and its environment's
// variables, so a server may be made only over records the caller may read.
bool mayUse(web::Context& c, database::Manager& db, const std::string& collectionID,
            const std::string& environmentID) {
  using middleware::NamedRecord;
  if (!collectionID.empty() &&
      !middleware::RequireNamedRecord(c, db, NamedRecord::kCollection, collectionID)) {
    return false;
  }
  return environmentID.empty() ||
         middleware::RequireNamedRecord(c, db, NamedRecord::kEnvironment, environmentID);
}

}  // namespace

void MockHandler::Create(web::Context& c) {
  auto in = bindCreateInput(c);
  if (!in || !mayUse(c, db, in->CollectionID, in->EnvironmentID)) return;
  const std::string now = localNow().RFC3339();
  // The owner rule of environments: the context alone, else the desktop's fixed user.
  MockServer m{base::NewUUID(),
               in->CollectionID,
               in->Name,
               in->EnvironmentID,
               caller::CallerOrDesktopUser(c),
               now,
               now};
  if (auto r = servers.Create(m); !r) return Fail(c, 500, r.error().text());
  c.JSON(201, ToJSON(m));
}

namespace {

void answerList(web::Context& c, const base::Result<std::vector<MockServer>>& list) {
  if (!list) return Fail(c, 500, list.error().text());
  base::ordered_json out = base::ordered_json::array();
  for (const auto& m : *list) out.push_back(ToJSON(m));
  c.JSON(200, out);
}

}  // namespace

void MockHandler::GetAll(web::Context& c) {
  answerList(c, servers.ListByUser(caller::CallerOrDesktopUser(c)));
}

void MockHandler::GetByCollection(web::Context& c) {
  answerList(c, servers.ListByCollection(c.Param("collection_id")));
}

void MockHandler::Update(web::Context& c) {
  auto in = bindUpdateInput(c);
  if (!in || !mayUse(c, db, "", in->EnvironmentID)) return;
  const std::string id = c.Param("id");
  const std::string now = localNow().RFC3339();
  auto r = servers.Update(id, in->Name, in->EnvironmentID, now);
  if (!r) return Fail(c, 500, r.error().text());
  if (!*r) return Fail(c, 404, kNotFound);
  c.JSON(200, base::json{{"environment_id", in->EnvironmentID},
                         {"id", id},
                         {"name", in->Name},
                         {"updated_at", now}});
}

void MockHandler::Delete(web::Context& c) {
  auto r = servers.Delete(c.Param("id"));
  if (!r) return Fail(c, 500, r.error().text());
  if (!*r) return Fail(c, 404, kNotFound);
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

namespace {

// Where a probe leaves the cached answer for the handler.
constexpr const char* kPinnedAnswer = "mock.cached_answer";

// The mock call's path: the catch-all's rest with one leading and no
// trailing "/".
std::string mockPath(const web::Context& c) {
  std::string path = c.Param("path");
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  if (path.back() == '/') path.pop_back();
  if (path.empty()) path = "/";
  return path;
}

std::string cacheKey(const std::string& mockID, const std::string& method,
                     const std::string& path) {
  std::string key;
  key.reserve(mockID.size() + method.size() + path.size() + 2);
  key.append(mockID).push_back('\0');
  key.append(method).push_back('\0');
  key.append(path);
  return key;
}

}  // namespace

MockHandler::CacheShard& MockHandler::shardOf(const std::string& key) {
  return cache_[std::hash<std::string>{}(key) % kCacheShards];
}

std::shared_ptr<const MockAnswer> MockHandler::cached(CacheShard& shard, const std::string& key,
                                                      uint64_t version) {
  std::lock_guard lock(shard.Mu);
  auto it = shard.Entries.find(key);
  if (it != shard.Entries.end() && it->second.Version == version) return it->second.Answer;
  return nullptr;
}

bool MockHandler::PinCachedAnswer(web::Context& c) {
  // Never waits: while a database switch holds the lock the call goes to a
  // worker, which reads the version the usual way.
  const std::optional<uint64_t> version = db.TryDataVersion();
  if (!version) return false;
  const std::string key = cacheKey(c.Param("mock_id"), c.Method(), mockPath(c));
  auto hit = cached(shardOf(key), key, *version);
  if (!hit) return false;
  c.Set(kPinnedAnswer, std::move(hit));
  return true;
}

void MockHandler::HandleMockCall(web::Context& c) {
  if (const std::any* pinned = c.Get(kPinnedAnswer)) {
    if (const auto* a = std::any_cast<std::shared_ptr<const MockAnswer>>(pinned); a && *a)
      return writeAnswer(c, **a);
  }
  const std::string mockID = c.Param("mock_id");
  const std::string path = mockPath(c);

  // The version is taken before reading, so an answer is never kept under a
  // version newer than the data it was read from.
  const std::optional<uint64_t> version = db.DataVersion();
  std::string key;
  CacheShard* shard = nullptr;
  if (version) {
    key = cacheKey(mockID, c.Method(), path);
    shard = &shardOf(key);
    if (auto hit = cached(*shard, key, *version)) return writeAnswer(c, *hit);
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
  auto server = servers.FindTarget(mockID);
  if (!server) return failed(404, kNotFound);

  // A missing or unreadable environment only leaves the variables out.
  requestprep::Variables vars;
  if (!server->EnvironmentID.empty()) {
    if (auto text = servers.EnvironmentVariables(server->EnvironmentID))
      vars = enabledVariables(*text);
  }

  auto requests = servers.CollectionRequests(server->CollectionID);
  if (!requests) return failed(500, "Failed to fetch collection requests");
  std::optional<models::MockCandidate> chosen;
  for (auto& r : *requests) {
    if (base::ascii::EqualFold(r.Method, c.Method()) && cleanRequestURLPath(r.URL) == path) {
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

  auto newest = servers.NewestExample(chosen->ID);
  if (!newest) return failed(500, "Failed to fetch request examples");
  const std::optional<models::Example>& example = *newest;
  if (!example) {
    return jsonAnswer(200, base::json{{"message", kNoExamples}, {"request_id", chosen->ID}});
  }

  const int64_t status = example->StatusCode == 0 ? 200 : example->StatusCode;
  if (status < 100 || status > 999) {
    return failed(500, "Invalid status code in mock example: " + std::to_string(example->StatusCode));
  }
  // Saving refuses these; one stored before that, or by hand, is not sent:
  // a client takes a 1xx for an interim answer and pairs the next with its
  // next request.
  if (status < 200) {
    return failed(500, "Invalid status code in mock example: " + std::to_string(status) +
                           " (a 1xx status is never a final answer)");
  }
  MockAnswer a;
  a.Status = static_cast<int>(status);
  a.ContentType = web::kJSONContentType;
  for (auto& [name, value] : exampleHeaders(example->Headers)) {
    if (!validHeaderName(name)) continue;
    std::string v = headerValue(requestprep::SubstituteEnv(value, vars));
    if (base::ascii::EqualFold(name, "Content-Type")) a.ContentType = v;
    a.Headers.emplace_back(name, std::move(v));  // an empty value removes the header
  }
  a.Body = requestprep::SubstituteEnv(example->Body, vars);
  return a;
}

}  // namespace velquin::api
