// The team server's audit log as clients meet it: the real `velquin serve`
// over the run's PostgreSQL. Whatever bytes a request carries in its headers
// or its path, the request leaves its row, and the row holds the text as
// the database can keep it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/src/testing/team_server.hpp"
#include "tests/harness/http_client.hpp"

namespace velquin::sidecar {
namespace {

using nlohmann::json;
using testing::kTeamOrg;
using testing::TeamServer;

const std::string kFFFD = "\xEF\xBF\xBD";

// The columns of the one row of `action` (dollar-quoted: the action may hold
// a backslash), or "" without one; "rows: n" when there are several.
std::string rowOf(TeamServer& team, const std::string& action) {
  const std::string where = " FROM audit_logs WHERE action = $q$" + action + "$q$";
  const std::string n = team.exec("SELECT COUNT(*)" + where);
  if (n != "1") return "rows: " + n;
  return team.exec(
      "SELECT concat_ws('|', COALESCE(user_id, '<null>'), resource_type, "
      "COALESCE(resource_id, '<null>'), ip_address, user_agent, status, "
      "details::json->>'method', details::json->>'path', details::json->>'query')" +
      where);
}

// A create, a delete and a push, each sent with a User-Agent that is not
// UTF-8, each succeed and leave one row holding the text with U+FFFD for
// each broken sequence.
TEST(ServeAudit, RequestsWithAUserAgentOfInvalidUTF8LeaveTheirRows) {
  TeamServer team;
  const std::string key = team.add_member("agent");
  const std::string dev = "Bearer " + TeamServer::token();
  struct Case {
    std::string agent, stored;
  } cases[] = {
      {"\xFF", kFFFD},
      {"probe/1 \xFF\xFE", "probe/1 " + kFFFD + kFFFD},
      {"caf\xC3", "caf" + kFFFD},
  };
  std::vector<std::pair<std::string, std::string>> wants;  // action, stored user agent
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const test::HeaderList asDev = {{"Authorization", dev}, {"User-Agent", c.agent}};
    auto created = test::CallJSON(team.port(), "POST", "/api/v1/collections",
                                  json{{"name", "audited"}}.dump(), asDev);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = created.json()["id"];
    auto deleted = test::CallJSON(team.port(), "DELETE", "/api/v1/collections/" + id, "", asDev);
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    json item = {{"item_type", "collection"},
                 {"item_id", "pushed-" + std::to_string(&c - cases)},
                 {"operation", "create"},
                 {"payload", {{"name", "p"}, {"organization_id", kTeamOrg}}}};
    auto pushed =
        test::CallJSON(team.port(), "POST", "/api/v1/sync/push", json{{"items", {item}}}.dump(),
                       {{"Authorization", "Bearer " + key}, {"User-Agent", c.agent}});
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_EQ(pushed.json()["processed"], 1) << pushed.body;
    for (std::string action :
         {std::string("POST /api/v1/collections"), "DELETE /api/v1/collections/" + id,
          std::string("POST /api/v1/sync/push")}) {
      wants.emplace_back(action, c.stored);
    }
  }
  team.stop();  // its last rows are written before it exits
  for (const auto& [action, agent] : wants) {
    EXPECT_EQ(team.exec("SELECT COUNT(*) FROM audit_logs WHERE action = '" + action +
                        "' AND user_agent = '" + agent + "'"),
              "1")
        << action << " " << agent;
  }
  EXPECT_EQ(team.exec("SELECT COUNT(*) FROM audit_logs WHERE user_agent LIKE '%" + kFFFD + "%'"),
            std::to_string(wants.size()));
  EXPECT_EQ(team.count_in_output("Audit logging failed"), 0u) << team.output();
}

// A GET whose id holds a NUL or bytes that are not UTF-8 names no record: it
// is answered, and audited, as a GET of an id that names none, its path in
// the row with the NUL written \x00 and each broken sequence as U+FFFD.
TEST(ServeAudit, AnIdNoRecordCanHoldIsAnsweredAndAuditedAsAMissingOne) {
  TeamServer team;
  const test::HeaderList asDev = {{"Authorization", "Bearer " + TeamServer::token()},
                                  {"User-Agent", "probe"}};
  const std::string base = "/api/v1/collections/";
  auto missing = test::CallJSON(team.port(), "GET", base + "no-such-id", "", asDev);
  ASSERT_EQ(missing.status, 404) << missing.body;
  struct Case {
    std::string sent, stored;
  } cases[] = {
      {"%00", "\\x00"},      {"a%00b", "a\\x00b"},
      {"%FF", kFFFD},        {"%ED%A0%80", kFFFD + kFFFD + kFFFD},  // an encoded surrogate
      {"x%C3", "x" + kFFFD},
  };
  for (const auto& c : cases) {
    auto r = test::CallJSON(team.port(), "GET", base + c.sent, "", asDev);
    EXPECT_EQ(r.status, missing.status) << c.sent << ": " << r.body;
    EXPECT_EQ(r.body, missing.body) << c.sent;
  }
  team.stop();
  auto rowFor = [&](const std::string& id) {
    std::string row = rowOf(team, "GET " + base + id);
    // The path is the one text that differs.
    for (auto at = row.find(id); at != std::string::npos; at = row.find(id, at)) {
      row.replace(at, id.size(), "<id>");
    }
    return row;
  };
  const std::string want = rowFor("no-such-id");
  EXPECT_EQ(want, std::string(testing::kTeamUser) +
                      "|collections|<null>|127.0.0.1|probe|404|GET|/api/v1/collections/<id>|");
  for (const auto& c : cases) EXPECT_EQ(rowFor(c.stored), want) << c.sent;
  EXPECT_EQ(team.count_in_output("Audit logging failed"), 0u) << team.output();
  EXPECT_EQ(team.count_in_output("failed to authorize resource"), 0u) << team.output();
}

}  // namespace
}  // namespace velquin::sidecar
