// The team server under a crowd, on the real `velquin serve` over the run's
// PostgreSQL: many members pushing the same records at once, each in an
// order of its own, all get through on their first send; a row that another
// session holds stalls only the requests that write it, which are answered
// "Database busy" while it is still held; and the server's routes meet a
// passing conflict as its pushes do. Between callers it is fair: a push
// that names another organization's records holds none of them, one
// member's pushes take only that member's share of the places, and a push
// that has worked long still waits for a lock as long as any other. What
// holds work back is a lock the test holds, never the machine's speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/testing/team_server.hpp"
#include "internal/repository/sync_push_queue.hpp"
#include "internal/repository/sync_store.hpp"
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

// A lock of the test's own session that every write of a collection whose
// name is LIKE `names` waits for (a trigger of the test's), for as long as
// it is held: the server's lock wait does not end it. Opened at the latest
// when it goes, so that nothing it holds outlives the test.
class Gate {
 public:
  Gate(TeamServer& team, int lock, const std::string& names)
      : team_(team), lock_(std::to_string(lock)), session_(team.database_url()) {
    team.exec("CREATE FUNCTION gate_" + lock_ +
              "() RETURNS trigger LANGUAGE plpgsql SET lock_timeout = 0 AS $$ BEGIN PERFORM "
              "pg_advisory_xact_lock_shared(" +
              lock_ + "); RETURN NEW; END $$; CREATE TRIGGER gate_" + lock_ +
              " BEFORE INSERT OR UPDATE ON collections FOR EACH ROW WHEN (NEW.name LIKE '" + names +
              "') EXECUTE FUNCTION gate_" + lock_ + "();");
    session_.Exec("SELECT pg_advisory_lock(" + lock_ + ")");
  }
  ~Gate() {
    try {
      Open();
    } catch (...) {
    }
  }
  void Open() {
    if (open_) return;
    session_.Exec("SELECT pg_advisory_unlock(" + lock_ + ")");
    open_ = true;
  }
  // Sessions of the server waiting at the gate.
  int Waiting() { return team_.advisory_waiters(std::stoi(lock_)); }

 private:
  TeamServer& team_;
  const std::string lock_;
  test::PostgresSession session_;
  bool open_ = false;
};

// Requests on threads of their own, each answer kept; joined by Join or at
// the end of scope (declare it before what holds them, so that goes first).
class Calls {
 public:
  ~Calls() { Join(); }
  void Run(std::function<test::HttpResponse()> call) {
    auto slot = std::make_shared<Slot>();
    slots_.push_back(slot);
    threads_.emplace_back([slot, call = std::move(call)] {
      auto r = call();
      std::lock_guard lock(slot->mu);
      slot->answer = std::move(r);
    });
  }
  // The answers so far, in the order the calls were made (none: not yet).
  std::vector<std::optional<test::HttpResponse>> Answers() const {
    std::vector<std::optional<test::HttpResponse>> out;
    for (const auto& s : slots_) {
      std::lock_guard lock(s->mu);
      out.push_back(s->answer);
    }
    return out;
  }
  size_t Answered() const {
    size_t n = 0;
    for (const auto& a : Answers()) n += a.has_value();
    return n;
  }
  size_t Busy() const {
    size_t n = 0;
    for (const auto& a : Answers()) n += a && busy(*a);
    return n;
  }
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct Slot {
    std::mutex mu;
    std::optional<test::HttpResponse> answer;
  };
  std::vector<std::shared_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
};

// How many of `user`'s pushes the server's log says did not get their turn:
// turned away at once because that member's share of the line was taken
// (`atOnce`), or after waiting for it.
size_t turnedAway(TeamServer& team, const std::string& user, bool atOnce) {
  const std::string line = "by " + user + " did not get its turn (" +
                           (atOnce ? "the member's share of the pushes' line was taken"
                                   : "its turn did not come within its wait");
  return team.count_in_output(line);
}

// Of `sent` pushes by `user` that could not run, at most `share` were let
// wait at any one time: every other one was turned away at once, or took the
// place of one that had waited its whole wait.
void onlyTheShareWaited(TeamServer& team, const std::string& user, size_t sent, size_t share) {
  EXPECT_TRUE(test::WaitUntil([&] {
    return turnedAway(team, user, true) + turnedAway(team, user, false) >= sent - share;
  })) << team.output();
  EXPECT_LE(turnedAway(team, user, true), sent - share);
}

json collectionOf(const std::string& id, const std::string& name, const std::string& org) {
  return {{"item_type", "collection"},
          {"item_id", id},
          {"operation", "update"},
          {"payload", {{"name", name}, {"organization_id", org}}}};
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

// A member of another organization pushes ten of this organization's
// collections (under her own organization, or naming this one) and then one
// of her own, which a gate of the test's holds at work. While it works, a
// member's push of one of the ten and the owner's rename of another are
// answered at once, as if she had named nothing of theirs; her ten are
// refused and change nothing.
TEST(ServeCrowd, AStrangersPushHoldsNoneOfTheRecordsItNames) {
  TeamServer team;
  team.add_organization("org-two");
  const std::string member = team.add_member("ana");
  const std::string stranger = team.add_member("eve", "org-two");
  const std::string owner = TeamServer::token();
  std::vector<std::string> ours;
  for (int i = 0; i < 10; ++i) ours.push_back("ours-" + std::to_string(i));
  ASSERT_EQ(push(team, owner, namedCollections(ours, "ours")).status, 200);
  Calls calls;
  Gate gate(team, 7101, "at work%");

  json items = json::array();
  for (size_t i = 0; i < ours.size(); ++i) {
    items.push_back(collectionOf(ours[i], "taken", i % 2 == 0 ? "org-two" : kTeamOrg));
  }
  items.push_back(collectionOf("hers", "at work", "org-two"));
  calls.Run([&] { return push(team, stranger, json{{"items", items}}); });
  ASSERT_TRUE(test::WaitUntil([&] { return gate.Waiting() == 1; }));

  auto pushed = push(team, member, namedCollections({"ours-3"}, "moved by ana"));
  EXPECT_EQ(pushed.status, 200) << pushed.body;
  auto renamed = call(team, "PUT", "/api/v1/collections/ours-4", owner, R"({"name":"renamed"})");
  EXPECT_EQ(renamed.status / 100, 2) << renamed.status << " " << renamed.body;
  // Both while her push was still at work.
  EXPECT_EQ(gate.Waiting(), 1);
  EXPECT_EQ(calls.Answered(), 0u);

  gate.Open();
  calls.Join();
  const auto answer = calls.Answers()[0];
  ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
  const json counts = json::parse(answer->body);
  EXPECT_EQ(counts["processed"], 1);
  EXPECT_EQ(counts["skipped"], 10);
  EXPECT_EQ(team.exec("SELECT string_agg(id || '=' || name || '@' || organization_id, ',' ORDER "
                      "BY id) FROM collections WHERE id LIKE 'ours-%'"),
            "ours-0=ours@org-team,ours-1=ours@org-team,ours-2=ours@org-team,ours-3=moved by "
            "ana@org-team,ours-4=renamed@org-team,ours-5=ours@org-team,ours-6=ours@org-team,"
            "ours-7=ours@org-team,ours-8=ours@org-team,ours-9=ours@org-team");
  EXPECT_EQ(team.exec("SELECT organization_id FROM collections WHERE id = 'hers'"), "org-two");
}

// A signed-in caller names a record of an organization it is not in, whose
// row another session holds (as that organization's own push would): the
// item is refused at once, as one the caller may not write, without
// waiting for the row or taking it; the rest of the push is stored.
TEST(ServeCrowd, ARowOfAnotherOrganizationIsRefusedWithoutWaitingForIt) {
  TeamServer team;
  team.add_organization("org-two");
  const std::string eve = team.add_member("eve", "org-two");
  auto seeded = push(team, eve, json{{"items", {collectionOf("theirs", "as it was", "org-two")}}});
  ASSERT_EQ(json::parse(seeded.body)["processed"], 1) << seeded.body;
  Holder holder(team.database_url(), "theirs");

  auto pushed = push(team, TeamServer::token(),
                     json{{"items",
                           {collectionOf("theirs", "taken", kTeamOrg),
                            collectionOf("mine", "stored", kTeamOrg)}}});
  holder.Release();
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  const json answer = json::parse(pushed.body);
  EXPECT_EQ(answer["processed"], 1);
  ASSERT_EQ(answer["skipped_items"].size(), 1u) << pushed.body;
  EXPECT_EQ(answer["skipped_items"][0]["reason"], "the stored row belongs to another user");
  EXPECT_EQ(team.exec("SELECT name || '@' || organization_id FROM collections WHERE id = "
                      "'theirs'"),
            "as it was@org-two");
  EXPECT_EQ(team.exec("SELECT name FROM collections WHERE id = 'mine'"), "stored");
}

// One member (of another organization) has a push at work and sends more
// pushes of its record than the line has places. Two other members then
// push one shared record, the second while the first is still at work, so
// it waits its turn: both are stored on their first send. Of the flood,
// only the member's share waits; the rest is answered busy at once.
TEST(ServeCrowd, OneMembersFloodLeavesTheOthersTheirPlacesInLine) {
  TeamServer team;
  team.add_organization("org-two");
  const std::string flooder = team.add_member("flo", "org-two");
  const std::string ana = team.add_member("ana");
  const std::string ben = team.add_member("ben");
  ASSERT_EQ(push(team, ana, namedCollections({"shared"}, "before")).status, 200);
  Calls members;
  Calls flood;
  Gate atWork(team, 7102, "long%");
  Gate anaAtWork(team, 7103, "ana holds%");

  flood.Run([&] {
    return push(team, flooder, json{{"items", {collectionOf("flood", "long", "org-two")}}});
  });
  ASSERT_TRUE(test::WaitUntil([&] { return atWork.Waiting() == 1; }));
  const size_t more = repository::kPushesWaiting + 1;
  for (size_t i = 0; i < more; ++i) {
    flood.Run([&, i] {
      return push(team, flooder,
                  json{{"items", {collectionOf("flood", "again " + std::to_string(i), "")}}});
    });
  }
  // Some of the flood has been turned away: the line holds all it will.
  ASSERT_TRUE(test::WaitUntil([&] { return flood.Busy() >= 1; }));

  members.Run([&] { return push(team, ana, namedCollections({"shared"}, "ana holds it")); });
  ASSERT_TRUE(test::WaitUntil([&] { return anaAtWork.Waiting() == 1; }));
  members.Run([&] { return push(team, ben, namedCollections({"shared"}, "ben's")); });
  // Ben's push waits for Ana's, or was answered.
  ASSERT_TRUE(test::WaitUntil([&] {
    return members.Answered() > 0 ||
           team.output().find("by u-ben waits for its turn") != std::string::npos;
  }));
  anaAtWork.Open();
  members.Join();
  for (const auto& a : members.Answers()) {
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200) << a->body;
  }
  EXPECT_EQ(team.exec("SELECT name FROM collections WHERE id = 'shared'"), "ben's");

  // Her share of the line waited; everything else of hers was told at once.
  onlyTheShareWaited(team, "u-flo", more, repository::kMemberPushesWaiting);
  atWork.Open();
  flood.Join();
  const auto answers = flood.Answers();
  EXPECT_EQ(answers[0]->status, 200) << answers[0]->body;
  for (const auto& a : answers) EXPECT_TRUE(a->status == 200 || busy(*a)) << a->body;
}

// One member sends fifteen long pushes of records of its own, held at work
// by a gate of the test's. Its share runs; the pushes past its share of the
// line are answered busy at once; another member's push and pull are
// answered while the gate still holds them all.
TEST(ServeCrowd, OneMembersLongPushesTakeOnlyItsShareOfTheRunningPlaces) {
  TeamServer team;
  const std::string flooder = team.add_member("flo");
  const std::string other = team.add_member("ana");
  Calls calls;
  Gate gate(team, 7104, "long%");
  constexpr size_t kLong = repository::kPushConnections;
  constexpr size_t kShare = repository::kMemberPushesRunning + repository::kMemberPushesWaiting;

  for (size_t i = 0; i < kLong; ++i) {
    calls.Run([&, i] {
      return push(team, flooder, namedCollections({"long-" + std::to_string(i)}, "long"));
    });
  }
  // Every push is at the gate, answered, or (its share) waiting for a place.
  ASSERT_TRUE(test::WaitUntil([&] {
    return calls.Answered() + static_cast<size_t>(gate.Waiting()) >=
           kLong - kShare + repository::kMemberPushesRunning;
  }));

  auto pushed = push(team, other, namedCollections({"ana-own"}, "stored"));
  EXPECT_EQ(pushed.status, 200) << pushed.body;
  auto pulled = call(team, "GET", "/api/v1/sync/pull?since=0", other);
  EXPECT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_EQ(gate.Waiting(), static_cast<int>(repository::kMemberPushesRunning));
  onlyTheShareWaited(team, "u-flo", kLong - repository::kMemberPushesRunning,
                     repository::kMemberPushesWaiting);

  gate.Open();
  calls.Join();
  const auto answers = calls.Answers();
  size_t stored = 0;
  for (size_t i = 0; i < kLong; ++i) {
    ASSERT_TRUE(answers[i].has_value());
    const bool ok = answers[i]->status == 200;
    EXPECT_TRUE(ok || busy(*answers[i])) << answers[i]->body;
    EXPECT_EQ(
        team.exec("SELECT COUNT(*) FROM collections WHERE id = 'long-" + std::to_string(i) + "'"),
        ok ? "1" : "0");
    stored += ok;
  }
  EXPECT_GE(stored, repository::kMemberPushesRunning);
  EXPECT_LE(stored, kShare);
}

// A push that has been at work for longer than a busy push may wait in all
// (a gate of the test's holds it) then meets a row that the test's own
// session is inserting, and waits for it as any push would: once the
// session rolls back, the push is stored whole.
TEST(ServeCrowd, APushThatHasWorkedLongStillWaitsForALock) {
  TeamServer team;
  const std::string member = team.add_member("ana");
  Calls calls;
  Gate gate(team, 7105, "worked%");
  test::PostgresSession inserting(team.database_url());
  inserting.Exec("BEGIN");
  inserting.Exec(
      "INSERT INTO collections (id, user_id, organization_id, name) VALUES ('contested', "
      "'u-ana', 'org-team', 'not yet')");

  calls.Run([&] {
    return push(team, member,
                json{{"items",
                      {collectionOf("worker", "worked long", kTeamOrg),
                       collectionOf("contested", "stored", kTeamOrg)}}});
  });
  ASSERT_TRUE(test::WaitUntil([&] { return gate.Waiting() == 1; }));
  // The gate opens once the push's transaction, as the database sees it, has
  // been open past the bound of a busy push's waits, however long that
  // takes this machine.
  const auto worked = repository::kPushBusyBound + std::chrono::seconds(2);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return team.exec(
                   "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                   "current_database() AND wait_event = 'advisory' AND "
                   "clock_timestamp() - xact_start > interval '" +
                   std::to_string(worked.count()) + " seconds'") == "1";
      },
      test::kSafetyNet + worked));
  gate.Open();
  // It waits for the row (or, failing, is answered); the row goes only then.
  const bool waited =
      test::WaitUntil([&] { return team.row_lock_waiters() >= 1 || calls.Answered() > 0; });
  inserting.Exec("ROLLBACK");
  calls.Join();
  ASSERT_TRUE(waited);
  const auto answer = calls.Answers()[0];
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(json::parse(answer->body)["processed"], 2);
  EXPECT_EQ(team.exec("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM collections"),
            "contested=stored,worker=worked long");
}

}  // namespace
}  // namespace velquin::sidecar
