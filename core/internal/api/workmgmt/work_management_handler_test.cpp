/*
 * Drives the work management routes over real HTTP against a fresh SQLite file and compares
 * statuses and, mostly, whole bodies, so message texts and key order are part of what is pinned.
 * The fixture seeds one project and one task, then serves one set of handlers under both /api/v1
 * and /api. The tests go from empty lists and refused input, through create, update and delete, to
 * notifications, where a read mark must reach an open event stream. Database state is read or
 * changed directly where the routes cannot show or cause it.
 */
#include "internal/api/workmgmt/work_management_handler.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.hpp"
#include "internal/api/workmgmt/workmgmt_routes.hpp"
#include "internal/realtime/notifications.hpp"
#include "internal/repository/work/project_repo.hpp"
#include "internal/repository/work/task_repo.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::api {
namespace {

using base::ordered_json;
using namespace std::chrono_literals;

// The members depend on one another in declaration order. C++ destroys them in reverse, so the
// server goes first, then the engine, the handlers, the manager and last the directory holding the
// database file; reordering them would leave a running server over dead objects.
class WorkManagementRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest builds a new fixture for each test, so each gets its own directory and an empty
    // database, and ids or row counts never carry over.
    database::Config cfg{std::string(database::kSQLite), tmp_.file("velquin.db"), "", true};
    auto db = database::InitDatabase(cfg);
    ASSERT_TRUE(db) << db.error().text();
    mgr_.SetDB(*db, cfg);
    models::ProjectInput p;
    p.Name = "P";
    // Created through the repositories rather than the routes under test. The owner is u1, while
    // requests without a user act as mock-user-id.
    project_ = repository::ProjectRepository(mgr_).Create("u1", p).value().ID;
    models::TaskInput t;
    t.ProjectID = project_;
    t.Title = "T";
    task_ = repository::TaskRepository(mgr_).Create("u1", t).value().ID;

    h_ = NewWorkManagementHandlers(mgr_);
    engine_.SetLogWriter([](std::string_view) {});
    // Both prefixes lead to the same handler objects, so a record made under /api/v1 can be
    // deleted under /api.
    registerWorkManagementRoutes(engine_.Group("/api/v1").Group(""), *h_);
    registerWorkManagementRoutes(engine_.Group("/api").Group(""), *h_);
    // Started last, once the routes are in place and the seed rows exist.
    srv_ = std::make_unique<web::testing::TestServer>(engine_);
  }

  using Answer = test::JSONAnswer;
  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return test::CallJSON(srv_->port(), method, target, body);
  }

  // A failed query or a value that is no integer gives -1, which no COUNT can return, so a broken
  // query fails the comparison instead of passing for zero rows.
  int64_t count(const std::string& q) {
    auto row = mgr_.QueryRow(q);
    return row ? (*row)[0].AsInt64().value_or(-1) : -1;
  }

  // The ASSERT returns from this helper only: a failed statement marks the test as failed, but its
  // remaining steps still run.
  void exec(const std::string& q, const base::sql::Args& args = {}) {
    auto r = mgr_.Exec(q, args);
    ASSERT_TRUE(r) << r.error().text();
  }

  test::TempDir tmp_;
  database::Manager mgr_;
  std::string project_, task_;
  std::unique_ptr<WorkManagementHandlers> h_;
  web::Engine engine_;
  std::unique_ptr<web::testing::TestServer> srv_;
};

// Expected body of an error answer, written by the JSON library so that quotes and newlines inside
// the text are escaped properly.
std::string error(const std::string& text) { return base::WriteJSON(base::json{{"error", text}}); }
// For ("SavedViewInput", "Name") this gives: Key: 'SavedViewInput.Name' Error:Field validation for
// 'Name' failed on the 'required' tag.
std::string required(const std::string& record, const std::string& field) {
  return "Key: '" + record + "." + field + "' Error:Field validation for '" + field +
         "' failed on the 'required' tag";
}

// One table covers three groups: lists of nothing, which must be [] and not null; bodies refused
// with 400 while binding; and store errors, which are 500 except for the unknown time zone. The
// cases share one database, so none may leave a row behind.
TEST_F(WorkManagementRoutes, ListsBindingAndStoreErrors) {
  const std::string p = "/api/v1/projects/" + project_, t = "/api/v1/tasks/" + task_;
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    // Empty means the body is not compared, as for the malformed JSON, where only the status is
    // fixed.
    std::string want;  // the whole body
  } cases[] = {
      {"custom fields", "GET", p + "/custom-fields", "", 200, "[]"},
      {"saved views", "GET", p + "/saved-views", "", 200, "[]"},
      {"automations", "GET", p + "/automations", "", 200, "[]"},
      {"docs", "GET", p + "/docs", "", 200, "[]"},
      {"forms", "GET", p + "/forms", "", 200, "[]"},
      {"field values", "GET", t + "/custom-field-values", "", 200, "[]"},
      {"time entries", "GET", t + "/time-entries", "", 200, "[]"},
      {"relationships", "GET", t + "/relationships", "", 200, "[]"},
      {"notifications", "GET", "/api/v1/notifications", "", 200, "[]"},
      {"legacy prefix", "GET", "/api/projects/" + project_ + "/custom-fields", "", 200, "[]"},
      {"empty field type", "POST", p + "/custom-fields", R"({"name":"n","field_type":""})", 400,
       error(required("CustomFieldInput", "FieldType"))},
      {"no body", "POST", p + "/custom-fields", "", 400, error("EOF")},
      {"not JSON", "POST", p + "/saved-views", "{", 400, ""},
      {"wrong type", "POST", p + "/custom-fields",
       R"({"name":"n","field_type":"text","is_required":"yes"})", 400,
       error("json: cannot unmarshal string into field CustomFieldInput.is_required of type bool")},
      {"field id", "PUT", t + "/custom-field-values", R"({"value":"x"})", 400,
       error(required("TaskCustomFieldValueInput", "FieldID"))},
      {"view name", "POST", p + "/saved-views", "{}", 400,
       error(required("SavedViewInput", "Name"))},
      {"rule trigger and actions", "POST", p + "/automations", R"({"name":"r","actions":""})", 400,
       error(required("AutomationRuleInput", "TriggerType") + "\n" +
             required("AutomationRuleInput", "Actions"))},
      {"start that is no time", "POST", t + "/time-entries", R"({"started_at":"yesterday"})", 400,
       error(R"(parsing time "yesterday": not RFC 3339)")},
      {"end of the wrong type", "POST", t + "/time-entries", R"({"ended_at":5})", 400,
       error("json: cannot unmarshal number into field TimeEntryInput.ended_at of type string")},
      {"relation type", "POST", t + "/relationships", R"({"related_task_id":"x"})", 400,
       error(required("TaskRelationshipInput", "RelationType"))},
      {"doc title", "POST", p + "/docs", R"({"content":"c"})", 400,
       error(required("ProjectDocInput", "Title"))},
      {"form name", "POST", p + "/forms", R"({"is_enabled":true})", 400,
       error(required("ProjectFormInput", "Name"))},
      {"unknown field", "PUT", "/api/v1/custom-fields/nope", R"({"name":"n","field_type":"text"})",
       500, error("custom field not found")},
      {"unknown view", "PUT", "/api/v1/saved-views/nope", R"({"name":"n"})", 500,
       error("sql: no rows in result set")},
      {"end before start", "POST", t + "/time-entries",
       R"({"started_at":"2024-05-01T10:00:00Z","ended_at":"2024-05-01T09:00:00Z"})", 500,
       error("ended_at cannot be before started_at")},
      {"unknown zone", "POST", t + "/time-entries", R"({"timezone":"Not/AZone"})", 400,
       error(R"(invalid timezone "Not/AZone")")},
      {"unknown notification", "PUT", "/api/v1/notifications/nope/read", "", 500,
       error("sql: no rows in result set")},
      {"field on a missing project", "POST", "/api/v1/projects/ghost/custom-fields",
       R"({"name":"n","field_type":"text"})", 500, error("FOREIGN KEY constraint failed")},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.name;
    }
  }
  // Proves that the refused posts wrote nothing, including those that got as far as the store: the
  // reversed times, the unknown zone and the field on a missing project.
  EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM custom_fields"), 0);
}

TEST_F(WorkManagementRoutes, CreatesUpdatesAndDeletes) {
  const std::string p = "/api/v1/projects/" + project_, t = "/api/v1/tasks/" + task_;
  auto field = call("POST", p + "/custom-fields", R"({"name":"Size","field_type":"T-shirt"})");
  ASSERT_EQ(field.status, 201) << field.body;
  // The store normalizes the type instead of refusing it: "T-shirt" is kept as "text", and further
  // down " Rating " becomes "rating".
  EXPECT_EQ(field.json()["field_type"], "text");
  EXPECT_EQ(field.json()["is_required"], false);
  // An optional left out of the input is left out of the answer too, not sent as null.
  EXPECT_FALSE(field.json().contains("config"));
  const std::string fieldID = field.json()["id"];

  // A new value answers 200, like an overwrite.
  for (const char* value : {"M", "L"}) {
    // The second round names the same field and task, so it overwrites "M" with "L".
    auto v = call("PUT", t + "/custom-field-values",
                  R"({"field_id":")" + fieldID + R"(","value":")" + value + "\"}");
    ASSERT_EQ(v.status, 200) << v.body;
    EXPECT_EQ(v.json()["value"], value);
  }
  auto renamed = call("PUT", "/api/v1/custom-fields/" + fieldID,
                      R"({"name":"Size","field_type":" Rating ","sort_order":3})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["field_type"], "rating");
  EXPECT_EQ(renamed.json()["sort_order"], 3);

  // One row for each kind of record that is created, checked for its owner and deleted again.
  // `user` is the expected owner: the user_id of the query, or mock-user-id when the target has
  // none. An empty idKey means the owner is under "user_id"; relationships use another key.
  struct Created {
    std::string target, body, user, idKey, deletePath;
  } creates[] = {
      {p + "/saved-views?user_id=u2", R"({"name":"Board","view_type":"board"})", "u2", "",
       "/api/v1/saved-views/"},
      {p + "/automations?user_id=u2",
       R"({"name":"R","trigger_type":"task_updated","actions":"[]"})", "u2", "",
       "/api/v1/automations/"},
      {p + "/docs", R"({"title":"Notes","task_id":")" + task_ + "\"}", "mock-user-id", "",
       "/api/v1/docs/"},
      {p + "/forms", R"({"name":"Intake"})", "mock-user-id", "", "/api/v1/forms/"},
      {t + "/time-entries", R"({"started_at":"2024-05-01T10:00:00Z","duration_seconds":60})",
       "mock-user-id", "", "/api/v1/time-entries/"},
      {t + "/relationships?user_id=u3",
       R"({"related_task_id":")" + task_ + R"(","relation_type":"duplicates"})", "u3",
       "created_by_user_id", "/api/v1/task-relationships/"},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(c.target);
    auto r = call("POST", c.target, c.body);
    ASSERT_EQ(r.status, 201) << r.body;
    const auto j = r.json();
    EXPECT_EQ(j[c.idKey.empty() ? "user_id" : c.idKey], c.user);
    // Only some of the records, the automation rule and the form, carry this key, hence the guard.
    if (j.contains("is_enabled")) {
      EXPECT_EQ(j["is_enabled"], false);  // left out: disabled
    }
    const std::string id = j["id"];
    auto gone = call("DELETE", c.deletePath + id);
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body, R"({"message":"deleted"})");
    // The second delete of the same id must find nothing, which shows that the first one removed
    // the row and pins the 404 text.
    auto again = call("DELETE", c.deletePath + id);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, error("record not found"));
  }
  auto del = call("DELETE", "/api/custom-fields/" + fieldID);
  EXPECT_EQ(del.status, 200) << del.body;
  // The value "L" stored above belonged to this field, so zero rows means values are removed along
  // with their field.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_custom_field_values"), 0);

  auto doc = call("POST", p + "/docs", R"({"title":"Notes","content":"text"})");
  ASSERT_EQ(doc.status, 201);
  auto cleared =
      call("PUT", "/api/v1/docs/" + doc.json()["id"].get<std::string>(), R"({"title":"Notes 2"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // The update named only a title, so the earlier content "text" must be gone: PUT replaces and
  // does not merge.
  EXPECT_FALSE(cleared.json().contains("content"));

  // Set by SQL, without a WHERE, as the database holds just the seeded task.
  exec("UPDATE tasks SET status = 'done'");
  auto dash = call("GET", p + "/dashboard");
  ASSERT_EQ(dash.status, 200) << dash.body;
  // The numbers follow from the steps above: one task, now done, with the priority it got by
  // default and no assignee. The time total is 0 because the 60-second entry was deleted in the
  // loop.
  EXPECT_EQ(dash.body, R"({"total_tasks":1,"by_status":{"done":1},"by_priority":{"medium":1},)"
                       R"("overdue_tasks":0,"unassigned_tasks":1,"total_time_seconds":0})");
}

TEST_F(WorkManagementRoutes, NotificationsReadMarksAndTheirStream) {
  // Two notifications for the fallback user and one for u1, so that each later step can show that
  // it touches only its own user's rows.
  for (const auto& [id, user] :
       {std::pair{"n1", "mock-user-id"}, {"n2", "mock-user-id"}, {"n3", "u1"}}) {
    exec(
        "INSERT INTO notifications (id, user_id, task_id, project_id, type, title) VALUES ($1, "
        "$2, $3, $4, 'mention', 'N')",
        {id, user, task_, project_});
  }
  // Without a user in the request: the desktop fallback user.
  auto mine = call("GET", "/api/v1/notifications");
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(mine.json().size(), 2u);
  auto all = call("PUT", "/api/v1/notifications/read-all");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(all.json().size(), 2u);
  for (const auto& n : all.json()) {
    EXPECT_EQ(n["is_read"], true);
    EXPECT_TRUE(n.contains("read_at"));
  }
  // n3 must still be unread: read-all under the fallback user may not reach u1's row, and the
  // stream part below needs it unread.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE user_id = 'u1' AND is_read = FALSE"),
            1);
  EXPECT_EQ(call("PUT", "/api/v1/notifications/n3/read").status, 500);  // not the caller's

  // u1's stream sees the read mark; its head leaves with the first event.
  auto stream = std::async(std::launch::async, [this] {
    return std::make_unique<test::EventStreamClient>(srv_->port(),
                                                     "/api/v1/notifications/stream?user_id=u1");
  });
  const auto deadline = std::chrono::steady_clock::now() + test::kSafetyNet;
  // Waits until u1 is subscribed, so that the read mark is not sent before there is a stream to
  // receive it. The deadline turns a subscription that never comes into a failed assertion rather
  // than an endless loop.
  while (!realtime::HasNotificationSubscribers("u1") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(realtime::HasNotificationSubscribers("u1"));
  // Sent under /api while the stream is open under /api/v1: events go by user, not by prefix.
  auto read = call("PUT", "/api/notifications/n3/read?user_id=u1");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json()["is_read"], true);
  // Returns once the head has arrived, so it has to come after the PUT.
  auto client = stream.get();
  EXPECT_EQ(client->head().status, 200);
  EXPECT_EQ(client->head().Header("Content-Type"), "text/event-stream");
  auto e = client->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event, "notification");
  // The event carries the ids and the kind of change, not the whole notification.
  EXPECT_EQ(e->data, R"({"type":"read","notification_id":"n3","user_id":"u1"})");
  client->Close();
}

}  // namespace
}  // namespace velquin::api
