// The sync routes over real HTTP on the run's PostgreSQL: the unguarded
// binding, the push with its savepoints and access rules, the pull with its
// cursor and payload forms, and the push over a one-connection database.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "base/log.hpp"
#include "base/time.hpp"
#include "internal/api/sync/sync_test_fixture.hpp"
#include "internal/caller/caller.hpp"
#include "internal/repository/sync_store.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::sync {
namespace {

using testing::SyncServer;
using ojson = nlohmann::ordered_json;
using nlohmann::json;

// Parses without exceptions: a body that is not JSON gives a discarded value, which is no object,
// so the result is "" just as for an object without an error member. A case that expects ""
// therefore accepts both kinds of answer.
std::string errorOf(const test::HttpResponse& r) {
  auto body = json::parse(r.body, nullptr, false);
  return body.is_object() ? body.value("error", "") : "";
}

// The pulled items' "type:id" in answer order.
std::vector<std::string> itemKeys(const json& pulled) {
  std::vector<std::string> out;
  // On a const json, operator[] inserts nothing and must find its key, so the answer passed in has
  // to be a pull that succeeded.
  for (const auto& it : pulled["items"]) {
    out.push_back(it["item_type"].get<std::string>() + ":" + it["item_id"].get<std::string>());
  }
  return out;
}

// The result points into `pulled`, so the caller has to keep that answer in a variable for as long
// as it uses the pointer. A record the answer does not hold gives nullptr; of duplicates the first
// is returned.
const json* findItem(const json& pulled, const std::string& type, const std::string& id) {
  for (const auto& it : pulled["items"]) {
    if (it["item_type"] == type && it["item_id"] == id) return &it;
  }
  return nullptr;
}

// The routes are mounted twice in this test: under /open no caller is set, so push, pull and
// websocket have to refuse by themselves, while /api/v1 takes its caller from the X-Test-User
// header.
TEST(SyncRoutes, WithoutAUserOnlyStatusAnswers) {
  SyncServer s;
  // The status time is in whole seconds, so it is held between two readings of the same clock
  // instead of being compared with one.
  const int64_t before = base::Time::Now().Unix();
  auto status = s.call("GET", "/open/sync/status", "");
  ASSERT_EQ(status.status, 200) << status.body;
  auto st = json::parse(status.body);
  EXPECT_EQ(st["status"], "online");
  EXPECT_GE(st["time"].get<int64_t>(), before);
  EXPECT_LE(st["time"].get<int64_t>(), base::Time::Now().Unix());

  // A full set of handshake headers, so that the websocket case without a user is refused for its
  // lack of a caller and not for a malformed upgrade.
  const test::HeaderList upgrade = {{"Connection", "Upgrade"},
                                    {"Upgrade", "websocket"},
                                    {"Sec-WebSocket-Version", "13"},
                                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // An empty user sends no X-Test-User header, and an empty error stands for an answer that
  // errorOf finds no message in.
  struct Case {
    std::string method, path, user, body;
    test::HeaderList headers;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/open/sync/push", "", R"({"items":[]})", {}, 401, "Unauthorized"},
      {"GET", "/open/sync/pull?since=0", "", "", {}, 401, "Unauthorized"},
      {"GET", "/open/sync/ws", "", "", upgrade, 401, "Unauthorized"},
      // A caller who asks for no websocket gets the handshake's own refusal.
      {"GET", "/api/v1/sync/ws", "u-alice", "", {}, 400, ""},
      // The body is read before the caller.
      {"POST", "/open/sync/push", "", "not json", {}, 400, "Invalid request body"},
      {"POST", "/api/v1/sync/push", "u-alice", "", {}, 400, "Invalid request body"},
      {"POST", "/api/v1/sync/push", "u-alice", R"({"items":{}})", {}, 400, "Invalid request body"},
      {"POST", "/api/v1/sync/push", "u-alice", R"({"items":[7]})", {}, 400, "Invalid request body"},
      {"POST",
       "/api/v1/sync/push",
       "u-alice",
       R"({"items":[{"item_type":5}]})",
       {},
       400,
       "Invalid request body"},
  };
  for (const auto& c : cases) {
    test::HeaderList headers = c.headers;
    if (!c.user.empty()) headers.emplace_back("X-Test-User", c.user);
    auto r = test::Request(s.port(), c.method, c.path, headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.path << " " << r.body;
    // Sec-WebSocket-Accept is sent with a completed handshake, so its absence shows that no
    // connection was upgraded, whatever the status says.
    EXPECT_FALSE(r.HasHeader("Sec-WebSocket-Accept")) << c.path;
  }
  // The client's constructor throws when its upgrade is refused. The count after it shows that the
  // refused connection was not registered with the hub either.
  EXPECT_THROW(test::WebSocketClient(s.port(), "/open/sync/ws"), std::runtime_error);
  EXPECT_EQ(s.hub().ClientCount(), 0u);

  // parsePushRequest returns an empty request early for each of these: an object without items,
  // items that are null, and a body that is null. They are valid pushes of nothing, unlike the
  // empty body above, which is no JSON at all.
  for (const char* body : {"{}", R"({"items":null})", "null"}) {
    auto r = s.call("POST", "/api/v1/sync/push", "u-alice", body);
    EXPECT_EQ(r.status, 200) << body;
    // The route's answer also carries skipped_items. The comparison is with the three plain
    // members only, which is what counts reduces the answer to.
    EXPECT_EQ(s.counts(json::parse(r.body)),
              (json{{"success", true}, {"processed", 0}, {"skipped", 0}}));
  }
}

// One push by Alice is followed through three places: the stored rows, Bob's pull of them, and
// Alice's later pull of a change Bob made. Bob shares org-1 with her, so the records reach him
// although he owns none of them.
TEST(SyncRoutes, EveryItemTypeMovesBetweenMembersOfAnOrganization) {
  SyncServer s;
  // Alice signs in with her provider id; her rows carry her server id.
  auto pushed = s.push("fb-alice", json::parse(R"([
    {"item_type":"collection","item_id":"col-1","operation":"create","payload":
      {"name":"API","description":null,"is_folder":false,"sort_order":2,"version":3,"organization_id":"org-1"}},
    {"item_type":"request","item_id":"req-1","operation":"create","payload":
      {"collection_id":"col-1","name":"Get","method":"GET","url":"https://example.com/a",
       "headers":[{"key":"A","value":"1"}],"body_type":"json","body_content":"{}",
       "body_form_data":[{"key":"f","value":"1"}],"auth_type":"bearer","auth_config":{"token":"t"},
       "follow_redirects":true,"sort_order":1,"version":1,"organization_id":"org-1"}},
    {"item_type":"environment","item_id":"env-1","operation":"update","payload":
      {"name":"Prod","variables":[{"key":"host","value":"h","is_enabled":true}],"is_shared":true,
       "organization_id":"org-1"}},
    {"item_type":"project","item_id":"prj-1","operation":"create","payload":
      {"name":"Road","key":"RD","visibility":"","status":"","organization_id":"org-1"}},
    {"item_type":"task","item_id":"tsk-1","operation":"create","payload":
      {"project_id":"prj-1","organization_id":"org-1","title":"Ship","status":"","priority":"",
       "assignee_id":"u-bob","due_date":"2030-01-02T03:04:05.5Z","tags":"[\"a\"]"}},
    {"item_type":"task_comment","item_id":"cmt-1","operation":"create","payload":
      {"task_id":"tsk-1","content":"hi"}},
    {"item_type":"clipboard_item","item_id":"clip-1","operation":"create","payload":
      {"content_type":"text","content_text":"copied","title":7}},
    {"item_type":"shortcut","item_id":"sc-1","operation":"create","payload":{}},
    {"item_type":"user_preferences","item_id":"prefs","operation":"update","payload":{"theme":"dark"}}
  ])"));
  // Nine items went in and nine count as processed, the shortcut included, although the count of
  // the shortcuts table below stays 0. Processed therefore does not mean that a row exists.
  EXPECT_EQ(pushed, (json{{"success", true}, {"processed", 9}, {"skipped", 0}}));

  // What the push stored beyond the payloads: owner, defaults, the request's body columns.
  struct Stored {
    std::string sql, want;
  } stored[] = {
      {"SELECT user_id FROM collections WHERE id = 'col-1'", "u-alice"},
      {"SELECT timeout_ms || ' ' || headers || ' ' || body_content || ' ' || body_form_data || ' ' "
       "|| auth_type || ' ' || auth_config FROM requests WHERE id = 'req-1'",
       R"(30000 [{"key":"A","value":"1"}] {} [{"key":"f","value":"1"}] bearer {"token":"t"})"},
      {"SELECT visibility || ' ' || status FROM projects WHERE id = 'prj-1'", "workspace active"},
      {"SELECT status || ' ' || priority || ' ' || user_id FROM tasks WHERE id = 'tsk-1'",
       "todo medium u-alice"},
      {"SELECT content_type || '|' || content_text || '|' || title FROM clipboard_items WHERE id "
       "= 'clip-1'",
       "text|copied|"},
      {"SELECT count(*) FROM shortcuts", "0"},
  };
  // In SQL, || with a NULL operand gives NULL, so a default that was not filled in would spoil the
  // whole text instead of going unnoticed. The clipboard item's numeric title 7 is stored as an
  // empty string, hence the bar at the end of its text.
  for (const auto& c : stored) EXPECT_EQ(s.scalar(c.sql), c.want) << c.sql;

  const int64_t before = base::Time::Now().Unix();
  // Called directly and not through s.pull, because the check of the key order below needs the
  // body's text as it was sent.
  auto raw = s.call("GET", "/api/v1/sync/pull?since=0", "u-bob");
  ASSERT_EQ(raw.status, 200) << raw.body;
  // The body is parsed twice on purpose. ordered_json keeps the keys as they arrived, so their
  // order can be tested; plain json sorts them itself, which would make that test pass for any
  // answer, but it compares without regard to order.
  const auto ordered = ojson::parse(raw.body);
  const json pulled = json::parse(raw.body);
  // Parents come before what refers to them: the collection before its request, the project before
  // its task and the task before its comment. The clipboard item, the shortcut and the preferences
  // of Alice's push do not reach Bob.
  EXPECT_EQ(itemKeys(pulled),
            (std::vector<std::string>{"collection:col-1", "request:req-1", "project:prj-1",
                                      "task:tsk-1", "task_comment:cmt-1", "environment:env-1"}));
  EXPECT_LE(pulled["last_sync_timestamp"].get<int64_t>(), base::Time::Now().Unix());
  // With no push open, the database's clock held back by two seconds at most.
  EXPECT_GE(pulled["last_sync_timestamp"].get<int64_t>(), before - 2);
  for (const auto& it : ordered["items"]) {
    EXPECT_EQ(it["operation"], "upsert");
    std::vector<std::string> keys;
    for (const auto& [k, _] : it["payload"].items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << it.dump();
    // The id travels as the item's item_id only, so a payload that repeats it would be a change of
    // the wire form.
    EXPECT_FALSE(it["payload"].contains("id"));
    EXPECT_TRUE(
        it["payload"].contains(it["item_type"] == "task_comment" ? "created_at" : "updated_at"));
  }

  // Gives a copy of an item's payload without its time stamps, which differ from run to run. An
  // item that was not pulled gives a null json, so the comparison fails with a message instead of
  // following a null pointer.
  auto payload = [&](const std::string& type, const std::string& id) {
    const json* it = findItem(pulled, type, id);
    if (it == nullptr) return json();
    json p = (*it)["payload"];
    p.erase("updated_at");
    p.erase("created_at");
    return p;
  };
  // Fields the push left out, such as parent_id, come back as explicit nulls, so a client can tell
  // an empty field from one the server does not send.
  EXPECT_EQ(payload("collection", "col-1"), json::parse(R"({"description":null,"is_folder":false,
      "name":"API","organization_id":"org-1","parent_id":null,"sort_order":2,"version":3})"));
  // The structured fields come back in different forms. headers is a JSON list again, while
  // auth_config and body_form_data were pushed as an object and a list and return as strings
  // holding JSON text. timeout_ms was not pushed and shows its default, 30000.
  EXPECT_EQ(payload("request", "req-1"), json::parse(R"({"auth_config":"{\"token\":\"t\"}",
      "auth_type":"bearer","body_content":"{}","body_form_data":"[{\"key\":\"f\",\"value\":\"1\"}]",
      "body_type":"json","collection_id":"col-1","description":null,"follow_redirects":true,
      "headers":[{"key":"A","value":"1"}],"method":"GET","name":"Get","organization_id":"org-1",
      "post_request_script":null,"pre_request_script":null,"sort_order":1,"timeout_ms":30000,
      "url":"https://example.com/a","version":1})"));
  // The empty visibility and status that were pushed return as the defaults workspace and active,
  // and the sort_order that was left out returns as 0.
  EXPECT_EQ(payload("project", "prj-1"), json::parse(R"({"color":null,"columns":null,
      "description":null,"icon":null,"key":"RD","name":"Road","organization_id":"org-1",
      "sort_order":0,"status":"active","visibility":"workspace"})"));
  // The half second of the due date survives the round trip, and tags, pushed as a string of JSON
  // text, stays a string.
  EXPECT_EQ(payload("task", "tsk-1"), json::parse(R"({"assignee_id":"u-bob","attachments":null,
      "description":null,"due_date":"2030-01-02T03:04:05.5Z","organization_id":"org-1",
      "priority":"medium","project_id":"prj-1","request_id":null,"sort_order":0,"status":"todo",
      "tags":"[\"a\"]","title":"Ship"})"));
  // The comment's user_id is Alice's server id, though she pushed as fb-alice. Its payload has no
  // organization_id: Bob gets it through the task it belongs to.
  EXPECT_EQ(payload("task_comment", "cmt-1"),
            json::parse(R"({"content":"hi","task_id":"tsk-1","user_id":"u-alice"})"));
  EXPECT_EQ(payload("environment", "env-1"), json::parse(R"({"is_shared":true,"name":"Prod",
      "organization_id":"org-1","variables":[{"key":"host","value":"h","is_enabled":true}]})"));

  // Back the other way: Bob's change of Alice's task reaches her next pull.
  const std::string cursor = std::to_string(pulled["last_sync_timestamp"].get<int64_t>());
  EXPECT_EQ(s.push("u-bob", json::parse(R"([{"item_type":"task","item_id":"tsk-1",
      "operation":"update","payload":{"project_id":"prj-1","organization_id":"org-1",
      "title":"Ship it","status":"done"}}])")),
            (json{{"success", true}, {"processed", 1}, {"skipped", 0}}));
  auto later = s.pull("u-alice", cursor);
  const json* task = findItem(later, "task", "tsk-1");
  ASSERT_NE(task, nullptr) << later.dump();
  EXPECT_EQ((*task)["payload"]["title"], "Ship it");
  EXPECT_EQ((*task)["payload"]["status"], "done");
  // Bob's update changed the title and status but not the owner: a conflict update leaves user_id
  // as it was.
  EXPECT_EQ(s.scalar("SELECT user_id FROM tasks WHERE id = 'tsk-1'"), "u-alice");

  // Carol is active only elsewhere, so nothing of org-1 reaches her.
  EXPECT_EQ(s.pull("u-carol")["items"], json::array());
}

// Each bad item is pushed between two good ones. The one before it shows that the refusal does not
// undo earlier work, and the one after it that the transaction can still be used, since in
// PostgreSQL a failed statement blocks all later ones until a rollback to a savepoint.
TEST(SyncRoutes, ABadItemIsRolledBackAndTheBatchGoesOn) {
  SyncServer s;
  // What the log says (the database's own report for its refusals) and
  // what the answer's reason says, in plain words.
  struct Case {
    // `logged` is searched for as a part of a log line, while `reason` has to match the answer's
    // text exactly. Both are kept, because the log holds the database's own words and the answer
    // does not show them to the client.
    std::string name;
    json bad;
    std::string logged;
    std::string reason;
  } cases[] = {
      {"broken foreign key",
       {{"item_type", "request"},
        {"item_id", "bad"},
        {"payload",
         {{"collection_id", "missing"}, {"name", "x"}, {"method", "GET"}, {"url", "/"}}}},
       "violates foreign key constraint",
       "a record it refers to is not on the server"},
      {"value the column refuses",
       {{"item_type", "task"},
        {"item_id", "bad"},
        {"payload", {{"project_id", "missing"}, {"title", "t"}, {"due_date", "not a date"}}}},
       "invalid input syntax",
       "a date or time does not read as one"},
      {"integer too large for the column",
       {{"item_type", "collection"},
        {"item_id", "bad"},
        {"payload", {{"name", "x"}, {"sort_order", 10000000000LL}}}},
       "out of range",
       "a number is beyond the range the server stores"},
      {"payload not an object",
       {{"item_type", "collection"}, {"item_id", "bad"}, {"payload", "not json"}},
       "invalid collection payload: payload is a string, not an object",
       "the payload is not a collection: payload is a string, not an object"},
      {"field of the wrong kind",
       {{"item_type", "project"}, {"item_id", "bad"}, {"payload", {{"name", 5}}}},
       "invalid project payload: name: expected a string, got a number",
       "the payload is not a project: name: expected a string, got a number"},
      {"missing payload",
       {{"item_type", "task_comment"}, {"item_id", "bad"}},
       "invalid task_comment payload: no payload",
       "the payload is not a task comment: no payload"},
      {"clipboard payload a list",
       {{"item_type", "clipboard_item"}, {"item_id", "bad"}, {"payload", json::array()}},
       "invalid clipboard payload",
       "the payload is not a clipboard item: payload is an array, not an object"},
      {"organization without membership",
       {{"item_type", "project"},
        {"item_id", "bad"},
        {"payload", {{"name", "p"}, {"organization_id", "org-3"}}}},
       "user u-alice is not an active member of organization org-3",
       "not an active member of organization org-3"},
      {"type in the wrong case",
       {{"item_type", "Task"}, {"item_id", "bad"}, {"payload", json::object()}},
       "[sync] Unknown item type skipped: Task",
       "unknown item type"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets ids of its own, a-0 and b-0, then a-1 and b-1: n is raised only after both
    // have been built. The count of 2 below can therefore not be met by rows of an earlier case.
    const std::string a = "a-" + std::to_string(n), b = "b-" + std::to_string(n++);
    auto good = [](const std::string& id) {
      return json{{"item_type", "collection"},
                  {"item_id", id},
                  {"operation", "create"},
                  {"payload", {{"name", id}}}};
    };
    // A fresh capture for each case, started before the push, so a line from an earlier case
    // cannot satisfy the search below.
    base::log::Capture log;
    EXPECT_EQ(s.push("u-alice", json::array({good(a), c.bad, good(b)})),
              (json{{"success", true}, {"processed", 2}, {"skipped", 1}}));
    // The answer names the item it did not store.
    ASSERT_EQ(s.lastSkipped().size(), 1u);
    // The index counts from 0 within the pushed list, so the item in the middle is 1.
    EXPECT_EQ(s.lastSkipped()[0]["index"], 1);
    EXPECT_EQ(s.lastSkipped()[0]["item_id"], "bad");
    // The type is echoed as it was sent, wrong case included: a pushed Task is reported as Task,
    // so that the sender can match it to its own record.
    EXPECT_EQ(s.lastSkipped()[0]["item_type"], c.bad["item_type"]);
    EXPECT_EQ(s.lastSkipped()[0]["reason"], c.reason);
    EXPECT_EQ(s.scalar("SELECT count(*) FROM collections WHERE id IN ($1, $2)", {a, b}), "2");
    // Every bad item uses the id bad, whatever its type, so one sweep over these tables shows that
    // none was stored, not even under another type.
    for (const char* table :
         {"collections", "requests", "tasks", "projects", "task_comments", "clipboard_items"}) {
      EXPECT_EQ(s.scalar(std::string("SELECT count(*) FROM ") + table + " WHERE id = 'bad'"), "0")
          << table;
    }
    const auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(c.logged) != std::string::npos;
    })) << c.logged;
  }
}

// Carol knows the ids of rows she has no access to and tries to overwrite them, delete them and
// hang new records below them. Alice's rows all hold the text kept and Carol's attempts the text
// taken, so one look at a row tells who wrote it last.
TEST(SyncRoutes, AccessRulesRefuseWhatTheCallerCannotReach) {
  SyncServer s;
  // Alice's rows in org-1 and of her own; Carol's own parents in org-3.
  s.push("u-alice", json::parse(R"([
    {"item_type":"collection","item_id":"c-org","payload":{"name":"kept","organization_id":"org-1"}},
    {"item_type":"collection","item_id":"c-own","payload":{"name":"kept"}},
    {"item_type":"request","item_id":"r-org","payload":{"collection_id":"c-org","name":"kept",
      "method":"GET","url":"/","organization_id":"org-1"}},
    {"item_type":"environment","item_id":"e-org","payload":{"name":"kept","organization_id":"org-1"}},
    {"item_type":"project","item_id":"p-org","payload":{"name":"kept","organization_id":"org-1"}},
    {"item_type":"task","item_id":"t-org","payload":{"project_id":"p-org","title":"kept",
      "organization_id":"org-1"}},
    {"item_type":"task_comment","item_id":"k-org","payload":{"task_id":"t-org","content":"kept"}},
    {"item_type":"clipboard_item","item_id":"clip-a","payload":{"content_text":"kept"}}
  ])"));
  // Carol needs parents that she may use. Her request, task and comment then name a parent she can
  // reach, and what refuses them is the existing row with the same id and not the parent.
  s.push("u-carol", json::parse(R"([
    {"item_type":"collection","item_id":"c-carol","payload":{"name":"mine","organization_id":"org-3"}},
    {"item_type":"project","item_id":"p-carol","payload":{"name":"mine","organization_id":"org-3"}},
    {"item_type":"task","item_id":"t-carol","payload":{"project_id":"p-carol","title":"mine",
      "organization_id":"org-3"}}
  ])"));

  // Conflict updates that the rule refuses change nothing and count as
  // skipped; deletes of rows the caller cannot reach change nothing.
  auto refused = s.push("u-carol", json::parse(R"([
    {"item_type":"collection","item_id":"c-org","payload":{"name":"taken"}},
    {"item_type":"collection","item_id":"c-own","payload":{"name":"taken"}},
    {"item_type":"request","item_id":"r-org","payload":{"collection_id":"c-carol","name":"taken",
      "method":"GET","url":"/"}},
    {"item_type":"environment","item_id":"e-org","payload":{"name":"taken"}},
    {"item_type":"project","item_id":"p-org","payload":{"name":"taken","organization_id":"org-3"}},
    {"item_type":"task","item_id":"t-org","payload":{"project_id":"p-carol","title":"taken"}},
    {"item_type":"task_comment","item_id":"k-org","payload":{"task_id":"t-carol","content":"taken"}},
    {"item_type":"clipboard_item","item_id":"clip-a","payload":{"content_text":"taken"}},
    {"item_type":"collection","item_id":"c-own","operation":"delete"},
    {"item_type":"project","item_id":"p-org","operation":"delete"},
    {"item_type":"task","item_id":"t-org","operation":"delete"},
    {"item_type":"task_comment","item_id":"k-org","operation":"delete"},
    {"item_type":"clipboard_item","item_id":"clip-a","operation":"delete"},
    {"item_type":"request","item_id":"no-such-row","operation":"delete"},
    {"item_type":"request","item_id":"r-new","payload":{"collection_id":"c-org","name":"x",
      "method":"GET","url":"/"}},
    {"item_type":"task","item_id":"t-new","payload":{"project_id":"p-org","title":"x"}},
    {"item_type":"task_comment","item_id":"k-new","payload":{"task_id":"t-org","content":"x"}},
    {"item_type":"collection","item_id":"c-new","payload":{"name":"x","parent_id":"c-org"}}
  ])"));
  // The last four name parents that exist but are not Carol's to reach.
  EXPECT_EQ(refused, (json{{"success", true}, {"processed", 6}, {"skipped", 12}}));

  struct Row {
    std::string table, id, column, want;
  } rows[] = {
      {"collections", "c-org", "name", "kept"},
      {"collections", "c-own", "name", "kept"},
      {"requests", "r-org", "name", "kept"},
      {"requests", "r-org", "collection_id", "c-org"},
      {"environments", "e-org", "name", "kept"},
      {"projects", "p-org", "name", "kept"},
      {"projects", "p-org", "organization_id", "org-1"},
      {"tasks", "t-org", "title", "kept"},
      {"tasks", "t-org", "project_id", "p-org"},
      {"task_comments", "k-org", "content", "kept"},
      {"clipboard_items", "clip-a", "content_text", "kept"},
      {"requests", "r-new", "name", "<none>"},
      {"tasks", "t-new", "title", "<none>"},
      {"task_comments", "k-new", "content", "<none>"},
      {"collections", "c-new", "name", "<none>"},
  };
  for (const auto& r : rows) {
    // Table and column names cannot be bound as parameters, so they are joined into the text from
    // the table above; the id is bound as $1.
    EXPECT_EQ(s.scalar("SELECT " + r.column + " FROM " + r.table + " WHERE id = $1", {r.id}),
              r.want)
        << r.table << " " << r.id;
  }

  // A member of the organization reaches the same rows.
  EXPECT_EQ(s.push("u-bob", json::parse(R"([
    {"item_type":"collection","item_id":"c-org","payload":{"name":"by bob","organization_id":"org-1"}},
    {"item_type":"task_comment","item_id":"k-bob","payload":{"task_id":"t-org","content":"ok"}}
  ])")),
            (json{{"success", true}, {"processed", 2}, {"skipped", 0}}));
  // Bob's update is accepted because he is a member of org-1, yet the row keeps Alice as its
  // owner.
  EXPECT_EQ(s.scalar("SELECT name || ' ' || user_id FROM collections WHERE id = 'c-org'"),
            "by bob u-alice");
  // A new record, on the other hand, belongs to the member who pushed it, even under a task that
  // Alice owns.
  EXPECT_EQ(s.scalar("SELECT user_id FROM task_comments WHERE id = 'k-bob'"), "u-bob");
}

// A task is its project's organization's, which pulls select it by: one
// named without an organization takes the project's, moves included, and
// one naming another is refused. A collection under another's names the
// parent's organization or none.
TEST(SyncRoutes, ARecordKeepsToItsParentsOrganization) {
  SyncServer s;
  // Bob is in org-1 and org-3; Alice only in org-1, Carol only in org-3.
  s.push("u-bob", json::parse(R"([
    {"item_type":"project","item_id":"p-1","payload":{"name":"one","organization_id":"org-1"}},
    {"item_type":"project","item_id":"p-3","payload":{"name":"three","organization_id":"org-3"}},
    {"item_type":"project","item_id":"p-own","payload":{"name":"own"}},
    {"item_type":"collection","item_id":"c-1","payload":{"name":"one","organization_id":"org-1"}}
  ])"));
  // Without a value the organization_id key is left out altogether, while an empty string is sent
  // as such. The steps use both forms to show that they mean the same.
  auto task = [](const std::string& id, const std::string& project,
                 std::optional<std::string> org) {
    json payload = {{"project_id", project}, {"title", "t"}};
    if (org) payload["organization_id"] = *org;
    return json{{"item_type", "task"}, {"item_id", id}, {"payload", payload}};
  };
  // Each collection made here sits under c-1, which is in org-1, so the organization it names
  // decides alone whether it is accepted.
  auto collection = [](const std::string& id, std::optional<std::string> org) {
    json payload = {{"name", "c"}, {"parent_id", "c-1"}};
    if (org) payload["organization_id"] = *org;
    return json{{"item_type", "collection"}, {"item_id", id}, {"payload", payload}};
  };
  // The steps run in order and build on one another. Task t-1 starts in org-1 through p-1, moves
  // to org-3 with p-3, stays there when the move back names org-3, and ends with no organization
  // in p-own. Reordering them changes what the later ones should find.
  struct Step {
    const char* name;
    json item;
    bool applied;
    std::string table, id, want;  // the row's organization afterwards
  } steps[] = {
      {"a task without one takes its project's", task("t-1", "p-1", std::nullopt), true, "tasks",
       "t-1", "org-1"},
      {"an empty one is none", task("t-e", "p-1", ""), true, "tasks", "t-e", "org-1"},
      {"the project's own is kept", task("t-same", "p-1", "org-1"), true, "tasks", "t-same",
       "org-1"},
      {"another organization than the project's", task("t-x", "p-1", "org-3"), false, "tasks",
       "t-x", "<none>"},
      {"an organization for a project without one", task("t-y", "p-own", "org-1"), false, "tasks",
       "t-y", "<none>"},
      {"moved into another organization's project", task("t-1", "p-3", std::nullopt), true, "tasks",
       "t-1", "org-3"},
      {"moved, naming the old organization", task("t-1", "p-1", "org-3"), false, "tasks", "t-1",
       "org-3"},
      {"moved out into a project without one", task("t-1", "p-own", std::nullopt), true, "tasks",
       "t-1", "<null>"},
      {"a collection in its parent's organization", collection("c-in", "org-1"), true,
       "collections", "c-in", "org-1"},
      {"a collection of none under an organization's", collection("c-none", std::nullopt), true,
       "collections", "c-none", "<null>"},
      {"a collection of another organization", collection("c-x", "org-3"), false, "collections",
       "c-x", "<none>"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    // A push holds one item here, so applied reads as 1 processed and 0 skipped, and refused as
    // the reverse.
    EXPECT_EQ(s.push("u-bob", json::array({st.item})), (json{{"success", true},
                                                             {"processed", st.applied ? 1 : 0},
                                                             {"skipped", st.applied ? 0 : 1}}));
    EXPECT_EQ(s.scalar("SELECT organization_id FROM " + st.table + " WHERE id = $1", {st.id}),
              st.want);
  }
  // The organization alone would not show which project the task ended in, so the column that was
  // moved is checked as well.
  EXPECT_EQ(s.scalar("SELECT project_id FROM tasks WHERE id = 't-1'"), "p-own");

  // Each member pulls the tasks of the organizations' projects, and only those.
  auto tasks = [&](const std::string& user) {
    std::vector<std::string> out;
    for (const auto& key : itemKeys(s.pull(user))) {
      // The colon matters: without it the prefix would match task_comment keys too.
      if (key.starts_with("task:")) out.push_back(key);
    }
    // Sorted because the question here is which tasks a member gets, not in what order they come.
    std::sort(out.begin(), out.end());
    return out;
  };
  // Alice gets the two tasks left in org-1. Task t-1 was in org-1 and later in org-3, but ended in
  // Bob's own project, so neither Alice nor Carol sees it any more.
  EXPECT_EQ(tasks("u-alice"), (std::vector<std::string>{"task:t-e", "task:t-same"}));
  EXPECT_TRUE(tasks("u-carol").empty());
}

TEST(SyncRoutes, WithoutOrganizationsEveryoneKeepsTheirOwnRows) {
  // This server's database has no organization tables, so hasOrganizationSupport answers false and
  // ownership is the only ground for access.
  SyncServer s({.organizations = false});
  EXPECT_EQ(
      s.push("u-alice", json::parse(R"([
    {"item_type":"collection","item_id":"col-o","payload":{"name":"Own","organization_id":""}},
    {"item_type":"collection","item_id":"col-x","payload":{"name":"x","organization_id":"org-1"}},
    {"item_type":"request","item_id":"req-o","payload":{"collection_id":"col-o","name":"R",
      "method":"POST","url":"/","body_content":"b","body_form_data":[{"k":"v"}],
      "auth_type":"bearer","auth_config":{"token":"t"},"timeout_ms":100}},
    {"item_type":"environment","item_id":"env-o","payload":{"name":"E","is_active":true,
      "version":2,"variables":[{"key":"a","value":"1","is_secret":true,"description":"d",
      "is_enabled":true},{"key":"b","value":"2"}]}}
  ])")),
      (json{{"success", true}, {"processed", 3}, {"skipped", 1}}));  // col-x: no member test passes

  // Folds the environment's variables into one string, ordered by key so that the result does not
  // depend on the order in which the rows are stored. A variable reads as key=value, is_secret,
  // description, is_enabled.
  auto variables = [&] {
    return s.scalar(
        "SELECT string_agg(key || '=' || value || ' ' || is_secret || ' ' || description || ' ' "
        "|| is_enabled, ';' ORDER BY key) FROM environment_variables WHERE environment_id = "
        "'env-o'");
  };
  // Variable b was pushed with a key and a value only. It is stored as neither secret nor enabled
  // and with an empty description, which is why two spaces stand between its two flags.
  EXPECT_EQ(variables(), "a=1 true d true;b=2 false  false");
  struct Step {
    // The steps share one environment: `want` is the state after the step, so an ignored or
    // refused list repeats the state before it. An accepted list replaces the old one whole, as a
    // and b give way to c.
    std::string user, variables, want;
  } steps[] = {
      {"u-alice", "[]", "a=1 true d true;b=2 false  false"},  // too short to be a list: kept
      {"u-alice", R"({"key":"c"})", "a=1 true d true;b=2 false  false"},  // not a list: kept
      {"u-alice", R"([{"key":"c","value":"3"}])", "c=3 false  false"},
      {"u-bob", R"([{"key":"evil","value":"x"}])", "c=3 false  false"},  // not his row
  };
  for (const auto& st : steps) {
    const json item = {{"item_type", "environment"},
                       {"item_id", "env-o"},
                       {"payload", {{"name", "E"}, {"variables", json::parse(st.variables)}}}};
    // Alice's push counts as processed even when its variables are ignored, because the
    // environment itself was updated. Bob's is skipped with all it carries, so his variable must
    // not be written under Alice's environment either.
    EXPECT_EQ(s.push(st.user, json::array({item}))["processed"], st.user == "u-alice" ? 1 : 0)
        << st.variables;
    EXPECT_EQ(variables(), st.want) << st.user << " " << st.variables;
  }
  EXPECT_EQ(s.push("u-bob", json::parse(R"([
    {"item_type":"collection","item_id":"col-b","payload":{"name":"Bob's"}},
    {"item_type":"request","item_id":"req-o","payload":{"collection_id":"col-b","name":"taken",
      "method":"GET","url":"/"}}])"))["processed"],
            1);  // the request is Alice's: skipped
  // Bob named a collection of his own as the parent, so only the ownership of the request could
  // stop him. Its name and owner are both unchanged.
  EXPECT_EQ(s.scalar("SELECT name || ' ' || user_id FROM requests WHERE id = 'req-o'"),
            "R u-alice");

  auto pulled = s.pull("u-alice");
  // The environment was stored, as the steps above show, but a pull without organization support
  // brings only the collection and the request here.
  EXPECT_EQ(itemKeys(pulled), (std::vector<std::string>{"collection:col-o", "request:req-o"}));
  json req = (*findItem(pulled, "request", "req-o"))["payload"];
  req.erase("updated_at");
  // Fields that were not pushed come back in different ways: headers as an empty list,
  // follow_redirects as false, sort_order and version as 0, and the scripts and description as
  // null. The timeout of 100 that was pushed is not replaced by the default.
  EXPECT_EQ(req, json::parse(R"({"auth_config":"{\"token\":\"t\"}","auth_type":"bearer",
      "body_content":"b","body_form_data":"[{\"k\":\"v\"}]","body_type":null,
      "collection_id":"col-o","description":null,"follow_redirects":false,"headers":[],
      "method":"POST","name":"R","post_request_script":null,"pre_request_script":null,
      "sort_order":0,"timeout_ms":100,"url":"/","version":0})"));
  // The key is left out altogether in this form, not sent as null, although the push did carry an
  // empty organization_id.
  EXPECT_FALSE((*findItem(pulled, "collection", "col-o"))["payload"].contains("organization_id"));
  EXPECT_EQ(itemKeys(s.pull("u-bob")), std::vector<std::string>{"collection:col-b"});
}

// A read the sync routes cannot make is an error, never "nothing there": a
// pull without the records it failed to read would move the caller's cursor
// past them for good, and a push under a guessed user would file its rows
// where no pull of that user finds them.
TEST(SyncRoutes, AReadThatFailsFailsTheRoute) {
  SyncServer s;
  s.push("u-alice", json::parse(R"([
    {"item_type":"collection","item_id":"c-org","payload":{"name":"C","organization_id":"org-1"}},
    {"item_type":"environment","item_id":"e-org","payload":{"name":"E","is_shared":true,
      "organization_id":"org-1"}}])"));
  // Taken while everything is readable: it shows that the records are there to be missed, so an
  // error below comes from the broken table and not from an empty account.
  ASSERT_EQ(itemKeys(s.pull("fb-alice")),
            (std::vector<std::string>{"collection:c-org", "environment:e-org"}));

  const json pushed =
      json::parse(R"([{"item_type":"collection","item_id":"c-new","payload":{"name":"N"}}])");
  // A renamed column makes each statement that names it fail while the connection stays usable,
  // which gives a real read error on demand. `mends` is the exact reverse of `breaks`, so the
  // cases can follow each other on one database.
  struct Case {
    const char* name;
    const char* breaks;  // and the statement that mends it
    const char* mends;
    const char* method;
    const char* path;
    const char* error;
    const char* logged;
  } cases[] = {
      {"users unreadable, pull", "ALTER TABLE users RENAME COLUMN firebase_uid TO provider_uid",
       "ALTER TABLE users RENAME COLUMN provider_uid TO firebase_uid", "GET",
       "/api/v1/sync/pull?since=0", "Failed to resolve user", "[sync] pull: resolve user: "},
      {"users unreadable, push", "ALTER TABLE users RENAME COLUMN firebase_uid TO provider_uid",
       "ALTER TABLE users RENAME COLUMN provider_uid TO firebase_uid", "POST", "/api/v1/sync/push",
       "Failed to resolve user", "[sync] push: resolve user: "},
      {"memberships unreadable", "ALTER TABLE organization_members RENAME COLUMN status TO state",
       "ALTER TABLE organization_members RENAME COLUMN state TO status", "GET",
       "/api/v1/sync/pull?since=0", "Failed to pull organizations",
       "[sync] pull organizations error: read organization memberships: "},
      {"shared environments unreadable",
       "ALTER TABLE environments RENAME COLUMN is_shared TO shared",
       "ALTER TABLE environments RENAME COLUMN shared TO is_shared", "GET",
       "/api/v1/sync/pull?since=0", "Failed to pull environments",
       "[sync] pull environments error: "},
      {"task comments unreadable", "ALTER TABLE task_comments RENAME COLUMN content TO body",
       "ALTER TABLE task_comments RENAME COLUMN body TO content", "GET",
       "/api/v1/sync/pull?since=0", "Failed to pull task comments",
       "[sync] pull task_comments error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.exec(c.breaks);
    // Started after the column is renamed, so the captured lines are those of the call under test
    // and not of its preparation.
    base::log::Capture log;
    // Signed in by provider id, so the route has to look the user up before anything else. The
    // push case sends the new collection; the others send no body.
    auto r = s.call(c.method, c.path, "fb-alice",
                    std::string(c.method) == "POST" ? json{{"items", pushed}}.dump() : "");
    // Mended before the checks, so the schema is whole again for the next case whatever they find.
    s.exec(c.mends);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(errorOf(r), c.error);
    const auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      // Only the start of the line is compared: it names the route and the step that failed, and
      // the rest is the database's own text.
      return l.starts_with(c.logged);
    })) << c.logged;
  }
  // The push whose user could not be resolved must not have filed its collection under any user,
  // so the count is taken over all of them.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM collections WHERE id = 'c-new'"), "0");
  // Mended, the same calls answer in full.
  EXPECT_EQ(itemKeys(s.pull("fb-alice")),
            (std::vector<std::string>{"collection:c-org", "environment:e-org"}));
}

TEST(SyncRoutes, TheCursorAndThePayloadForms) {
  // Tests the parser by itself, without a server. The pairs around 2^63 matter most:
  // 9223372036854775807 is kept and one more gives 0, while the negative side reaches one further,
  // to -9223372036854775808. The text "- 5" gives 0 because a space after the sign ends the number
  // before its first digit.
  struct Case {
    std::string text;
    int64_t want;
  } parse[] = {
      {"", 0},
      {"0", 0},
      {"42", 42},
      {"  42", 42},
      {"\t\n7", 7},
      {"+7", 7},
      {"-7", -7},
      {"00012", 12},
      {"12abc", 12},
      {"1.9", 1},
      {"abc", 0},
      {"-", 0},
      {"- 5", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : parse) EXPECT_EQ(parseSince(c.text), c.want) << "'" << c.text << "'";

  // Dave is in no organization: his own rows in the forms without organization_id.
  SyncServer s;
  // Written straight into the table, because a push could neither choose updated_at nor leave
  // these columns NULL. The ids carry the second of the stamp; c-1001 is a quarter second past its
  // own, which the cursors below rely on.
  s.exec(
      "INSERT INTO collections (id, user_id, name, is_folder, sort_order, version, updated_at) "
      "VALUES ('c-1000', 'u-dave', 'At 1000', NULL, NULL, NULL, to_timestamp(1000)), "
      "('c-1001', 'u-dave', 'Later', TRUE, 4, 2, to_timestamp(1001.25))");
  // The headers are text that is no JSON and auth_config is text that is, so the pull has to deal
  // with both in one row.
  s.exec(
      "INSERT INTO requests (id, collection_id, user_id, name, method, url, headers, "
      "auth_config, updated_at) VALUES ('r-1002', 'c-1000', 'u-dave', 'R', 'GET', '/', "
      "'not json', '{\"k\":1}', to_timestamp(1002))");
  // Dave owns a project and a task as well, yet the lists below leave them out: in this form a
  // pull brings collections and requests only.
  s.push("u-dave",
         json::parse(R"([{"item_type":"project","item_id":"p-dave","payload":{"name":"x"}},
      {"item_type":"task","item_id":"t-dave","payload":{"project_id":"p-dave","title":"x"}}])"));

  // What a pull from the beginning returns, in its order: the collections by time, then the
  // request.
  const std::vector<std::string> all = {"collection:c-1000", "collection:c-1001", "request:r-1002"};
  // Each cursor is compared with the exact stored time. The route clamps extreme values to the
  // range PostgreSQL can represent, so the smallest 64-bit number becomes -210866803200 and still
  // means everything, and the largest matches nothing instead of failing the query.
  struct Since {
    std::string since;
    std::vector<std::string> want;
  } cursors[] = {
      {"0", all},
      {"", all},
      {"abc", all},
      {"-5", all},
      {"-9223372036854775808", all},
      {"999", all},
      {"1000", {"collection:c-1001", "request:r-1002"}},  // strictly later
      {"1000abc", {"collection:c-1001", "request:r-1002"}},
      {"1001", {"collection:c-1001", "request:r-1002"}},  // 1001.25 is later than 1001
      {"1002", {}},
      {"9223372036854775807", {}},
  };
  for (const auto& c : cursors) {
    auto pulled = s.pull("u-dave", c.since);
    EXPECT_EQ(itemKeys(pulled), c.want) << "since=" << c.since;
    // With nothing to send, items must still be an empty list. A null or an absent key would break
    // a client that loops over it.
    EXPECT_TRUE(pulled["items"].is_array()) << c.since;
  }
  // A request without the since parameter takes the route's fallback "0" and so returns all
  // records, like the empty and the unreadable cursors above.
  auto r = s.call("GET", "/api/v1/sync/pull", "u-dave");
  ASSERT_EQ(r.status, 200) << r.body;
  const json pulled = json::parse(r.body);
  EXPECT_EQ(itemKeys(pulled), all);

  // NULL in a plain column reads as its zero value; bad stored JSON as null.
  EXPECT_EQ((*findItem(pulled, "collection", "c-1000"))["payload"],
            json::parse(R"({"description":null,"is_folder":false,"name":"At 1000",
                "parent_id":null,"sort_order":0,"updated_at":1000,"version":0})"));
  // The stored 1001.25 is sent as the whole second 1001. This is why a pull since 1001 brings the
  // row again: repeating a record is harmless, missing one is not.
  EXPECT_EQ((*findItem(pulled, "collection", "c-1001"))["payload"]["updated_at"], 1001);
  // A reference into `pulled`, which stays alive and unchanged to the end of the test.
  const json& req = (*findItem(pulled, "request", "r-1002"))["payload"];
  EXPECT_TRUE(req["headers"].is_null());
  // Unlike headers, auth_config is passed on as the text that was stored and is not parsed, so it
  // comes back as a string.
  EXPECT_EQ(req["auth_config"], R"({"k":1})");
  EXPECT_TRUE(req["body_form_data"].is_null());
  // The column is NULL, but its key is there. organization_id is the contrary case: in this form
  // the key itself is absent.
  EXPECT_TRUE(req.contains("auth_type"));
  EXPECT_FALSE(req.contains("organization_id"));
}

// A push of a row another session has locked waits for it only the lock
// wait on each try: it is answered busy while the lock is still held, and
// stores nothing.
TEST(SyncRoutes, APushOfALockedRowIsAnsweredBusyWhileTheLockIsHeld) {
  SyncServer s;
  s.exec("INSERT INTO collections (id, user_id, name) VALUES ('c-held', 'u-alice', 'Held')");
  auto db = s.db().GetDB();
  ASSERT_TRUE(db) << db.error().text();
  // A second session from the pool takes the row's lock with SELECT ... FOR UPDATE and keeps it
  // until its transaction ends, like another push that got there first.
  auto holder = (*db)->Begin();
  ASSERT_TRUE(holder) << holder.error().text();
  auto locked = (*holder)->Query("SELECT id FROM collections WHERE id = 'c-held' FOR UPDATE");
  ASSERT_TRUE(locked) << locked.error().text();

  // The new collection comes first, so the push has already written something when it meets the
  // locked row. Only then does the later check for c-new show that giving up undoes the whole
  // batch.
  const std::vector<SyncItem> items = {
      {"collection", "c-new", "create", ojson{{"name", "New"}}},
      {"collection", "c-held", "update", ojson{{"name", "Changed"}}},
  };
  // Runs on a thread of its own, so the test can watch whether an answer comes while it still
  // holds the lock. The store is called directly and without a push queue: only the database's
  // lock can hold this push up.
  auto answer = std::async(std::launch::async, [&] {
    return repository::applyPush(**db, "u-alice", true, std::nullopt, items);
  });
  // Read before the lock is released: once it is, a push that had waited all along would finish
  // too, and the difference would be lost.
  const bool whileHeld = answer.wait_for(test::kSafetyNet) == std::future_status::ready;
  // The rollback has to come before get(). If the push were still waiting for the lock, get()
  // would wait for the push while this thread kept the lock, and the test would hang instead of
  // failing.
  EXPECT_TRUE((*holder)->Rollback());
  auto outcome = answer.get();
  EXPECT_TRUE(whileHeld) << "the push waited for the lock as long as it was held";
  // The outcome is only read on the failing path of this check, where it does hold a value.
  ASSERT_FALSE(outcome) << "processed " << outcome->processed;
  EXPECT_TRUE(outcome.error().is(base::ErrorKind::kBusy)) << outcome.error().text();
  EXPECT_EQ(outcome.error().text(), "Database busy");
  // Neither item may leave a trace: the insert that succeeded is gone and the held row keeps its
  // name, so the client can send the same push again.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM collections WHERE id = 'c-new'"), "0");
  EXPECT_EQ(s.scalar("SELECT name FROM collections WHERE id = 'c-held'"), "Held");
}

// A server whose database role may not watch the sessions of another cannot
// see a push open in one of them: its cursor is held back by the longest a
// push stays open.
TEST(SyncRoutes, TheCursorHoldsBackForSessionsItCannotSee) {
  SyncServer s;
  // Roles belong to the whole PostgreSQL cluster and not to one database, so the process id keeps
  // test runs side by side from creating the same one.
  const std::string role = "sync_watcher_" + std::to_string(::getpid());
  // The role gets the right to log in and nothing more. PostgreSQL hides the details of other
  // roles' sessions from such a role, which is the situation the test needs.
  test::ExecPostgres(s.url(), "CREATE ROLE " + role + " LOGIN");
  std::string url = s.url();
  // Swaps the user in the address: "//postgres@" is 11 characters long. The address has to contain
  // exactly that text, since replace throws when find does not succeed.
  url.replace(url.find("//postgres@"), 11, "//" + role + "@");
  {
    auto db = s.db().GetDB();
    ASSERT_TRUE(db) << db.error().text();
    // Kept open while the cursor is taken, so there is a transaction that the watcher cannot look
    // into.
    auto open = (*db)->Begin();  // the other role's push, still open
    ASSERT_TRUE(open) << open.error().text();
    // A connection of its own under the new role; one from the server's pool would belong to the
    // role that owns the open transaction and could see it.
    auto watcher = database::InitDatabase({"postgres", "", url, false});
    ASSERT_TRUE(watcher) << watcher.error().text();
    auto cursor = repository::pullCursor(**watcher);
    ASSERT_TRUE(cursor) << cursor.error().text();
    // The clock is read from the database, as the cursor is held against the server's time and not
    // this process's. It is read after the cursor, so it can only be equal or later.
    auto now = (*watcher)->QueryRow("SELECT EXTRACT(EPOCH FROM now())::bigint");
    ASSERT_TRUE(now) << now.error().text();
    // The cursor must lie at least one full push duration back. A push that is still open may
    // later commit rows stamped with an earlier time, and a cursor past that time would skip them
    // for good.
    EXPECT_LE(*cursor, *(*now)[0].AsInt64() - repository::kMaxPushDuration.count());
    (*watcher)->Close();
  }
  // The role would outlive the test's database, so it is dropped by name, after the block above
  // has closed the watcher's connection.
  test::ExecPostgres(s.url(), "DROP ROLE " + role);
}

// With one connection in the pool, any step that asks for a second while the push's transaction is
// open would wait for ever. The push coming back at all is the main result; the counts are
// secondary.
TEST(SyncRoutes, APushOnAOneConnectionDatabaseFinishes) {
  test::TempDir tmp;
  // Points the configuration directory into the temporary one, so that nothing looked up there
  // comes from the account running the test.
  test::ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path());
  database::Config cfg{"sqlite", tmp.file("one.db"), "", true};
  auto db = database::InitDatabase(cfg);
  ASSERT_TRUE(db) << db.error().text();
  // The order of these declarations is the order of teardown reversed: the server goes first, then
  // the engine, then the handlers with their hub thread, and last the manager that the handlers
  // refer to.
  database::Manager mgr;
  mgr.SetDB(*db, cfg);
  auto handlers = NewSyncHandlers(mgr);
  web::Engine engine;
  // Discards the engine's request log, which would only clutter the test's output.
  engine.SetLogWriter([](std::string_view) {});
  web::RouterGroup& g = engine.Group("/api/v1");
  // Stands in for the sign-in: each request of the group gets the caller "local" before the route
  // runs, so the routes registered on g and on its subgroup both find one.
  g.Use([](web::Context& c) {
    caller::SetCaller(c, caller::SignedInCaller("local"));
    c.Next();
  });
  registerSyncRoutes(g, g.Group(""), *handlers);
  web::testing::TestServer srv(engine);
  // The user and the organization test ask the one connection before the
  // transaction holds it; the handlers then run inside it.
  auto r = test::Request(srv.port(), "POST", "/api/v1/sync/push", {},
                         R"({"items":[{"item_type":"user_preferences"},
                             {"item_type":"shortcut","item_id":"x","operation":"delete"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The preferences item counts as processed without an id or a payload. The shortcut's delete
  // meets a table that does not exist and is skipped alone, so the rollback to a savepoint works
  // on SQLite as well.
  EXPECT_EQ(json::parse(r.body)["processed"], 1);
  EXPECT_EQ(json::parse(r.body)["skipped"], 1);  // no shortcuts table in the desktop schema
  (void)srv.Shutdown(5s);
}

// A desktop queues projects and tasks in the sidecar's record form: nullable
// columns as {"String","Valid"} / {"Time","Valid"} objects, and a task without
// an organization of its own. Both reach the other members whole.
TEST(SyncRoutes, TheSidecarsRecordFormTravels) {
  SyncServer s;
  auto pushed = s.push("fb-alice", json::parse(R"([
    {"item_type":"project","item_id":"prj-s","operation":"create","payload":
      {"id":"prj-s","user_id":"local","organization_id":{"String":"org-1","Valid":true},
       "name":"Road","description":{"String":"the plan","Valid":true},
       "key":{"String":"","Valid":false},"color":{"String":"#fff","Valid":true},
       "icon":{"String":"","Valid":false},"visibility":"workspace","status":"active",
       "columns":{"String":"","Valid":false},"sort_order":1}},
    {"item_type":"task","item_id":"tsk-s","operation":"create","payload":
      {"id":"tsk-s","project_id":"prj-s","user_id":"local","title":"Ship",
       "description":{"String":"soon","Valid":true},"status":"todo","priority":"high",
       "assignee_id":{"String":"","Valid":false},
       "due_date":{"Time":"2030-01-02T03:04:05Z","Valid":true},
       "request_id":{"String":"","Valid":false},"attachments":{"String":"","Valid":false},
       "tags":{"String":"[\"a\"]","Valid":true},"sort_order":2}},
    {"item_type":"task_comment","item_id":"cmt-s","operation":"create","payload":
      {"id":"cmt-s","task_id":"tsk-s","user_id":"local","content":"hi"}}
  ])"));
  EXPECT_EQ(pushed, (json{{"success", true}, {"processed", 3}, {"skipped", 0}}));

  // Kept in a variable because the pointers from findItem lead into it.
  const json pulled = s.pull("u-bob");
  const json* project = findItem(pulled, "project", "prj-s");
  const json* task = findItem(pulled, "task", "tsk-s");
  ASSERT_NE(project, nullptr) << pulled.dump();
  ASSERT_NE(task, nullptr) << pulled.dump();
  EXPECT_NE(findItem(pulled, "task_comment", "cmt-s"), nullptr) << pulled.dump();
  EXPECT_EQ((*project)["payload"]["description"], "the plan");
  // The pushed object held an empty String with Valid false. Valid decides: the result is null and
  // not "", while color, with Valid true, arrives as its bare text.
  EXPECT_EQ((*project)["payload"]["key"], nullptr);
  EXPECT_EQ((*project)["payload"]["color"], "#fff");
  // The task was pushed without an organization and took org-1 from its project, without which Bob
  // would not have received it.
  EXPECT_EQ((*task)["payload"]["organization_id"], "org-1");
  EXPECT_EQ((*task)["payload"]["description"], "soon");
  EXPECT_EQ((*task)["payload"]["assignee_id"], nullptr);
  // The due date arrives as the bare text that stood under Time, so a receiver cannot tell which
  // of the two forms the sender used.
  EXPECT_EQ((*task)["payload"]["due_date"], "2030-01-02T03:04:05Z");
  EXPECT_EQ((*task)["payload"]["tags"], "[\"a\"]");

  // An object of any other shape is still refused.
  EXPECT_EQ(s.push("fb-alice", json::parse(R"([{"item_type":"project","item_id":"prj-x",
      "operation":"create","payload":{"name":"X","description":{"text":"no"}}}])")),
            (json{{"success", true}, {"processed", 0}, {"skipped", 1}}));
}

}  // namespace
}  // namespace velquin::sync
