// Ids and query texts that no PostgreSQL text can hold, sent to every route
// of the team server that takes one: each is the client's fault, answered
// 4xx, and nothing of it reaches the database.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/api/team_server_fixture.hpp"

namespace velquin::api {
namespace {

using namespace team;

// Path segments as a client sends them: bytes that are not UTF-8 (a stray
// byte, an encoded surrogate, a lead byte without its continuation) and a NUL.
const char* const kBadSegments[] = {"%FF", "%FFx", "%ED%A0%80", "%C3", "%00"};

// The pattern with `bad` in its parameter number `which` and, in the others,
// the record `real` names for that parameter (keyed by the segment before
// it and its name, else by its name alone), so the bad one is the text that
// is looked up.
std::string pathOf(const std::string& pattern, size_t which, const std::string& bad,
                   const std::map<std::string, std::string>& real) {
  std::string out, prev;
  size_t param = 0;
  for (size_t at = 1; at <= pattern.size();) {
    size_t end = pattern.find('/', at);
    if (end == std::string::npos) end = pattern.size();
    const std::string seg = pattern.substr(at, end - at);
    out += "/";
    if (seg.starts_with(":") || seg.starts_with("*")) {
      const std::string name = seg.substr(1);
      std::string value = "x";
      if (param++ == which) {
        value = bad;
      } else if (auto it = real.find(prev + "/" + name); it != real.end()) {
        value = it->second;
      } else if (auto named = real.find(name); named != real.end()) {
        value = named->second;
      }
      out += value;
    } else {
      out += seg;
    }
    prev = seg;
    at = end + 1;
  }
  return out;
}

size_t paramsOf(const std::string& pattern) {
  size_t n = 0;
  for (size_t at = pattern.find('/'); at != std::string::npos; at = pattern.find('/', at + 1)) {
    if (at + 1 < pattern.size() && (pattern[at + 1] == ':' || pattern[at + 1] == '*')) ++n;
  }
  return n;
}

TEST_F(TeamServer, IdsAndQueriesNoDatabaseTextCanHoldAreTheClientsFault) {
  // The administration routes go as far as their stores only for an administrator.
  ScopedEnv admins{"ADMIN_USER_IDS", alice.id};
  start();
  const std::string collection = collectionOf(alice, "c");
  const std::string request = requestOf(alice, collection, "http://127.0.0.1:1/");
  const std::string project = ok("POST", "/api/v1/projects", alice, {{"name", "p"}}, 201)["id"];
  const std::string task =
      ok("POST", "/api/v1/tasks", alice, {{"project_id", project}, {"title", "t"}}, 201)["id"];
  const std::string mock = ok("POST", "/api/v1/mock-servers", alice,
                              {{"collection_id", collection}, {"name", "m"}}, 201)["id"];
  const std::map<std::string, std::string> real = {
      {"tasks/id", task}, {"requests/id", request}, {"slug", "one"}, {"mock_id", mock}};
  // Enough of every body for a handler to go on to its store.
  const json body = {
      {"name", "n"},    {"title", "t"},     {"content", "c"},           {"status", "active"},
      {"plan", "pro"},  {"role", "member"}, {"email", "e@example.com"}, {"value", "v"},
      {"field_id", "f"}};

  size_t routes = 0;
  for (const auto& route : router->engine->Routes()) {
    const auto& m = route.Method;
    if (m != "GET" && m != "POST" && m != "PUT" && m != "DELETE" && m != "PATCH") continue;
    const size_t n = paramsOf(route.Path);
    // The key statistics answer the same for every id, naming no record.
    if (n == 0 || route.Path == "/api/v1/keys/:id/stats") continue;
    ++routes;
    for (size_t which = 0; which < n; ++which) {
      for (const char* bad : kBadSegments) {
        const std::string path = pathOf(route.Path, which, bad, real);
        auto r = call(m, path, alice.token, m == "GET" || m == "DELETE" ? json() : body);
        EXPECT_TRUE(r.status >= 400 && r.status < 500)
            << m << " " << route.Path << " as " << path << ": " << r.status << " " << r.body;
      }
    }
  }
  EXPECT_GT(routes, 100u);

  // Texts of the query that the stores are given.
  for (const char* query : {"start_date=%FF", "end_date=%C3", "start_date=%00"}) {
    auto r = call("GET", std::string("/api/v1/history?") + query, alice.token);
    EXPECT_TRUE(r.status >= 400 && r.status < 500) << query << ": " << r.status << " " << r.body;
  }

  // A record's id that no record can have is a record that does not exist.
  struct Case {
    const char* method;
    std::string path;
  } missing[] = {
      {"GET", "/api/v1/collections/%FF"},  {"GET", "/api/v1/collections/%ED%A0%80"},
      {"DELETE", "/api/v1/requests/%FFx"}, {"GET", "/api/v1/projects/%FF"},
      {"PUT", "/api/v1/collections/%C3"},  {"GET", "/api/v1/tasks/%00"},
      {"GET", "/api/tasks/%FF/comments"},
  };
  for (const auto& c : missing) {
    auto r = call(c.method, c.path, alice.token, c.method == std::string("PUT") ? body : json());
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.body, R"({"error":"resource not found"})") << c.path;
  }
}

}  // namespace
}  // namespace velquin::api
