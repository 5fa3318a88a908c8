/*
 * Runs the project and task routes end to end, over HTTP, against SQLite and PostgreSQL. The
 * fixture starts a server in desktop form; a test that needs the other mode calls serve again,
 * which rebuilds handlers, engine and server over the same database, so stored rows carry over.
 * Tests seed rows with fixture helpers or plain SQL, send requests through call, and compare
 * status and body text. For task lists the reference is the store's own records encoded by
 * ListJSON, so the route's writer is checked against a second path to the same text.
 */
#include "internal/api/projects/project_routes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.hpp"
#include "internal/caller/caller.hpp"
#include "internal/realtime/tasks.hpp"
#include "internal/repository/work/work_store_fixture.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::api {
namespace {

using base::ordered_json;
using namespace std::chrono_literals;
using repository::testing::engineName;

constexpr const char* kInterfaceUser = "00000000-0000-0000-0000-000000000001";

// The routes under /api/v1 and /api on a real server over either engine. In
// desktop form nothing sets a caller; with authentication on, a test header
// stands in for AuthMiddleware's context user.
class ProjectRoutes : public repository::testing::WorkStoreTest {
 protected:
  void SetUp() override {
    // The base part runs first because serve builds the handlers over the fixture's mgr_.
    WorkStoreTest::SetUp();
    serve(false);
  }

  void serve(bool authEnabled) {
    // The old server goes first: it runs on *engine_, whose routes point into h_. Replacing either
    // under a running server would leave its threads with dangling pointers.
    srv_.reset();
    engine_ = std::make_unique<web::Engine>();
    // Discards the engine's log text, so the many refused requests do not fill the test output.
    engine_->SetLogWriter([](std::string_view) {});
    h_ = NewProjectHandlers(mgr_, authEnabled);
    for (const char* prefix : {"/api/v1", "/api"}) {
      auto& g = engine_->Group(prefix).Group("");
      if (authEnabled) {
        g.Use([](web::Context& c) {
          // A request without the header goes on with no caller set; it is not refused here.
          if (auto u = c.GetHeader("X-Test-User"); !u.empty())
            caller::SetCaller(c, caller::SignedInCaller(u));
          c.Next();
        });
      }
      registerProjectRoutes(g, *h_);
    }
    // Started last, since routes must be registered before serving begins.
    srv_ = std::make_unique<web::testing::TestServer>(*engine_);
  }

  using Answer = test::JSONAnswer;
  // An empty user sends no header. In desktop form the header has no effect, because no step is
  // installed to read it.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& user = "") {
    test::HeaderList headers;
    if (!user.empty()) headers.emplace_back("X-Test-User", user);
    return test::CallJSON(srv_->port(), method, target, body, std::move(headers));
  }

  // Closes the database under the running handlers, so their next statement fails instead of
  // finding no rows.
  void closeDatabase() { mgr_.GetDB().value()->Close(); }

  // Members are destroyed in reverse order: server, then engine, then handlers. Moving h_ below
  // the others would free the handlers while requests could still reach them.
  std::unique_ptr<ProjectHandlers> h_;
  std::unique_ptr<web::Engine> engine_;
  std::unique_ptr<web::testing::TestServer> srv_;
};

// Expected bodies go through WriteJSON so that escaping is right, as for the newline between two
// "required" messages in one error.
std::string error(const std::string& text) { return base::WriteJSON(base::json{{"error", text}}); }
std::string message(const std::string& text) {
  return base::WriteJSON(base::json{{"message", text}});
}
// required("TaskInput", "Title") gives: Key: 'TaskInput.Title' Error:Field validation for 'Title'
// failed on the 'required' tag.
std::string required(const std::string& record, const std::string& field) {
  return "Key: '" + record + "." + field + "' Error:Field validation for '" + field +
         "' failed on the 'required' tag";
}
std::string taskBody(const std::string& projectID, const std::string& title = "T") {
  return base::WriteJSON(base::json{{"project_id", projectID}, {"title", title}});
}

// The table's rows either read or are refused, so they leave the store unchanged and do not depend
// on their order. A new row that writes successfully would upset the counts after the loop.
TEST_P(ProjectRoutes, RefusalsAndEmptyLists) {
  const std::string p = project("owner").ID, t = task(p).ID, v = "/api/v1";
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string want;  // the whole body; empty: any
  } cases[] = {
      {"no projects", "GET", v + "/projects?user_id=nobody", "", 200, "[]"},
      {"no tasks", "GET", v + "/projects/" + project("owner").ID + "/tasks", "", 200, "[]"},
      {"no comments", "GET", v + "/tasks/" + t + "/comments", "", 200, "[]"},
      {"no activities", "GET", v + "/tasks/missing/activities", "", 200, "[]"},
      {"owner without a users row", "GET", v + "/projects/" + p + "/members", "", 200, "[]"},

      {"missing project", "GET", v + "/projects/missing", "", 404, error("project not found")},
      {"update of a missing project", "PUT", v + "/projects/missing", R"({"name":"n"})", 404,
       error("project not found")},
      {"delete of a missing project", "DELETE", v + "/projects/missing", "", 404,
       error("project not found")},
      {"members of a missing project", "GET", v + "/projects/missing/members", "", 404,
       error("project not found")},
      {"legacy prefix", "GET", "/api/projects/missing", "", 404, error("project not found")},
      {"missing task", "GET", v + "/tasks/missing", "", 404, error("task not found")},
      {"update of a missing task", "PUT", v + "/tasks/missing", taskBody(p), 404,
       error("task not found")},
      {"delete of a missing task", "DELETE", v + "/tasks/missing", "", 404,
       error("task not found")},
      {"missing comment", "DELETE", v + "/tasks/" + t + "/comments/missing", "", 404,
       error("comment not found")},
      {"task in a missing project", "POST", v + "/tasks", taskBody("missing"), 404,
       error("project not found")},
      {"task moved to a missing project", "PUT", v + "/tasks/" + t, taskBody("missing"), 404,
       error("project not found")},

      {"project without name", "POST", v + "/projects", R"({"color":"red"})", 400,
       error(required("ProjectInput", "Name"))},
      {"no body", "POST", v + "/projects", "", 400, error("EOF")},
      {"not JSON", "PUT", v + "/projects/" + p, "{", 400, ""},
      {"text sort order", "POST", v + "/projects", R"({"name":"n","sort_order":"1"})", 400,
       error("json: cannot unmarshal string into field ProjectInput.sort_order of type int")},
      // Past the signed range a number would wrap into another one.
      {"sort order of 2^63", "POST", v + "/projects",
       R"({"name":"n","sort_order":9223372036854775808})", 400,
       error("json: cannot unmarshal number into field ProjectInput.sort_order of type int")},
      {"sort order of 2^64-1", "PUT", v + "/projects/" + p,
       R"({"name":"n","sort_order":18446744073709551615})", 400,
       error("json: cannot unmarshal number into field ProjectInput.sort_order of type int")},
      {"number colour", "POST", v + "/projects", R"({"name":"n","color":5})", 400,
       error("json: cannot unmarshal number into field ProjectInput.color of type string")},
      {"empty title", "POST", v + "/tasks", taskBody(p, ""), 400,
       error(required("TaskInput", "Title"))},
      {"empty task", "PUT", v + "/tasks/" + t, "{}", 400,
       error(required("TaskInput", "ProjectID") + "\n" + required("TaskInput", "Title"))},
      {"array body", "POST", v + "/tasks", "[]", 400,
       error("json: cannot unmarshal array into TaskInput")},
      {"empty comment", "POST", v + "/tasks/" + t + "/comments", R"({"content":""})", 400,
       error(required("CommentInput", "Content"))},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Only the "not JSON" row leaves want empty: its status is checked, but the parser's wording
    // is not pinned.
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.name;
    }
  }
  // Refused writes reached no store.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
  // The two projects are p and the one created for the "no tasks" row while the table is built;
  // the one task is t.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 2);

  // A comment on an unknown task is a store failure, not a missing record.
  auto orphan = call("POST", v + "/tasks/missing/comments", R"({"content":"c"})");
  // failWorkStore gives 404 only for an exact "not found" text, so an insert error with its prefix
  // stays a 500. Only that prefix is compared; what follows it is left open.
  EXPECT_EQ(orphan.status, 500);
  EXPECT_TRUE(
      orphan.json()["error"].get<std::string>().starts_with("failed to insert task comment"))
      << orphan.body;
}

// The list is written without a document; it must read exactly as the records' encoding.
TEST_P(ProjectRoutes, TaskListTextIsTheRecordsEncoding) {
  // User, title, description, status and tags are filled from the same sample text, so each sample
  // passes through several fields of the written task.
  const std::string p = project("owner").ID;
  std::vector<std::string> texts = {
      "plain",
      "",
      "quote \" and \\ back",
      "tab\tline\nfeed\r\b\f",
      "\x01\x1f\x7f",
      "<b>&amp;</b>",
      "sep\u2028par\u2029end",
      "\u2027\u202a\u00e9\U0001F600",
      std::string(16, 'a'),
  };
  // Each byte class the writer tests, alone, in a 16-byte block and in the rest.
  for (std::string_view c : {"\"", "\\", "<", ">", "&", "\x1f", "\x7f", "\u00e9"}) {
    texts.push_back(std::string(15, 'a') + std::string(c) + std::string(16, 'b'));
    // Two or three bytes in total, too short for a block, so this form exercises the handling of
    // the rest.
    texts.push_back("a" + std::string(c));
  }
  if (sqlite()) {
    // Ill-formed UTF-8 reaches the list only from SQLite.
    for (const char* bad :
         {"\xff", "a\xc0\xaf!", "\xed\xa0\x80", "\xe2\x80", "x\xf4\x90\x80\x80"}) {
      texts.emplace_back(bad);
    }
    // The length is given because construction from a plain C string would stop at the NUL: 3 + 1
    // + 4 = 8 bytes.
    texts.emplace_back(std::string("nul\0byte", 8));
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    exec(
        "INSERT INTO tasks (id, project_id, user_id, title, description, status, priority, "
        "assignee_id, due_date, tags, sort_order) VALUES ($1, $2, $3, $4, $5, $6, 'high', $7, $8, "
        "$9, $10)",
        {"t" + std::to_string(i), p, texts[i], texts[i],
         i % 2 ? base::sql::Value(texts[i]) : nullptr, texts[i].empty() ? "todo" : texts[i],
         i % 3 ? base::sql::Value("u1") : nullptr,
         i % 2 ? base::sql::Value("2025-06-01T12:30:00.25Z") : nullptr, texts[i],
         static_cast<int64_t>(i) - 3});
  }
  // Tasks longer than the answer's piece, plain and escaped (in columns
  // without an index, which PostgreSQL bounds).
  const std::string longTexts[] = {std::string(300 << 10, 'p'),
                                   std::string(200 << 10, 'e') + "\"<\u00e9>\n"};
  // Each long text is used for title, description and tags, so the first task alone carries 3 x
  // 307,200 bytes. The sort orders 100 and 101 lie above those of the short rows, which end at 27.
  for (size_t i = 0; i < std::size(longTexts); ++i) {
    exec(
        "INSERT INTO tasks (id, project_id, user_id, title, description, status, priority, "
        "tags, sort_order) VALUES ($1, $2, 'u', $3, $3, 'todo', 'low', $3, $4)",
        {"long" + std::to_string(i), p, longTexts[i], static_cast<int64_t>(100 + i)});
  }
  auto list = h_->tasks->GetByProject(p);
  ASSERT_TRUE(list) << list.error().text();
  // Compares against the number of inserted rows: if both readings lost the same rows, the body
  // comparison below would still pass.
  ASSERT_EQ(list->size(), texts.size() + std::size(longTexts));
  auto r = call("GET", "/api/v1/projects/" + p + "/tasks");
  ASSERT_EQ(r.status, 200);
  // One side is the route's written text, the other the generic encoding of the same records. Any
  // difference in escaping, NULL handling, field order or row order fails here.
  EXPECT_EQ(r.body, base::WriteJSON(ListJSON(*list)));
}

// Time texts of every shape the list may meet, written as the records'
// encoding writes them: the stored text where it already is that, a
// reading of it where not.
TEST_P(ProjectRoutes, TaskListTimesAreTheRecordsEncoding) {
  // PostgreSQL keeps times as times; any text reaches the list from SQLite.
  if (!sqlite()) GTEST_SKIP();
  const std::string p = project("owner").ID;
  // Calendar edges stand beside layout edges. 29 February exists in 2024 and 2000 but not in 2023
  // or 2100; month 13, hour 24, minute 60 and second 60 are one past the usual range.
  const char* times[] = {
      "2025-06-01 12:30:45",  "2025-06-01T12:30:45",  "2025-06-01T12:30:45Z",
      "2025-06-01 12:30:45Z", "2024-02-29 23:59:59",  "2023-02-29 10:00:00",
      "2100-02-29 10:00:00",  "2000-02-29 10:00:00",  "2025-04-31 10:00:00",
      "2025-13-01 10:00:00",  "2025-00-10 10:00:00",  "2025-01-00 10:00:00",
      "2025-01-01 24:00:00",  "2025-01-01 23:60:00",  "2025-01-01 23:59:60",
      "0000-01-01 00:00:00",  "0001-01-01 00:00:00",  "9999-12-31 23:59:59",
      "2025-06-01 12:30:45.5", "2025-06-01T12:30:45+02:00", "2025-06-01 12:30",
      "2025-06-01",           "2025-6-01 12:30:45",   "2025-06-01x12:30:45",
      "2025-06-01 12:30:45ZZ", " 2025-06-01 12:30:45", "not a time",
      "",                     "1735689600",
  };
  for (size_t i = 0; i < std::size(times); ++i) {
    // Row i stores shape i in due_date and created_at and the next shape in updated_at, so one
    // record mixes two shapes. The modulo wraps the last of the 29 rows, i = 28, back to shape 0.
    exec(
        "INSERT INTO tasks (id, project_id, user_id, title, status, priority, due_date, "
        "sort_order, created_at, updated_at) VALUES ($1, $2, 'u', 't', 'todo', 'low', $3, $4, "
        "$3, $5)",
        {"t" + std::to_string(i), p, times[i], static_cast<int64_t>(i),
         times[(i + 1) % std::size(times)]});
  }
  auto list = h_->tasks->GetByProject(p);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), std::size(times));
  auto r = call("GET", "/api/v1/projects/" + p + "/tasks");
  ASSERT_EQ(r.status, 200);
  // The test states no expected text per shape. It requires the route to treat each one,
  // unreadable ones included, as the records' encoding does.
  EXPECT_EQ(r.body, base::WriteJSON(ListJSON(*list)));
}

// A board too large for one piece leaves in chunks, with the same text.
TEST_P(ProjectRoutes, LargeTaskListLeavesInPiecesWithTheRecordsEncoding) {
  const std::string p = project("owner").ID;
  // One transaction: a commit each would wait on the disk 1,500 times.
  auto db = mgr_.GetDB();
  ASSERT_TRUE(db) << db.error().text();
  auto tx = (*db)->Begin();
  ASSERT_TRUE(tx) << tx.error().text();
  for (int i = 0; i < 1500; ++i) {
    // sort_order takes only the values 0 to 6, so more than 200 tasks share each one. The texts
    // can match only if the store's list and the route order such ties alike.
    auto r = (*tx)->Exec(
        "INSERT INTO tasks (id, project_id, user_id, title, description, status, priority, "
        "due_date, tags, sort_order) VALUES ($1, $2, 'u', $3, $4, 'todo', 'low', $5, $6, $7)",
        {"t" + std::to_string(i), p, "Task \"" + std::to_string(i) + "\"\n",
         i % 3 ? base::sql::Value("about <" + std::to_string(i) + "> \u00e9") : nullptr,
         i % 2 ? base::sql::Value("2025-06-01T12:30:00Z") : nullptr, R"(["a","b"])",
         static_cast<int64_t>(i % 7)});
    ASSERT_TRUE(r) << r.error().text();
  }
  // Committed before the list is read, because neither the store call nor the server reads through
  // tx.
  ASSERT_TRUE((*tx)->Commit());
  auto list = h_->tasks->GetByProject(p);
  ASSERT_TRUE(list) << list.error().text();
  const std::string want = base::WriteJSON(ListJSON(*list));
  // Guards the premise: the list must exceed three pieces. If the piece size grew past that, the
  // test would fail here rather than pass without splitting anything.
  ASSERT_GT(want.size(), web::BodyWriter::kPieceBytes * 3);
  // A connection of its own instead of call, since this test looks at framing headers and at
  // connection reuse.
  test::HttpConnection conn(srv_->port());
  for (int round = 0; round < 2; ++round) {  // and again on the kept-alive connection
    auto r = conn.Request("GET", "/api/v1/projects/" + p + "/tasks");
    ASSERT_EQ(r.status, 200);
    // A chunked answer carries its own end marker, and HTTP/1.1 does not allow a Content-Length
    // beside it.
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r.HasHeader("Content-Length"));
    EXPECT_EQ(r.Header("Content-Type"), web::kJSONContentType);
    // EXPECT_TRUE keeps a mismatch from printing both bodies, which are several pieces long.
    EXPECT_TRUE(r.body == want);
  }
  // Two answers over one connect show that the first chunked body ended exactly where it should;
  // stray or missing bytes would have spoiled the second exchange.
  EXPECT_EQ(conn.connects(), 1);
}

TEST_P(ProjectRoutes, ProjectAndTaskLifecycle) {
  // The interface lists and creates as its fixed user; other calls run as
  // "mock-user-id", which may still add and change tasks of the project.
  auto created = call("POST", std::string("/api/v1/projects?user_id=") + kInterfaceUser,
                      R"({"name":"Board","color":"red","organization_id":null,"sort_order":2})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto project = created.json();
  const std::string p = project["id"];
  EXPECT_EQ(project["user_id"], kInterfaceUser);
  // A nullable column is written as an object with String and Valid, so the null organization_id
  // sent above comes back as Valid false, not as a JSON null.
  EXPECT_EQ(project["color"], (ordered_json{{"String", "red"}, {"Valid", true}}));
  EXPECT_EQ(project["organization_id"]["Valid"], false);
  EXPECT_EQ(project["sort_order"], 2);

  // Created under /api/v1 and listed under /api: both prefixes lead to the same handlers and
  // store.
  auto mine = call("GET", std::string("/api/projects?user_id=") + kInterfaceUser);
  ASSERT_EQ(mine.status, 200);
  ASSERT_EQ(mine.json().size(), 1u);
  EXPECT_EQ(mine.json()[0]["id"], p);
  EXPECT_EQ(call("GET", "/api/v1/projects/" + p).json()["name"], "Board");
  auto renamed = call("PUT", "/api/v1/projects/" + p, R"({"name":"Renamed"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["name"], "Renamed");
  // The PUT names no user and so runs as the fallback caller, yet the project keeps the owner it
  // was created with.
  EXPECT_EQ(renamed.json()["user_id"], kInterfaceUser);

  auto t = call("POST", "/api/v1/tasks", taskBody(p, "Write"));
  ASSERT_EQ(t.status, 201) << t.body;
  const std::string id = t.json()["id"];
  EXPECT_EQ(t.json()["user_id"], "mock-user-id");
  auto moved = call("PUT", "/api/tasks/" + id,
                    R"({"project_id":")" + p + R"(","title":"Written","status":" Done "})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()["title"], "Written");
  // The status was sent as " Done " with spaces and a capital; it is stored trimmed and in lower
  // case.
  EXPECT_EQ(moved.json()["status"], "done");
  auto list = call("GET", "/api/v1/projects/" + p + "/tasks");
  ASSERT_EQ(list.json().size(), 1u);
  EXPECT_EQ(list.json()[0]["title"], "Written");
  EXPECT_EQ(call("GET", "/api/v1/tasks/" + id).json()["status"], "done");

  auto comment =
      call("POST", "/api/v1/tasks/" + id + "/comments?user_id=u1", R"({"content":"hi"})");
  ASSERT_EQ(comment.status, 201) << comment.body;
  // The comment's author comes from the user_id in the query, not from the body.
  EXPECT_EQ(comment.json()["user_id"], "u1");
  EXPECT_EQ(comment.json()["content"], "hi");
  EXPECT_EQ(call("GET", "/api/v1/tasks/" + id + "/comments").json().size(), 1u);
  auto log = call("GET", "/api/v1/tasks/" + id + "/activities");
  ASSERT_EQ(log.status, 200);
  // After a create, an update and a comment the log must hold something; how many entries and
  // which ones is not pinned.
  EXPECT_FALSE(log.json().empty());

  const std::string c = comment.json()["id"];
  // Removal goes from the inside out, comment, task, project, so the parent still exists at each
  // step and the 404s that follow come from the record's own deletion.
  auto gone = call("DELETE", "/api/v1/tasks/" + id + "/comments/" + c);
  EXPECT_EQ(gone.body, message("comment deleted"));
  EXPECT_EQ(call("DELETE", "/api/v1/tasks/" + id).body, message("task deleted"));
  EXPECT_EQ(call("GET", "/api/v1/tasks/" + id).status, 404);
  EXPECT_EQ(call("DELETE", "/api/v1/projects/" + p).body, message("project deleted"));
  EXPECT_EQ(call("GET", "/api/v1/projects/" + p).status, 404);
}

TEST_P(ProjectRoutes, TaskProjectCheckByMode) {
  addUser("owner", "owner@example.com");
  addUser("member", "member@example.com");
  addUser("stranger", "stranger@example.com");
  addOrganization("org", "owner");
  addMember("org", "member");
  // The project belongs to the organization, so access with authentication on turns on membership.
  // The stranger has a user row but no membership.
  const std::string shared = project("owner", "org").ID, t = task(shared).ID;
  struct Case {
    const char* name;
    bool auth;
    std::string user, method, target, project;
    int status;
  } cases[] = {
      {"owner creates", true, "owner", "POST", "/api/v1/tasks", shared, 201},
      {"member creates", true, "member", "POST", "/api/v1/tasks", shared, 201},
      {"stranger creates", true, "stranger", "POST", "/api/v1/tasks", shared, 404},
      {"stranger updates", true, "stranger", "PUT", "/api/v1/tasks/" + t, shared, 404},
      {"member updates", true, "member", "PUT", "/api/tasks/" + t, shared, 200},
      {"missing project", true, "owner", "POST", "/api/v1/tasks", "missing", 404},
      {"desktop, any caller", false, "", "POST", "/api/v1/tasks?user_id=stranger", shared, 201},
      {"desktop, fallback caller", false, "", "PUT", "/api/v1/tasks/" + t, shared, 200},
      {"desktop, missing project", false, "", "POST", "/api/v1/tasks", "missing", 404},
  };
  for (bool auth : {true, false}) {
    // One server per mode over the same database. Tasks created in the first pass are still there
    // in the second, which is why the counts below are relative to before.
    serve(auth);
    for (const auto& c : cases) {
      if (c.auth != auth) continue;
      const int64_t before = count("SELECT COUNT(*) FROM tasks");
      // The case name doubles as the task title, so a write can be traced to its case in the
      // table.
      auto r = call(c.method, c.target, taskBody(c.project, c.name), c.user);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
      // A stranger gets the same status and text as for a project that does not exist. The title
      // count also covers refused updates: "stranger updates" would have renamed t without
      // changing the number of tasks.
      if (c.status == 404) {
        EXPECT_EQ(r.body, error("project not found")) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE title = $1", {c.name}), 0) << c.name;
      }
      // The comparison adds 1 for a 201 and 0 otherwise, so an update answered with 200 must leave
      // the number of tasks as it was.
      EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), before + (c.status == 201)) << c.name;
    }
  }
}

TEST_P(ProjectRoutes, DatabaseFailures) {
  // The rows are made while the database is still open, so the ids below are real and the failures
  // come from the closed handle, not from missing records.
  const std::string p = project("owner").ID, t = task(p).ID;
  closeDatabase();
  // Reads, and the comment deletion, append this cause to what they were doing. Task writes stop
  // at the project check, whose answer is a fixed text without the cause.
  const std::string closed = "sql: database is closed";
  struct Case {
    bool auth;
    std::string method, target, body, want;
  } cases[] = {
      {true, "POST", "/api/v1/tasks", taskBody(p), "failed to authorize project"},
      {false, "PUT", "/api/v1/tasks/" + t, taskBody(p), "failed to authorize project"},
      {false, "GET", "/api/v1/projects", "", "failed to query projects: " + closed},
      {false, "GET", "/api/v1/projects/" + p + "/members", "", "failed to get project: " + closed},
      {false, "GET", "/api/v1/tasks/" + t, "", "failed to get task: " + closed},
      {false, "DELETE", "/api/v1/tasks/" + t + "/comments/c", "",
       "failed to query comment to delete: " + closed},
  };
  for (bool auth : {true, false}) {
    // Runs after the database was closed, so building the handlers and registering the routes must
    // not need a working query.
    serve(auth);
    for (const auto& c : cases) {
      if (c.auth != auth) continue;
      // "owner" is sent in both modes, but only the one with authentication on reads it.
      auto r = call(c.method, c.target, c.body, "owner");
      EXPECT_EQ(r.status, 500) << c.target << ": " << r.body;
      EXPECT_EQ(r.body, error(c.want)) << c.target;
    }
  }
}

TEST_P(ProjectRoutes, CommentIsDeletedOnlyThroughItsOwnTask) {
  // Both tasks lie in the same project, so only the task in the path can make the difference.
  const std::string p = project("owner").ID, a = task(p).ID, b = task(p).ID;
  auto c = call("POST", "/api/v1/tasks/" + a + "/comments", R"({"content":"keep"})");
  ASSERT_EQ(c.status, 201) << c.body;
  const std::string id = c.json()["id"];
  // The comment exists but belongs to a. Task and comment id must match as a pair, so the answer
  // is the same as for an unknown comment.
  auto other = call("DELETE", "/api/v1/tasks/" + b + "/comments/" + id);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, error("comment not found"));
  // Counted in the table itself: the 404 alone would not show that the row survived.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_comments WHERE id = $1", {id}), 1);
  EXPECT_EQ(call("DELETE", "/api/v1/tasks/" + a + "/comments/" + id).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_comments WHERE id = $1", {id}), 0);
}

TEST_P(ProjectRoutes, MembersOfAProjectWithoutOrganizationAreItsOwner) {
  addUser("owner", "owner@example.com", "Olga", "https://example.com/o.png");
  addUser("member", "member@example.com");
  // Belongs to neither project nor organization and must appear in neither list.
  addUser("bystander", "bystander@example.com");
  addOrganization("org", "owner");
  addMember("org", "member");
  auto own = call("GET", "/api/v1/projects/" + project("owner").ID + "/members");
  ASSERT_EQ(own.status, 200) << own.body;
  // The whole text is compared, which pins the key order and shows that nobody but the owner is
  // listed.
  EXPECT_EQ(own.body, R"([{"id":"owner","email":"owner@example.com","display_name":"Olga",)"
                      R"("avatar_url":"https://example.com/o.png"}])");
  auto shared = call("GET", "/api/projects/" + project("owner", "org").ID + "/members");
  ASSERT_EQ(shared.status, 200) << shared.body;
  // With an organization the list comes from its members. The owner was not added through
  // addMember and is absent, and the member's unset name and picture are left out rather than
  // written empty.
  EXPECT_EQ(shared.body, R"([{"id":"member","email":"member@example.com"}])");
}

TEST_P(ProjectRoutes, TaskStreamSeesChangesMadeThroughOtherRoutes) {
  const std::string p = project("owner").ID;
  // One window on each prefix; a stream's head leaves with its first event.
  auto open = [&](const std::string& prefix) {
    // Opening runs on another thread because the client waits for the response head, which leaves
    // only with the first event. Opened on this thread, it would hold up the very requests that
    // cause that event.
    return std::async(std::launch::async, [this, prefix, p] {
      return std::make_unique<test::EventStreamClient>(
          srv_->port(), prefix + "/projects/" + p + "/tasks/stream?user_id=" + kInterfaceUser);
    });
  };
  auto v1 = open("/api/v1"), legacy = open("/api");
  const auto deadline = std::chrono::steady_clock::now() + test::kSafetyNet;
  // Waits until both streams are subscribed, since a change made earlier could be missed by the
  // later one. The deadline turns a stream that never subscribes into a failure instead of a hang.
  while (realtime::TaskSubscribers(p) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(realtime::TaskSubscribers(p), 2u);

  auto created = call("POST", "/api/v1/tasks", taskBody(p));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string t = created.json()["id"];
  // The update goes through /api while the create and delete use /api/v1, so each stream must also
  // report changes made under the other prefix.
  ASSERT_EQ(call("PUT", "/api/tasks/" + t, taskBody(p, "Renamed")).status, 200);
  ASSERT_EQ(call("DELETE", "/api/v1/tasks/" + t).status, 200);

  for (auto* f : {&v1, &legacy}) {
    // Collects the client from its thread; by now the events above have let the head through.
    auto client = f->get();
    EXPECT_EQ(client->head().status, 200);
    EXPECT_EQ(client->head().Header("Content-Type"), "text/event-stream");
    for (const char* type : {"created", "updated", "deleted"}) {
      std::optional<test::SseEvent> e;
      // Pings may come between task events and are skipped. An empty result ends the loop as well,
      // and the assertion after it then names the awaited type.
      do e = client->Next();
      while (e && e->event == "ping");
      ASSERT_TRUE(e) << type;
      EXPECT_EQ(e->event, "task");
      // The events must come in the order of the writes and carry ids only, so the task's new
      // title is not part of them.
      EXPECT_EQ(e->data, std::string(R"({"type":")") + type + R"(","project_id":")" + p +
                             R"(","task_id":")" + t + R"("})");
    }
    // Closed here, before the fixture takes the server down.
    client->Close();
  }
}

// Runs each test above once per engine; the parameter also decides what sqlite() reports, and with
// it the samples and tests meant for SQLite only.
INSTANTIATE_TEST_SUITE_P(Engines, ProjectRoutes, ::testing::Values("sqlite", "postgres"),
                         engineName);

}  // namespace
}  // namespace velquin::api
