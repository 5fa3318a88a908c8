// The team server under a crowd, on the real `velquin serve` over the run's
// PostgreSQL: many members pushing the same records at once, each in an
// order of its own, all get through on their first send; a row that another
// session holds stalls only the requests that write it, which are answered
// "Database busy" while it is still held; and the server's routes meet a
// passing conflict as its pushes do. What holds work back is a lock the test
// holds, never the machine's speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/testing/team_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::sidecar {
namespace {

using nlohmann::json;
using testing::kTeamOrg;
using testing::TeamServer;

json namedCollections(const std::vector<std::string>& ids, const std::string& name) {
  json items = json::array();
  for (const auto& id : ids) {
    items.push_back({{"item_type", "collection"},
                     {"item_id", id},
                     {"operation", "update"},
                     {"payload", {{"name", name}, {"organization_id", kTeamOrg}}}});
  }
  return json{{"items", items}};
}

// One request; a request the client gave up on (no answer within its
// minute) comes back with status 0 and the reason, so a thread that sent it
// reports it rather than ending the test program.
test::HttpResponse call(TeamServer& team, const std::string& method, const std::string& target,
                        const std::string& token, const std::string& body = "") {
  test::HeaderList headers = {{"Authorization", "Bearer " + token}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  try {
    return test::Request(team.port(), method, target, headers, body);
  } catch (const std::exception& e) {
    test::HttpResponse failed;
    failed.body = e.what();
    return failed;
  }
}

test::HttpResponse push(TeamServer& team, const std::string& key, const json& body) {
  return call(team, "POST", "/api/v1/sync/push", key, body.dump());
}

// The test's own session on the server's database, holding one collection's
// row until Release.
class Holder {
 public:
  Holder(const std::string& url, const std::string& id) : session_(url) {
    session_.Exec("BEGIN");
    session_.Exec("SELECT id FROM collections WHERE id = '" + id + "' FOR UPDATE");
  }
  void Release() { session_.Exec("COMMIT"); }

 private:
  test::PostgresSession session_;
};

bool busy(const test::HttpResponse& r) {
  return r.status == 503 && r.Header("Retry-After") == "5" &&
         r.body == R"({"error":"Database busy"})";
}

// Twelve members each push six times forty of the same sixty records, every
// push in an order of its own, all at once, as desktops do when a team
// reorders one shared folder. Every push is stored whole on its first send,
// and the change log (a trigger of the test's) holds each pushed record
// written once by each push and nothing else.
TEST(ServeCrowd, MembersCrowdingTheSameRecordsAllStoreTheirPushesOnTheFirstSend) {
  TeamServer team;
  constexpr int kMembers = 12, kPushes = 6, kRecords = 60, kPerPush = 40;
  std::vector<std::string> keys;
  for (int m = 0; m < kMembers; ++m) keys.push_back(team.add_member("m" + std::to_string(m)));
  std::vector<std::string> ids;
  for (int i = 0; i < kRecords; ++i) ids.push_back("shared-" + std::to_string(i));
  ASSERT_EQ(test::CallJSON(team.port(), "POST", "/api/v1/sync/push",
                           namedCollections(ids, "before").dump(),
                           {{"Authorization", "Bearer " + keys[0]}})
                .json()["processed"],
            kRecords);
  team.exec(
      "CREATE TABLE writes (id text, name text);"
      "CREATE FUNCTION log_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "INSERT INTO writes VALUES (NEW.id, NEW.name); RETURN NEW; END $$;"
      "CREATE TRIGGER log_write AFTER UPDATE ON collections FOR EACH ROW EXECUTE FUNCTION "
      "log_write();");

  struct Sent {
    std::string name;
    std::vector<std::string> ids;
    test::HttpResponse answer;
  };
  std::vector<std::vector<Sent>> sent(kMembers);
  std::latch start(kMembers);
  std::vector<std::thread> members;
  for (int m = 0; m < kMembers; ++m) {
    members.emplace_back([&, m] {
      std::mt19937 random(static_cast<unsigned>(m + 1));
      start.arrive_and_wait();
      for (int p = 0; p < kPushes; ++p) {
        std::vector<std::string> order = ids;
        std::shuffle(order.begin(), order.end(), random);
        order.resize(kPerPush);
        Sent s{"m" + std::to_string(m) + "-p" + std::to_string(p), order, {}};
        s.answer = push(team, keys[m], namedCollections(order, s.name));
        sent[m].push_back(std::move(s));
      }
    });
  }
  for (auto& t : members) t.join();

  size_t written = 0;
  for (const auto& member : sent) {
    for (const Sent& s : member) {
      SCOPED_TRACE(s.name);
      ASSERT_EQ(s.answer.status, 200) << s.answer.body;
      const json answer = json::parse(s.answer.body);
      EXPECT_EQ(answer["processed"], kPerPush);
      EXPECT_EQ(answer["skipped_items"], json::array());
      std::vector<std::string> want = s.ids;
      std::sort(want.begin(), want.end());
      std::string wantText;
      for (const auto& id : want) wantText += (wantText.empty() ? "" : ",") + id;
      EXPECT_EQ(team.exec("SELECT string_agg(id, ',' ORDER BY id COLLATE \"C\") FROM writes "
                          "WHERE name = '" +
                          s.name + "'"),
                wantText);
      written += want.size();
    }
  }
  EXPECT_EQ(team.exec("SELECT COUNT(*) FROM writes"), std::to_string(written));
  EXPECT_EQ(team.output().find("met a passing conflict"), std::string::npos) << team.output();
}

// A session of the test's holds one collection's row while thirty members
// push it. Another member's pull, push of another record and keyed status
// are answered at once; every push of the held row is answered "Database
// busy" with Retry-After while the row is still held, and has stored
// nothing; sent again once it goes, each is stored.
TEST(ServeCrowd, AHeldRowStallsOnlyThePushesThatWriteIt) {
  TeamServer team;
  constexpr int kPushers = 30;
  const std::string other = team.add_member("other");
  std::vector<std::string> keys;
  for (int i = 0; i < kPushers; ++i) keys.push_back(team.add_member("p" + std::to_string(i)));
  ASSERT_EQ(push(team, other, namedCollections({"held", "free"}, "before")).status, 200);
  Holder holder(team.database_url(), "held");

  std::vector<test::HttpResponse> answers(kPushers);
  std::atomic<int> answered{0};
  std::vector<std::thread> pushers;
  for (int i = 0; i < kPushers; ++i) {
    pushers.emplace_back([&, i] {
      answers[i] = push(team, keys[i], namedCollections({"held"}, "by p" + std::to_string(i)));
      ++answered;
    });
  }
  // Threads joined on every way out, after the row has gone.
  struct Join {
    std::vector<std::thread>& threads;
    Holder& holder;
    ~Join() {
      try {
        holder.Release();
      } catch (...) {
      }
      for (auto& t : threads) t.join();
    }
  } join{pushers, holder};
  ASSERT_TRUE(test::WaitUntil([&] { return team.row_lock_waiters() >= 1; }));

  struct Beside {
    const char* name;
    std::function<test::HttpResponse()> call;
  } beside[] = {
      {"a pull", [&] { return call(team, "GET", "/api/v1/sync/pull?since=0", other); }},
      {"a push of another record",
       [&] { return push(team, other, namedCollections({"free"}, "moved on")); }},
      {"a keyed status", [&] { return call(team, "GET", "/api/v1/sync/status", other); }},
  };
  for (const auto& b : beside) {
    SCOPED_TRACE(b.name);
    auto r = b.call();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(team.exec("SELECT name FROM collections WHERE id = 'free'"), "moved on");

  ASSERT_TRUE(test::WaitUntil([&] { return answered == kPushers; }, std::chrono::minutes(2)));
  for (int i = 0; i < kPushers; ++i) {
    EXPECT_TRUE(busy(answers[i])) << i << ": " << answers[i].status << " " << answers[i].body;
  }
  EXPECT_EQ(team.exec("SELECT name FROM collections WHERE id = 'held'"), "before");

  holder.Release();
  for (int i = 0; i < kPushers; ++i) {
    auto r = push(team, keys[i], namedCollections({"held"}, "by p" + std::to_string(i)));
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(team.exec("SELECT name FROM collections WHERE id = 'held'"),
            "by p" + std::to_string(kPushers - 1));
}

// What is answered once a push or a route has met a passing conflict on
// every try (a trigger of the test's raises a serialization failure for one
// record): "Database busy" with Retry-After, whatever else the push held, and
// nothing changed. A route's other database failures answer with the
// database's first line only; the rest of its report is in the server's log.
TEST(ServeCrowd, AConflictOnEveryTryIsAnsweredBusyAndChangesNothing) {
  TeamServer team;
  const std::string key = team.add_member("pusher");
  const std::string dev = TeamServer::token();
  ASSERT_EQ(push(team, dev, namedCollections({"busy", "ruled"}, "as it was")).status, 200);
  team.exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.id = 'busy' THEN RAISE EXCEPTION 'could not serialize' USING ERRCODE = '40001'; "
      "END IF; IF NEW.id = 'ruled' THEN RAISE EXCEPTION 'the rule says no' USING DETAIL = "
      "'private detail of ruled'; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON collections FOR EACH ROW EXECUTE "
      "FUNCTION refuse();");

  json withNul = namedCollections({std::string("nul\0id", 6), "fresh", "busy"}, "changed");
  auto pushed = push(team, key, withNul);
  EXPECT_TRUE(busy(pushed)) << pushed.status << " " << pushed.body;
  EXPECT_EQ(team.exec("SELECT COUNT(*) FROM collections WHERE id = 'fresh'"), "0");

  auto renamed = call(team, "PUT", "/api/v1/collections/busy", dev, R"({"name":"renamed"})");
  EXPECT_TRUE(busy(renamed)) << renamed.status << " " << renamed.body;
  EXPECT_EQ(team.exec("SELECT name FROM collections WHERE id = 'busy'"), "as it was");

  auto ruled = call(team, "PUT", "/api/v1/collections/ruled", dev, R"({"name":"renamed"})");
  EXPECT_EQ(ruled.status, 500) << ruled.body;
  EXPECT_NE(ruled.body.find("the rule says no"), std::string::npos) << ruled.body;
  for (const char* internal : {"DETAIL", "private detail", "CONTEXT", "PL/pgSQL"}) {
    EXPECT_EQ(ruled.body.find(internal), std::string::npos) << internal << " in " << ruled.body;
  }
  EXPECT_TRUE(test::WaitUntil([&] {
    return team.output().find("private detail of ruled") != std::string::npos;
  })) << team.output();
}

// A rename beside a row the test's session holds is answered "Database busy"
// while the row is still held; once it goes, the same rename is stored.
TEST(ServeCrowd, ARenameBesideAHeldRowIsAnsweredWhileItIsHeld) {
  TeamServer team;
  const std::string dev = TeamServer::token();
  ASSERT_EQ(push(team, dev, namedCollections({"held"}, "as it was")).status, 200);
  Holder holder(team.database_url(), "held");

  test::HttpResponse renamed;
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    renamed = call(team, "PUT", "/api/v1/collections/held", dev, R"({"name":"renamed"})");
    done = true;
  });
  const bool answeredWhileHeld = test::WaitUntil([&] { return done.load(); });
  holder.Release();
  renamer.join();
  ASSERT_TRUE(answeredWhileHeld) << "the rename waited for the row";
  EXPECT_TRUE(busy(renamed)) << renamed.status << " " << renamed.body;

  auto again = call(team, "PUT", "/api/v1/collections/held", dev, R"({"name":"renamed"})");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(team.exec("SELECT name FROM collections WHERE id = 'held'"), "renamed");
}

}  // namespace
}  // namespace velquin::sidecar
