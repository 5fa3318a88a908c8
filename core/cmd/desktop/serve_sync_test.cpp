// The team server's sync as its members meet it: the real `velquin serve`
// over the run's PostgreSQL, one member pushing through an access key while
// another pulls with the server's development credential. A push the server
// acknowledged must reach every later pull, however pushes and pulls
// interleave.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.hpp"
#include "desktop/src/testing/team_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::sidecar {
namespace {

using nlohmann::json;
using testing::kTeamOrg;
using testing::TeamServer;

json collections(const std::vector<std::string>& ids) {
  json items = json::array();
  for (const auto& id : ids) {
    items.push_back({{"item_type", "collection"},
                     {"item_id", id},
                     {"operation", "create"},
                     {"payload", {{"name", "c " + id}, {"organization_id", kTeamOrg}}}});
  }
  return json{{"items", items}};
}

std::vector<std::string> newIDs(size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(base::NewUUID());
  return ids;
}

// One member's pulls: every collection id seen and the cursor.
struct Watcher {
  explicit Watcher(TeamServer& t) : team(t) {}
  TeamServer& team;
  std::set<std::string> seen;
  int64_t cursor = 0;

  void pull() {
    auto r = test::CallJSON(team.port(), "GET", "/api/v1/sync/pull?since=" + std::to_string(cursor),
                            "", {{"Authorization", "Bearer " + TeamServer::token()}});
    if (r.status != 200) throw std::runtime_error("pull: " + std::to_string(r.status) + r.body);
    auto answer = r.json();
    for (const auto& item : answer["items"]) {
      if (item["item_type"] == "collection") seen.insert(item["item_id"].get<std::string>());
    }
    cursor = answer["last_sync_timestamp"].get<int64_t>();
  }
};

test::JSONAnswer push(TeamServer& team, const std::string& key, const json& body) {
  return test::CallJSON(team.port(), "POST", "/api/v1/sync/push", body.dump(),
                        {{"Authorization", "Bearer " + key}});
}

// A push sent again while the server answers 503, as a desktop sends its
// pending rows again in its next cycle.
test::JSONAnswer pushUntilServed(TeamServer& team, const std::string& key, const json& body) {
  for (;;) {
    auto r = push(team, key, body);
    if (r.status != 503) return r;
  }
}

json namedCollections(const std::vector<std::string>& ids, const std::string& name) {
  json body = collections(ids);
  for (auto& item : body["items"]) item["payload"]["name"] = name;
  return body;
}

// The stored rows held at a gate: once an update of one of `ids` has locked
// its row, it waits for the advisory lock `key`, which the test holds, for as
// long as the test holds it (the server's own lock wait does not end it).
void gateUpdatesOf(TeamServer& team, const std::vector<std::string>& ids, int key) {
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "'" : ", '") + id + "'";
  team.exec(
      "CREATE FUNCTION gate() RETURNS trigger LANGUAGE plpgsql SET lock_timeout = 0 AS $$ "
      "BEGIN IF NEW.id IN (" +
      list + ") THEN PERFORM pg_advisory_xact_lock_shared(" + std::to_string(key) +
      "); END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER gate BEFORE UPDATE ON collections FOR EACH ROW EXECUTE FUNCTION "
      "gate();");
}

// Two members push the same three records in opposite orders at one moment,
// each through a server of its own over one database, as two desktops do
// when both reorder one folder: the first holds its first record at the gate
// until the second waits too. Both take their rows' locks in one order, so
// the second waits for the first rather than the two waiting on each other:
// no deadlock, both end with every item stored, none refused, and every
// record holds the values of one push whole.
TEST(ServeSync, TwoPushesOfTheSameRecordsInOppositeOrdersBothStoreEveryItem) {
  TeamServer team;
  TeamServer beside(TeamServer::SameDatabaseAs{team});
  const std::string one = team.add_member("one");
  const std::string two = team.add_member("two");
  const std::vector<std::string> ids = {"col-a", "col-b", "col-c"};
  ASSERT_EQ(push(team, one, namedCollections(ids, "before")).json()["processed"], 3);
  constexpr int kGate = 4713;
  gateUpdatesOf(team, {"col-a", "col-c"}, kGate);
  test::PostgresSession gate(team.database_url());
  gate.Exec("SELECT pg_advisory_lock(4713)");

  test::JSONAnswer first, second;
  std::thread a([&] { first = pushUntilServed(team, one, namedCollections(ids, "by one")); });
  ASSERT_TRUE(test::WaitUntil([&] { return team.advisory_waiters(kGate) == 1; }));
  std::thread b([&] {
    second = pushUntilServed(beside, two, namedCollections({"col-c", "col-b", "col-a"}, "by two"));
  });
  // The second waits too, for a row the first locked before it met the gate.
  const bool bothWait = test::WaitUntil([&] { return team.row_lock_waiters() == 1; });
  gate.Exec("SELECT pg_advisory_unlock(4713)");
  a.join();
  b.join();
  ASSERT_TRUE(bothWait);

  for (const auto* answer : {&first, &second}) {
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->json()["processed"], 3) << answer->body;
    EXPECT_EQ(answer->json()["skipped"], 0) << answer->body;
    EXPECT_EQ(answer->json()["skipped_items"], json::array()) << answer->body;
  }
  for (TeamServer* server : {&team, &beside}) {
    EXPECT_EQ(server->count_in_output("deadlock detected"), 0u) << server->output();
  }
  const std::string names = team.exec(
      "SELECT string_agg(DISTINCT name, ',') FROM collections WHERE id IN "
      "('col-a', 'col-b', 'col-c')");
  EXPECT_TRUE(names == "by one" || names == "by two") << names;
}

// Texts PostgreSQL cannot hold whole, and refusals in general, as members
// meet them: a pushed id or name holding a NUL is refused, and nothing is
// stored under the text cut at it; a REST edit with one answers 400 and
// changes nothing. The reasons speak plainly, while the server's log keeps
// the database's own report.
TEST(ServeSync, RefusedItemsAreNamedInPlainWordsAndNothingIsStoredCut) {
  TeamServer team;
  const std::string key = team.add_member("pusher");
  const std::string dev = TeamServer::token();
  ASSERT_EQ(push(team, key, namedCollections({"nul-a"}, "kept")).json()["processed"], 1);

  json items = json::array();
  auto collection = [&](const std::string& id, const std::string& name) {
    items.push_back({{"item_type", "collection"},
                     {"item_id", id},
                     {"operation", "create"},
                     {"payload", {{"name", name}, {"organization_id", kTeamOrg}}}});
  };
  collection(std::string("nul-a\0zzz", 9), "overwritten");
  collection("named", std::string("na\0me", 5));
  collection("plain", "fine");
  items.push_back({{"item_type", "request"},
                   {"item_id", "orphan"},
                   {"operation", "create"},
                   {"payload",
                    {{"collection_id", "missing"},
                     {"name", "r"},
                     {"method", "GET"},
                     {"url", "/"},
                     {"organization_id", kTeamOrg}}}});
  auto r = push(team, key, json{{"items", items}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json answer = r.json();
  EXPECT_EQ(answer["processed"], 1) << r.body;
  ASSERT_EQ(answer["skipped_items"].size(), 3u) << r.body;
  struct Want {
    size_t index;
    const char* reason;
  } wants[] = {
      {0, "the id holds a NUL character, which the server cannot store"},
      {1, "the name holds a NUL character, which the server cannot store"},
      {3, "a record it refers to is not on the server"},
  };
  for (size_t i = 0; i < std::size(wants); ++i) {
    const json& skipped = answer["skipped_items"][i];
    EXPECT_EQ(skipped["index"], wants[i].index);
    EXPECT_EQ(skipped["reason"], wants[i].reason);
  }
  for (const char* internal : {"ERROR", "DETAIL", "HINT", "CONTEXT", "Key (", "constraint"}) {
    EXPECT_EQ(r.body.find(internal), std::string::npos) << internal << " in " << r.body;
  }
  EXPECT_EQ(team.exec("SELECT name FROM collections WHERE id = 'nul-a'"), "kept");
  EXPECT_EQ(team.exec("SELECT string_agg(id, ',' ORDER BY id) FROM collections"), "nul-a,plain");
  // The log has the database's report for the item it refused.
  EXPECT_EQ(team.count_in_output("[sync] Skipping request (orphan)"), 1u);
  const std::string out = team.output();
  const auto logged = out.find("[sync] Skipping request (orphan)");
  ASSERT_NE(logged, std::string::npos) << out;
  EXPECT_NE(out.substr(logged, out.find('\n', logged) - logged).find("DETAIL:"), std::string::npos)
      << out.substr(logged, 400);

  // Through the server's own route.
  ASSERT_EQ(push(team, dev, namedCollections({"rest-1"}, "as it was")).json()["processed"], 1);
  auto edit = test::CallJSON(team.port(), "PUT", "/api/v1/collections/rest-1",
                             json{{"name", std::string("re\0st", 5)}}.dump(),
                             {{"Authorization", "Bearer " + dev}});
  EXPECT_EQ(edit.status, 400) << edit.body;
  EXPECT_NE(edit.body.find("NUL character"), std::string::npos) << edit.body;
  EXPECT_EQ(team.exec("SELECT name FROM collections WHERE id = 'rest-1'"), "as it was");
}

// A push held open inside its transaction (its first insert waits on a lock
// the test holds) while another member pulls and takes its cursor: once the
// push commits, that member's next pull brings every item of it. So too on a
// database whose sessions the server cannot watch (activity tracking off),
// where the server says so, once, and holds every cursor back instead.
TEST(ServeSync, APushHeldOpenAcrossAPullReachesTheNextPull) {
  constexpr const char* kTrackingOff =
      "[sync] PostgreSQL activity tracking (track_activities) is off";
  struct Case {
    const char* name;
    const char* prepare;  // on the database before the server opens it
    size_t told;          // lines saying tracking is off
  } cases[] = {
      {"watched", "", 0},
      {"tracking off",
       "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET track_activities = off', "
       "current_database()); END $$",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TeamServer team(c.prepare);
    const std::string key = team.add_member("pusher");
    team.exec(
        "CREATE FUNCTION gate() RETURNS trigger LANGUAGE plpgsql SET lock_timeout = 0 AS $$ "
        "BEGIN PERFORM pg_advisory_xact_lock_shared(4711); RETURN NEW; END $$;"
        "CREATE TRIGGER gate BEFORE INSERT ON collections FOR EACH ROW EXECUTE FUNCTION gate();");
    test::PostgresSession gate(team.database_url());
    gate.Exec("SELECT pg_advisory_lock(4711)");

    const auto ids = newIDs(100);
    test::JSONAnswer pushed;
    std::thread pusher([&] { pushed = push(team, key, collections(ids)); });
    // The push waits at the gate, its transaction begun before this look.
    std::string waiting;
    ASSERT_TRUE(test::WaitUntil([&] {
      waiting = team.exec(
          "SELECT EXTRACT(EPOCH FROM clock_timestamp()) FROM pg_locks WHERE locktype = "
          "'advisory' AND NOT granted AND database = (SELECT oid FROM pg_database WHERE datname "
          "= current_database())");
      return !waiting.empty();
    }));
    // The pull comes seconds past the push's start, beyond the cursor's
    // margin, so a cursor taken from the clock at the pull would pass the
    // push's rows.
    const long long past_margin = std::stoll(waiting.substr(0, waiting.find('.'))) + 3;
    ASSERT_TRUE(test::WaitUntil([&] {
      return std::stod(team.exec("SELECT EXTRACT(EPOCH FROM clock_timestamp())")) >= past_margin;
    }));

    Watcher member(team);
    member.pull();
    EXPECT_TRUE(member.seen.empty());

    gate.Exec("SELECT pg_advisory_unlock(4711)");
    pusher.join();
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_EQ(pushed.json()["processed"], 100) << pushed.body;

    member.pull();
    EXPECT_EQ(member.seen, std::set<std::string>(ids.begin(), ids.end()));

    team.stop();
    const std::string out = team.output();
    size_t told = 0;
    for (auto at = out.find(kTrackingOff); at != std::string::npos;
         at = out.find(kTrackingOff, at + 1)) {
      ++told;
    }
    EXPECT_EQ(told, c.told) << out;
  }
}

// Twenty members push 500 items each, in the desktop's batches of 100,
// while another pulls in a loop: once the pushes are done and it has pulled
// once more, it holds every acknowledged item, exactly what is stored.
TEST(ServeSync, AMemberPullingBesideTwentyPushersGetsEveryAcknowledgedItem) {
  TeamServer team;
  constexpr int kPushers = 20, kBatches = 5, kBatch = 100;
  std::vector<std::string> keys;
  for (int p = 0; p < kPushers; ++p) keys.push_back(team.add_member("pusher" + std::to_string(p)));

  std::atomic<int> done{0};
  std::vector<std::vector<std::string>> acknowledged(kPushers);
  std::vector<std::string> failures(kPushers);
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int b = 0; b < kBatches; ++b) {
        const auto ids = newIDs(kBatch);
        auto r = push(team, keys[p], collections(ids));
        if (r.status != 200 || r.json()["processed"] != kBatch) {
          failures[p] = std::to_string(r.status) + " " + r.body;
          break;
        }
        acknowledged[p].insert(acknowledged[p].end(), ids.begin(), ids.end());
      }
      ++done;
    });
  }
  Watcher member(team);
  int pulls = 0;
  while (done < kPushers) {
    member.pull();
    ++pulls;
  }
  for (auto& t : pushers) t.join();
  member.pull();

  std::set<std::string> want;
  for (int p = 0; p < kPushers; ++p) {
    EXPECT_EQ(failures[p], "") << "pusher " << p;
    want.insert(acknowledged[p].begin(), acknowledged[p].end());
  }
  ASSERT_EQ(want.size(), size_t{kPushers * kBatches * kBatch});
  const std::string stored = team.exec(
      std::string("SELECT string_agg(id, ',' ORDER BY id COLLATE \"C\") FROM collections WHERE "
                  "organization_id = '") +
      kTeamOrg + "'");
  std::string want_text;
  for (const auto& id : want) want_text += (want_text.empty() ? "" : ",") + id;
  EXPECT_EQ(stored, want_text);
  std::vector<std::string> missed;
  for (const auto& id : want) {
    if (!member.seen.contains(id)) missed.push_back(id);
  }
  EXPECT_EQ(missed.size(), 0u) << "after " << pulls << " pulls";
  EXPECT_EQ(member.seen, want);
}

// A change made through the server's own routes moves its row past the
// cursors handed out before it, so another member's next pull brings it, in
// the form the pull sends.
TEST(ServeSync, AChangeThroughTheServersRoutesReachesAnotherMembersNextPull) {
  TeamServer team;
  const std::string key = team.add_member("pusher");
  const std::string dev = TeamServer::token();
  auto item = [](const char* type, const char* id, json payload) {
    payload["organization_id"] = kTeamOrg;
    return json{
        {"item_type", type}, {"item_id", id}, {"operation", "create"}, {"payload", payload}};
  };
  const json vars = json::parse(R"([{"key":"host","value":"h","is_enabled":true}])");
  auto created = push(
      team, dev,
      {{"items",
        {item("collection", "col-1", {{"name", "API"}}),
         item("request", "req-1",
              {{"collection_id", "col-1"},
               {"name", "Get"},
               {"method", "GET"},
               {"url", "https://example.com/old"},
               {"body_type", "json"},
               {"body_content", "{\"old\":1}"}}),
         item("environment", "env-1", {{"name", "Prod"}, {"variables", vars}, {"is_shared", true}}),
         item("project", "prj-1", {{"name", "Road"}}),
         item("task", "tsk-1", {{"project_id", "prj-1"}, {"title", "Ship"}})}}});
  ASSERT_EQ(created.status, 200) << created.body;
  ASSERT_EQ(created.json()["processed"], 5) << created.body;
  // Made long before the member's cursor, so only a moved row comes again.
  team.exec(
      "UPDATE collections SET updated_at = now() - interval '1 hour';"
      "UPDATE requests SET updated_at = now() - interval '1 hour';"
      "UPDATE environments SET updated_at = now() - interval '1 hour';"
      "UPDATE projects SET updated_at = now() - interval '1 hour';"
      "UPDATE tasks SET updated_at = now() - interval '1 hour';");

  auto pull = [&](int64_t since) {
    auto r = test::CallJSON(team.port(), "GET", "/api/v1/sync/pull?since=" + std::to_string(since),
                            "", {{"Authorization", "Bearer " + key}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  };
  const json first = pull(0);
  ASSERT_EQ(first["items"].size(), 5u) << first.dump();
  const int64_t cursor = first["last_sync_timestamp"].get<int64_t>();

  struct Case {
    const char *type, *id;
    json change;  // the route's body
    json want;    // payload fields of the next pull
  } cases[] = {
      {"collection", "col-1", {{"name", "API v2"}}, {{"name", "API v2"}}},
      {"request",
       "req-1",
       {{"collection_id", "col-1"},
        {"name", "Get"},
        {"method", "POST"},
        {"url", "https://example.com/new"},
        {"body_type", "json"},
        {"body_content", "{\"new\":2}"}},
       {{"url", "https://example.com/new"}, {"body_content", "{\"new\":2}"}}},
      {"environment",
       "env-1",
       {{"name", "Prod v2"}, {"variables", vars}, {"is_shared", true}},
       {{"name", "Prod v2"}}},
      {"project",
       "prj-1",
       {{"name", "Road v2"}, {"organization_id", kTeamOrg}},
       {{"name", "Road v2"}}},
      {"task", "tsk-1", {{"project_id", "prj-1"}, {"title", "Ship v2"}}, {{"title", "Ship v2"}}},
  };
  for (const auto& c : cases) {
    auto r = test::CallJSON(team.port(), "PUT", std::string("/api/v1/") + c.type + "s/" + c.id,
                            c.change.dump(), {{"Authorization", "Bearer " + dev}});
    EXPECT_EQ(r.status, 200) << c.type << ": " << r.body;
  }

  const json next = pull(cursor);
  for (const auto& c : cases) {
    const json* got = nullptr;
    for (const auto& it : next["items"]) {
      if (it["item_type"] == c.type && it["item_id"] == c.id) got = &it;
    }
    if (got == nullptr) {
      ADD_FAILURE() << c.type << " missing from " << next.dump();
      continue;
    }
    for (const auto& [field, value] : c.want.items()) {
      EXPECT_EQ((*got)["payload"][field], value) << c.type << "." << field;
    }
  }
}

}  // namespace
}  // namespace velquin::sidecar
