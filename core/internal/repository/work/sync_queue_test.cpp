// What the stores do when the sync queue refuses a row: the record's own
// write stands, and the change that will not sync is logged with the record
// it concerns.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/repository/environment_repo.hpp"
#include "internal/repository/request_repo.hpp"
#include "internal/repository/work/work_store_fixture.hpp"
#include "internal/repository/work/workmgmt_repo.hpp"

namespace velquin::repository {
namespace {

using SyncQueue = testing::WorkStoreTest;

// ABORT backs out only the statement that tried the insert and hands its message to the caller, so
// what was written before it stays. Updates and deletes of the queue are not touched, and the word
// "refused" comes back in the expected log text.
constexpr const char* kRefuseQueue =
    "CREATE TRIGGER refuse_sync BEFORE INSERT ON sync_queue BEGIN SELECT RAISE(ABORT, 'refused'); "
    "END";

// An input of any record kind with only its name set.
struct named {
  std::string name;
  // Converts to whatever input type the parameter asks for, so one `named("C")` serves
  // collections, environments and projects. The target must be default-constructible and have a
  // Name; a task input has a Title instead and is filled by hand.
  template <typename In>
  operator In() const {
    In in;
    in.Name = name;
    return in;
  }
};

// The full text expected in the log, with "refused" coming from the trigger. For type "task", id
// "42" and op "update" it reads "task 42 not queued for sync: failed to insert sync queue record:
// refused (operation: update)".
std::string notQueued(std::string_view type, std::string_view id, std::string_view op) {
  return fmt::format(
      "{} {} not queued for sync: failed to insert sync queue record: refused (operation: {})",
      type, id, op);
}

TEST_P(SyncQueue, ARefusedQueueRowIsLoggedWithTheRecordAndTheWriteStands) {
  CollectionRepository collections(mgr_);
  RequestRepository requests(mgr_);
  EnvironmentRepository environments(mgr_, "");
  ProjectRepository projects(mgr_);
  TaskRepository tasks(mgr_);

  // What the updates and deletes act on, queued while the queue still takes rows.
  auto col = collections.Create("u", named("C"));
  ASSERT_TRUE(col) << col.error().text();
  models::RequestInput reqIn;
  reqIn.CollectionID = col->ID;
  reqIn.Name = "R";
  reqIn.Method = "GET";
  reqIn.URL = "http://127.0.0.1/";
  auto req = requests.Create("u", reqIn);
  ASSERT_TRUE(req) << req.error().text();
  auto env = environments.Create("u", named("E"));
  ASSERT_TRUE(env) << env.error().text();
  const models::Project proj = project("u");
  const models::Task tsk = task(proj.ID);
  auto comment = tasks.CreateComment("u", tsk.ID, "hello");
  ASSERT_TRUE(comment) << comment.error().text();
  // Taken after the set-up's rows and before the trigger, so the last check needs no fixed number
  // and holds however many rows the set-up queued.
  const int64_t queued = count("SELECT COUNT(*) FROM sync_queue");

  exec(kRefuseQueue);
  models::TaskInput taskIn;
  taskIn.ProjectID = proj.ID;
  taskIn.Title = "T2";
  // Brings the stores' differing record types down to one result, the id or the error, so that a
  // single function type fits the whole table. The record is read only once the result is known to
  // hold one.
  auto id = [](const auto& written) -> base::Result<std::string> {
    if (!written) return base::fail(written.error());
    return written->ID;
  };
  // A delete hands back a status without a record, so the id has to be given beforehand. It is
  // captured by value and returned on success, which lets deletes share the checks made for
  // creates and updates.
  auto gone = [](const std::string& deleted) {
    return [deleted](const base::Status& st) -> base::Result<std::string> {
      if (!st) return base::fail(st.error());
      return deleted;
    };
  };
  struct Case {
    const char* type;
    const char* op;
    std::function<base::Result<std::string>()> write;  // the id written
    const char* table;                                 // where the write is seen
    bool kept;                                         // the row is there after it
  };
  // The order matters: updates and deletes act on the records of the set-up, so the deletes come
  // last. Among them the comment goes before its task, the request before its collection and the
  // task before its project, so that a record is still there when its own delete runs.
  const std::vector<Case> cases = {
      {"collection", "create", [&] { return id(collections.Create("u", named("C2"))); },
       "collections", true},
      {"request", "create", [&] { return id(requests.Create("u", reqIn)); }, "requests", true},
      {"environment", "create", [&] { return id(environments.Create("u", named("E2"))); },
       "environments", true},
      {"project", "create", [&] { return id(projects.Create("u", named("P2"))); }, "projects",
       true},
      {"task", "create", [&] { return id(tasks.Create("u", taskIn)); }, "tasks", true},
      {"task_comment", "create", [&] { return id(tasks.CreateComment("u", tsk.ID, "again")); },
       "task_comments", true},
      {"collection", "update", [&] { return id(collections.Update(col->ID, named("C renamed"))); },
       "collections", true},
      {"request", "update", [&] { return id(requests.Update(req->ID, reqIn)); }, "requests", true},
      {"environment", "update",
       [&] { return id(environments.Update(env->ID, named("E renamed"))); }, "environments", true},
      {"project", "update", [&] { return id(projects.Update(proj.ID, named("P renamed"))); },
       "projects", true},
      {"task", "update", [&] { return id(tasks.Update(tsk.ID, "u", taskIn)); }, "tasks", true},
      {"task_comment", "delete",
       [&] { return gone(comment->ID)(tasks.DeleteComment(comment->ID)); }, "task_comments", false},
      {"request", "delete", [&] { return gone(req->ID)(requests.Delete(req->ID)); }, "requests",
       false},
      {"environment", "delete", [&] { return gone(env->ID)(environments.Delete(env->ID)); },
       "environments", false},
      {"task", "delete", [&] { return gone(tsk.ID)(tasks.Delete(tsk.ID)); }, "tasks", false},
      {"project", "delete", [&] { return gone(proj.ID)(projects.Delete(proj.ID)); }, "projects",
       false},
      {"collection", "delete", [&] { return gone(col->ID)(collections.Delete(col->ID)); },
       "collections", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.op));
    // A new capture for each case keeps the count below to the lines of this one write.
    base::log::Capture log;
    auto written = c.write();
    // The write must report success although its queue row was refused. A failure ends the test
    // here, since the id is needed by both checks that follow.
    ASSERT_TRUE(written) << written.error().text();
    // Exactly one line: a lost change may be neither silent nor reported twice.
    EXPECT_EQ(log.Count(notQueued(c.type, *written, c.op)), 1u)
        << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    // The table name comes from the case list and is put into the text, while the id is bound. One
    // row is expected after a create or update, none after a delete.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {} WHERE id = $1", c.table), {*written}),
              c.kept ? 1 : 0);
  }
  // None of the refused rows got in, and those queued during the set-up are still there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), queued);
}

// The automation's own change of a task is queued like any other update, and
// logged like one when the queue refuses it.
TEST_P(SyncQueue, AnAutomationChangeThatIsNotQueuedIsLogged) {
  const models::Project proj = project("u");
  const models::Task tsk = task(proj.ID);
  models::AutomationRuleInput ruleIn;
  ruleIn.Name = "R";
  ruleIn.TriggerType = "task_updated";
  ruleIn.Actions = R"([{"type":"set_status","status":"done"}])";
  ruleIn.IsEnabled = true;
  // The rule has to exist before the update below, which is what fires it. It is created ahead of
  // the trigger, so the refusal concerns only what the task update does.
  auto rule = WorkManagementRepository(mgr_).CreateAutomationRule(proj.ID, "u", ruleIn);
  ASSERT_TRUE(rule) << rule.error().text();
  exec(kRefuseQueue);
  models::TaskInput in;
  in.ProjectID = proj.ID;
  in.Title = "Renamed";
  base::log::Capture log;
  auto updated = TaskRepository(mgr_).Update(tsk.ID, "u", in);
  ASSERT_TRUE(updated) << updated.error().text();
  // The input names no status, so "done" can only have come from the rule: its change was stored
  // even though it was not queued.
  EXPECT_EQ(TaskRepository(mgr_).GetByID(tsk.ID)->Status, "done");
  // The update's own line and the automation's.
  EXPECT_EQ(log.Count(notQueued("task", tsk.ID, "update")), 2u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
}

// The queue is the local SQLite file's alone.
INSTANTIATE_TEST_SUITE_P(Engines, SyncQueue, ::testing::Values("sqlite"), testing::engineName);

}  // namespace
}  // namespace velquin::repository
