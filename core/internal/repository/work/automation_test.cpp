/*
 * Checks the automation rules of a task at three depths. The trigger, field and condition
 * functions are tested without a database, on copies of one sample task. A large table then calls
 * runAutomationRules directly with a before and an after task, and compares the activity trail,
 * the stored task and the published events. Further tests drop tables to provoke failures and go
 * through TaskRepository::Update to show where the rules sit in a real update. The database tests
 * share one fixture and run once per engine.
 */
#include "internal/repository/work/automation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/repository/work/work_store_fixture.hpp"
#include "internal/repository/work/workmgmt_repo.hpp"

namespace velquin::repository {
namespace {

using base::Time;
using models::NullString;
using models::NullTime;
using Opt = std::optional<std::string>;
using Edit = std::function<void(models::Task&)>;

Time at(const char* rfc3339) { return Time::ParseRFC3339(rfc3339).value(); }

// The blanks around the tags and the assignee let the field test show trimming. The due date has
// half a second and a +02:00 offset, so tests can tell an instant from its spelling:
// 11:30:00.5+02:00 equals 09:30:00.5Z.
models::Task sample() {
  models::Task t;
  t.ID = "t1";
  t.ProjectID = "p1";
  t.Title = "Fix Login";
  t.Status = "done";
  t.Priority = "high";
  t.Tags = NullString::Of(" api, auth ");
  t.AssigneeID = NullString::Of(" u-7 ");
  t.DueDate = NullTime::Of(at("2024-05-01T11:30:00.5+02:00"));
  return t;
}

// Three trigger names compare the task before and after. Other texts fire unconditionally, and
// since names are matched exactly, "Status_Changed" and " status_changed" count as such other
// texts and fire even when both tasks are equal.
TEST(AutomationRules, TriggersFire) {
  const Edit same = [](models::Task&) {};
  struct Case {
    const char* name;
    std::string trigger;
    Edit old, now;  // applied to the task before, respectively after, the update
    bool want;
  } cases[] = {
      {"status changed", "status_changed", same, [](auto& t) { t.Status = "todo"; }, true},
      {"status kept", "status_changed", same, [](auto& t) { t.Title = "x"; }, false},
      {"status differs only in bytes", "status_changed", same, [](auto& t) { t.Status = "Done"; },
       true},
      {"priority changed", "priority_changed", same, [](auto& t) { t.Priority = "low"; }, true},
      {"priority kept", "priority_changed", same, same, false},
      {"due date cleared", "due_date_changed", same, [](auto& t) { t.DueDate = {}; }, true},
      {"due date set", "due_date_changed", [](auto& t) { t.DueDate = {}; }, same, true},
      {"due date set, not before", "due_date_changed", same, same, false},
      {"due date moved", "due_date_changed", same,
       [](auto& t) { t.DueDate = NullTime::Of(at("2024-05-02T00:00:00Z")); }, true},
      {"same instant, other offset", "due_date_changed", same,
       [](auto& t) { t.DueDate = NullTime::Of(at("2024-05-01T09:30:00.5Z")); }, false},
      {"both unset", "due_date_changed", [](auto& t) { t.DueDate = {}; },
       [](auto& t) { t.DueDate = {}; }, false},
      {"task_updated", "task_updated", same, same, true},
      {"empty trigger", "", same, same, true},
      {"unknown trigger", "Status_Changed", same, same, true},
      {"trigger with blanks is unknown", " status_changed", same, same, true},
  };
  // Both tasks start from equal samples, so a difference can come only from the two edits. In
  // "both unset" each edit clears the date, which leaves nothing changed and gives false.
  for (const auto& c : cases) {
    auto o = sample(), n = sample();
    c.old(o);
    c.now(n);
    EXPECT_EQ(automationTriggerMatches(c.trigger, o, n), c.want) << c.name;
  }
}

// Field names are trimmed and matched without regard to case, so " STATUS " reads "done". Values
// are trimmed at their ends while inner blanks stay, as in "api, auth". The due date keeps its own
// offset but loses the fraction of a second.
TEST(AutomationRules, FieldValuesAndConditions) {
  const auto t = sample();
  const std::pair<const char*, const char*> fields[] = {
      {"status", "done"},    {" STATUS ", "done"},
      {"priority", "high"},  {"title", "Fix Login"},
      {"tags", "api, auth"}, {"assignee_id", "u-7"},
      {"request_id", ""},    {"due_date", "2024-05-01T11:30:00+02:00"},
      {"description", ""},
  };
  for (const auto& [field, want] : fields)
    EXPECT_EQ(taskAutomationFieldValue(t, field), want) << field;

  // Absent, blank, null and empty-list conditions accept the task, while text that cannot be read
  // as conditions rejects it. One object works like a list of one, and a list needs all its
  // members to hold: status "done" with priority "low" fails on the sample, whose priority is
  // "high". An unknown field reads as empty, so it equals "" but not "x".
  struct Case {
    Opt conditions;
    bool want;
  } cases[] = {
      {std::nullopt, true},
      {" \n ", true},
      {"[]", true},
      {"null", true},
      {R"({"field":"status","operator":"equals","value":"DONE"})", true},
      {R"({"field":"status","value":"DoNe"})", true},  // no operator: equals
      {R"({"field":"status","operator":"Equals","value":"done"})", false},
      {R"({"field":"status","operator":"equals","value":" done"})", false},  // value not trimmed
      {R"({"field":"status","operator":"not_equals","value":"DONE"})", false},
      {R"({"field":"status","operator":"not_equals","value":"todo"})", true},
      {R"({"field":"title","operator":"contains","value":"LOGIN"})", true},
      {R"({"field":"title","operator":"contains","value":""})", true},
      {R"({"field":"title","operator":"contains","value":"logout"})", false},
      {R"({"field":"nonsense","operator":"equals","value":""})", true},
      {R"({"field":"nonsense","operator":"equals","value":"x"})", false},
      {R"({"field":"status","operator":"equals","value":null,"extra":1})", false},
      {R"([{"field":"status","value":"done"},{"field":"priority","value":"HIGH"}])", true},
      {R"([{"field":"status","value":"done"},{"field":"priority","value":"low"}])", false},
      {R"([null])", true},                         // an empty condition: "" equals ""
      {R"({"field":"status","value":5})", false},  // a member that is not a string
      {R"([{"field":"status","value":"done"},"x"])", false},
      {R"({broken)", false},
      {R"("done")", false},
      {R"([{"field":"status","value":"done"}] trailing)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(automationConditionMatches(c.conditions, t), c.want)
        << c.conditions.value_or("<absent>");
  }

  // Simple case folding, not only ASCII.
  EXPECT_TRUE(equalFold("ÉTÉ", "été"));
  // The ß stays as it is on both sides; simple folding maps one character to one and does not turn
  // it into "ss".
  EXPECT_TRUE(equalFold("Straße", "STRAßE"));
  EXPECT_TRUE(equalFold("\u212A", "k"));  // the Kelvin sign folds to k
  // A common beginning is not enough: both texts must end together.
  EXPECT_FALSE(equalFold("abc", "ab"));
}

// Adds to the store fixture what the rule tests need: putting rules into the database in a known
// order, and reading back the trail and its authors.
class Automation : public testing::WorkStoreTest {
 protected:
  // Left-out conditions are stored as absent, which accepts any task. Rules are enabled unless a
  // case says otherwise.
  struct Rule {
    std::string trigger;
    Opt conditions;
    std::string actions;
    bool enabled = true;
  };

  // Rules named R1, R2, ... that run in that order; inserted newest first, so
  // only their creation times give the order.
  void addRules(const std::string& projectID, const std::vector<Rule>& rules) {
    WorkManagementRepository repo(mgr_);
    // Counts down on an unsigned index: the test comes before the decrement, so three rules give
    // 2, 1, 0 and the body never sees a wrapped value.
    for (size_t i = rules.size(); i-- > 0;) {
      const auto& r = rules[i];
      auto made = repo.CreateAutomationRule(
          projectID, "rule-owner",
          {"R" + std::to_string(i + 1), r.trigger, r.conditions, r.actions, r.enabled});
      // A failed assertion leaves only this helper, not the test that called it.
      ASSERT_TRUE(made) << made.error().text();
      // Creation times are overwritten because rules made in quick succession could not be relied
      // on to differ in order. R1 gets second 00 and R2 second 01; the index fills a single digit,
      // so one call can take up to ten rules.
      exec("UPDATE automation_rules SET created_at = $1 WHERE id = $2",
           {"2024-01-01 00:00:0" + std::to_string(i) + "+00:00", made->ID});
    }
  }

  std::vector<ActivityChange> automationTrail(const std::string& taskID) {
    std::vector<ActivityChange> out;
    for (auto& a : activities(taskID)) {
      // The prefix keeps both "automation" and the longer names such as "automation_run", and
      // drops entries like "create" that do not come from rules.
      if (a.Action.starts_with("automation")) out.push_back(std::move(a));
    }
    return out;
  }

  std::vector<std::string> actors(const std::string& taskID, const std::string& action) {
    std::vector<std::string> out;
    // The query sets no order, so callers either expect a single entry or check each one by
    // itself. A failed query gives an empty list.
    auto rows = mgr_.Query("SELECT user_id FROM task_activities WHERE task_id = $1 AND action = $2",
                           {taskID, action});
    if (rows) {
      for (const auto& r : rows->rows) out.push_back(r[0].AsText());
    }
    return out;
  }

  // Reads the row again, so that a check sees what the rules wrote and not the test's own copy of
  // the task.
  models::Task stored(const std::string& id) { return TaskRepository(mgr_).GetByID(id).value(); }
};

// Gathered right after the run, before the subscriptions are given up, so the checks need no
// access to them.
struct Effects {
  models::Task task;                            // as stored after the rules ran
  std::vector<std::string> taskEvents;          // of the project
  std::vector<std::string> notificationEvents;  // of "u-7"
};

TEST_P(Automation, RulesActionsAndTheirTrail) {
  // The two entries left by an action whose type has no effect of its own, such as "a", or by the
  // fallback action. The first is written before the action, the second by it.
  const auto matched = [](const char* rule, const char* type) {
    return std::vector<ActivityChange>{
        {"automation_run", "Automation \"" + std::string(rule) + "\" running action " + type},
        {"automation", "Automation \"" + std::string(rule) + "\" matched"}};
  };
  // Just the first of those entries, for actions that follow it with an entry of their own or with
  // none.
  const auto run = [](const char* rule, const char* type) {
    return ActivityChange{"automation_run",
                          "Automation \"" + std::string(rule) + "\" running action " + type};
  };
  const Edit done = [](models::Task& t) { t.Status = "done"; };
  // The assignee too exists only in the task handed to the rules. That notify_assignee still
  // reaches "u-7" shows that it reads this task and not the stored row.
  const Edit assigned = [](models::Task& t) {
    t.Status = "done";
    t.AssigneeID = NullString::Of("u-7");
  };
  using Check = std::function<void(const Effects&)>;

  struct Case {
    const char* name;
    std::vector<Rule> rules;
    Edit change;
    std::vector<ActivityChange> want;
    // When this is left empty, the loop checks instead that the stored status is unchanged and
    // that no event came out.
    Check check = nullptr;
  };
  const std::string notify = R"([{"type":"notify_assignee"}])";
  const std::vector<Case> cases = {
      {"status change fires its rule",
       {{"status_changed", {}, R"([{"type":"note","details":" noted "}])"}},
       done,
       {run("R1", "note"), {"automation", "noted"}}},
      {"status kept: quiet",
       {{"status_changed", {}, R"([{"type":"note"}])"}},
       [](auto& t) { t.Title = "New"; },
       {}},
      {"disabled rule never runs", {{"task_updated", {}, R"([{"type":"note"}])", false}}, done, {}},
      {"every trigger but the changed ones always fires, oldest first",
       {{"task_updated", {}, R"([{"type":"a"}])"},
        {"", {}, R"([{"type":"b"}])"},
        {"Status_Changed", {}, R"([{"type":"c"}])"}},
       [](auto&) {},
       [&] {
         // Joins the pairs of the three rules into six entries. R1 comes first although it was
         // inserted last, because the creation time decides.
         auto v = matched("R1", "a");
         for (auto x : {matched("R2", "b"), matched("R3", "c")})
           v.insert(v.end(), x.begin(), x.end());
         return v;
       }()},
      {"unreadable conditions skip without a trace",
       {{"task_updated", R"({"field":"status")", R"([{"type":"a"}])"}},
       done,
       {}},
      {"conditions are tested on the update's values",
       {{"task_updated", R"({"field":"status","value":"todo"})", R"([{"type":"a"}])"},
        {"task_updated", R"([{"field":"status","value":"DONE"}])", R"([{"type":"b"}])"}},
       done,
       matched("R2", "b")},
      {"actions as one object fall back to one activity",
       {{"task_updated", {}, R"({"type":"set_status"})"}},
       done,
       matched("R1", "create_activity")},
      {"empty actions fall back",
       {{"task_updated", {}, ""}},
       done,
       matched("R1", "create_activity")},
      {"broken actions fall back",
       {{"task_updated", {}, "[{"}},
       done,
       matched("R1", "create_activity")},
      {"a member that is not a string falls back",
       {{"task_updated", {}, R"([{"type":1}])"}},
       done,
       matched("R1", "create_activity")},
      {"null and empty actions do nothing",
       {{"task_updated", {}, "null"}, {"task_updated", {}, " [ ] "}},
       done,
       {}},
      {"blank details read as matched",
       {{"task_updated", {}, R"([{"type":"create_activity","details":"  "}])"}},
       done,
       matched("R1", "create_activity")},
      {"delay and webhook only record",
       {{"task_updated",
         {},
         R"([{"type":"delay","delay":"5m "},{"type":"webhook","url":"http://h/x"}])"}},
       done,
       {run("R1", "delay"),
        {"automation_delay", "Automation \"R1\" registered delay 5m"},
        run("R1", "webhook"),
        {"automation_webhook", "Automation \"R1\" would call webhook http://h/x"}}},
      {"set_status without a status sets done",
       {{"task_updated", {}, R"([{"type":"set_status"}])"}},
       [](auto& t) { t.Title = "New"; },
       {run("R1", "set_status"), {"automation_set_status", "Automation \"R1\" set status to done"}},
       [this](const Effects& e) {
         EXPECT_EQ(e.task.Status, "done");
         const std::string updated = R"({"type":"updated","project_id":")" + e.task.ProjectID +
                                     R"(","task_id":")" + e.task.ID + "\"}";
         // The run is called directly and not through an update, so this one event can come only
         // from the rule's own write.
         EXPECT_EQ(e.taskEvents, std::vector<std::string>{updated});
         // Queued like any other task update, with the state after the rule.
         if (sqlite()) {
           auto rows = syncRows();
           ASSERT_FALSE(rows.empty());
           // The queue was emptied before the run, so the last entry is the one made by the rule.
           EXPECT_EQ(rows.back().item_id, e.task.ID);
           EXPECT_EQ(rows.back().operation, "update");
           // Comparing with the task as stored proves that the entry was made from the written
           // row, not from the task passed in.
           EXPECT_EQ(rows.back().payload, models::ToJSON(e.task));
         }
       }},
      {"set_status of blanks sets todo",
       {{"task_updated", {}, R"([{"type":"set_status","status":"  "}])"}},
       done,
       {run("R1", "set_status"), {"automation_set_status", "Automation \"R1\" set status to todo"}},
       [](const Effects& e) { EXPECT_EQ(e.task.Status, "todo"); }},
      {"set_status trims and lower-cases",
       {{"task_updated", {}, R"([{"type":"set_status","status":" In Review "}])"}},
       done,
       {run("R1", "set_status"),
        {"automation_set_status", "Automation \"R1\" set status to in review"}},
       [](const Effects& e) { EXPECT_EQ(e.task.Status, "in review"); }},
      {"set_priority: empty is high, unknown is medium, known kept",
       {{"task_updated",
         {},
         R"([{"type":"set_priority"},{"type":"set_priority","priority":"bogus"},)"
         R"({"type":"set_priority","priority":" URGENT "}])"}},
       done,
       {run("R1", "set_priority"),
        {"automation_set_priority", "Automation \"R1\" set priority to high"},
        run("R1", "set_priority"),
        {"automation_set_priority", "Automation \"R1\" set priority to medium"},
        run("R1", "set_priority"),
        {"automation_set_priority", "Automation \"R1\" set priority to urgent"}},
       [this](const Effects& e) {
         // The three actions run in order and the last one wins: high, then medium for the unknown
         // word, then urgent.
         EXPECT_EQ(e.task.Priority, "urgent");
         // Each action saves and announces its own change; they are not merged into one update.
         EXPECT_EQ(e.taskEvents.size(), 3u);
         if (sqlite()) {
           EXPECT_EQ(syncRows().size(), 3u);  // one per change
         }
       }},
      {"assign_user with a blank id only runs",
       {{"task_updated", {}, R"([{"type":"assign_user","assignee_id":"  "}])"}},
       done,
       {run("R1", "assign_user")},
       [this](const Effects& e) {
         // A blank id does not clear the assignee. The action is recorded as run and then does
         // nothing: no write, no event, no queue entry.
         EXPECT_FALSE(e.task.AssigneeID.Valid);
         EXPECT_TRUE(e.taskEvents.empty());
         if (sqlite()) {
           EXPECT_TRUE(syncRows().empty());
         }
       }},
      {"assign_user keeps the id as given",
       {{"task_updated", {}, R"([{"type":"assign_user","assignee_id":"u-9 "}])"}},
       done,
       {run("R1", "assign_user"), {"automation_assign", "Automation \"R1\" assigned task"}},
       [](const Effects& e) {
         // The trailing blank survives, unlike in set_status and set_priority, which trim their
         // values.
         EXPECT_EQ(e.task.AssigneeID, NullString::Of("u-9 "));
         EXPECT_EQ(e.taskEvents.size(), 1u);
       }},
      {"create_task without a title makes a follow-up",
       {{"task_updated", {}, R"([{"type":"create_task"}])"}},
       done,
       {run("R1", "create_task"),
        {"automation_create_task", "Automation \"R1\" created task \"Follow-up for T\""}},
       [this](const Effects& e) {
         auto all = TaskRepository(mgr_).GetByProject(e.task.ProjectID);
         ASSERT_TRUE(all);
         ASSERT_EQ(all->size(), 2u);
         // The new task sorts after the first one, since its sort order is higher, so it is the
         // last in the list.
         const auto& n = all->back();
         EXPECT_EQ(n.Title, "Follow-up for T");
         // The new task belongs to the user who made the update, not to "u1", who created the
         // first task, nor to the owner of the rule.
         EXPECT_EQ(n.UserID, "editor");
         EXPECT_EQ(n.Status, "todo");
         // Taken over from the first task, which the loop creates as urgent; the usual default
         // would be medium.
         EXPECT_EQ(n.Priority, "urgent");
         // One more than the 5 given to the first task, which places the follow-up right behind
         // it.
         EXPECT_EQ(n.SortOrder, 6);
         EXPECT_EQ(n.Description, NullString::Of(""));
         EXPECT_FALSE(n.DueDate.Valid);
         // A single "create" entry also shows that the project's "task_updated" rule did not run
         // for the task it had just made, so rules do not feed on themselves here.
         EXPECT_EQ(activities(n.ID), (std::vector<ActivityChange>{{"create", "Task created"}}));
         ASSERT_EQ(e.taskEvents.size(), 1u);
         EXPECT_NE(e.taskEvents[0].find(R"("type":"created")"), std::string::npos);
       }},
      {"create_task with title, body and due date",
       {{"task_updated",
         {},
         R"([{"type":"create_task","title":" Next ","body":" b ","due_date":" 2024-06-01 "}])"}},
       done,
       {run("R1", "create_task"),
        {"automation_create_task", "Automation \"R1\" created task \"Next\""}},
       [this](const Effects& e) {
         auto all = TaskRepository(mgr_).GetByProject(e.task.ProjectID);
         ASSERT_TRUE(all);
         ASSERT_EQ(all->size(), 2u);
         // The title is trimmed but the body keeps its blanks. The due date is trimmed and, being
         // a plain date, is read as midnight UTC.
         EXPECT_EQ(all->back().Description, NullString::Of(" b "));
         EXPECT_EQ(all->back().DueDate, NullTime::Of(at("2024-06-01T00:00:00Z")));
       }},
      {"notify_assignee without an assignee skips",
       {{"task_updated", {}, notify}},
       done,
       {run("R1", "notify_assignee"),
        {"automation_skip", "Automation \"R1\" skipped notification because task has no assignee"}},
       [this](const Effects& e) {
         // The trail has two authors: the run entry carries the user who made the update, while
         // the outcome of a notification carries the owner of the rule.
         EXPECT_EQ(actors(e.task.ID, "automation_skip"), std::vector<std::string>{"rule-owner"});
         EXPECT_EQ(actors(e.task.ID, "automation_run"), std::vector<std::string>{"editor"});
         // Counts the whole table, which works because the loop empties it before each run.
         EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);
       }},
      {"notify_assignee writes a notification with default texts",
       {{"task_updated", {}, notify}},
       assigned,
       {run("R1", "notify_assignee"), {"automation_notify", "Automation \"R1\" notified assignee"}},
       [this](const Effects& e) {
         auto list = WorkManagementRepository(mgr_).GetNotifications("u-7");
         ASSERT_TRUE(list);
         ASSERT_EQ(list->size(), 1u);
         const auto& n = (*list)[0];
         EXPECT_EQ(n.Type, "automation");
         EXPECT_EQ(n.Title, "Automation: R1");
         EXPECT_EQ(n.Body, Opt("Task \"T\" matched automation \"R1\"."));
         EXPECT_EQ(n.TaskID, Opt(e.task.ID));
         EXPECT_EQ(n.ProjectID, Opt(e.task.ProjectID));
         EXPECT_FALSE(n.IsRead);
         // Subscribers get the ids but not the text, so the event must name the notification that
         // was really stored.
         EXPECT_EQ(e.notificationEvents,
                   std::vector<std::string>{R"({"type":"created","notification_id":")" + n.ID +
                                            R"(","user_id":"u-7"})"});
         EXPECT_EQ(actors(e.task.ID, "automation_notify"), std::vector<std::string>{"rule-owner"});
       }},
      {"notify_assignee with its own title and body",
       {{"task_updated", {}, R"([{"type":"notify_assignee","title":" Look ","body":"  soon  "}])"}},
       assigned,
       {run("R1", "notify_assignee"), {"automation_notify", "Automation \"R1\" notified assignee"}},
       [this](const Effects&) {
         auto list = WorkManagementRepository(mgr_).GetNotifications("u-7");
         ASSERT_TRUE(list);
         ASSERT_EQ(list->size(), 1u);
         // Here the title keeps its blanks and the body is trimmed, the reverse of create_task.
         EXPECT_EQ((*list)[0].Title, " Look ");
         EXPECT_EQ((*list)[0].Body, Opt("soon"));
       }},
      {"a later rule sees the update, not the earlier rule's change",
       {{"status_changed", {}, R"([{"type":"set_status","status":"blocked"}])"},
        {"status_changed", R"({"field":"status","value":"done"})", R"([{"type":"b"}])"}},
       done,
       [&] {
         // R1 has already stored "blocked" when R2 is tested, yet R2 asks for "done" and still
         // fires, because both rules are tested on the task passed to the run. R2 then writes no
         // status, so "blocked" stays.
         std::vector<ActivityChange> v = {
             run("R1", "set_status"),
             {"automation_set_status", "Automation \"R1\" set status to blocked"}};
         auto m = matched("R2", "b");
         v.insert(v.end(), m.begin(), m.end());
         return v;
       }(),
       [](const Effects& e) { EXPECT_EQ(e.task.Status, "blocked"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A project of its own keeps the rules of earlier cases away from this task.
    const auto p = project("u1");
    models::TaskInput in;
    in.ProjectID = p.ID;
    in.Title = "T";
    in.Priority = "urgent";
    // The follow-up case counts on this number: it expects 6 for the new task.
    in.SortOrder = 5;
    auto created = TaskRepository(mgr_).Create("u1", in);
    ASSERT_TRUE(created);
    addRules(p.ID, c.rules);
    // Each case sees only what its own rules leave behind.
    exec("DELETE FROM notifications");
    // Creating the project and the task queued entries of their own; without this the checks that
    // count the queue would be off by two.
    if (sqlite()) exec("DELETE FROM sync_queue");
    const models::Task oldTask = *created;
    models::Task newTask = oldTask;
    c.change(newTask);

    // Subscribed after the task is created, so that its own event stays out, and before the run,
    // so that none of the rules' events is missed.
    auto taskSub = realtime::SubscribeTasks(p.ID);
    auto noteSub = realtime::SubscribeNotifications("u-7");
    // The user passed here, "editor", differs from the task's creator and the rule's owner, so a
    // mixed-up author shows.
    runAutomationRules(TaskRepository(mgr_), mgr_, "editor", oldTask, newTask);
    Effects e{stored(oldTask.ID), taken(taskSub), taken(noteSub)};
    realtime::UnsubscribeTasks(p.ID, taskSub);
    realtime::UnsubscribeNotifications("u-7", noteSub);

    // Compares the complete trail in order, so an extra, missing or swapped entry fails the case.
    EXPECT_EQ(automationTrail(oldTask.ID), c.want);
    // These are entries written in the updating user's name. Notification outcomes are left out
    // because they carry the rule's owner, which their own cases check.
    for (const auto& action : {"automation_run", "automation", "automation_set_status"}) {
      for (const auto& who : actors(oldTask.ID, action)) EXPECT_EQ(who, "editor") << action;
    }
    if (c.check) {
      c.check(e);
    } else {
      EXPECT_EQ(e.task.Status, oldTask.Status);
      EXPECT_TRUE(e.taskEvents.empty());
      EXPECT_TRUE(e.notificationEvents.empty());
    }
  }
}

// The first run meets a failing action, the second a failing load of the rules. Neither stops the
// caller; both are visible only as entries in the trail.
TEST_P(Automation, FailuresLeaveTheirTrace) {
  const auto p = project("u1");
  auto t = task(p.ID);
  addRules(p.ID, {{"task_updated", {}, R"([{"type":"notify_assignee"},{"type":"next"}])"}});
  // Without an assignee the action would be skipped before it ever touched the dropped table.
  t.AssigneeID = NullString::Of("u-7");
  exec("DROP TABLE notifications");
  // The same task serves as before and after, which is enough because "task_updated" fires without
  // a change.
  runAutomationRules(TaskRepository(mgr_), mgr_, "editor", t, t);
  auto trail = automationTrail(t.ID);
  // Two entries per action: run and error for the notification, run and matched for the next one.
  ASSERT_EQ(trail.size(), 4u);
  EXPECT_EQ(trail[1].Action, "automation_error");
  EXPECT_TRUE(trail[1].Details.starts_with("Automation \"R1\" failed notification: "))
      << trail[1].Details;
  // The rest of the text comes from the database engine and differs between the two, so the test
  // asks only that there is some.
  EXPECT_GT(trail[1].Details.size(), std::string("Automation \"R1\" failed notification: ").size());
  EXPECT_EQ(actors(t.ID, "automation_error"), std::vector<std::string>{"rule-owner"});
  // The next action still runs.
  EXPECT_EQ(trail[3], (ActivityChange{"automation", "Automation \"R1\" matched"}));

  exec("DROP TABLE automation_rules");
  runAutomationRules(TaskRepository(mgr_), mgr_, "editor", t, t);
  trail = automationTrail(t.ID);
  // The trail keeps the four entries of the first run. The second adds just one, since without
  // rules there is no action to announce.
  ASSERT_EQ(trail.size(), 5u);
  EXPECT_EQ(trail[4].Action, "automation_error");
  EXPECT_TRUE(trail[4].Details.starts_with("Failed to load automations: ")) << trail[4].Details;
}

// The task store's update hook: the rules run after the update's own queue
// entry and activities and before its event, and the update answers with the
// task as the user set it.
TEST_P(Automation, TaskUpdateRunsTheRules) {
  const auto p = project("u1");
  const auto t = task(p.ID);
  // The rule answers a status change with another status change. The trail below holds a single
  // run, so the rule's own write does not fire it again.
  addRules(p.ID, {{"status_changed", {}, R"([{"type":"set_status","status":"archived"}])"}});
  auto events = realtime::SubscribeTasks(p.ID);
  models::TaskInput in;
  in.ProjectID = p.ID;
  in.Title = t.Title;
  in.Status = "done";
  auto u = TaskRepository(mgr_).Update(t.ID, "editor", in);
  ASSERT_TRUE(u) << u.error().text();
  // The caller gets "done" although the row already says "archived"; only a fresh read shows what
  // the rule did.
  EXPECT_EQ(u->Status, "done");
  EXPECT_EQ(stored(t.ID).Status, "archived");
  EXPECT_EQ(activities(t.ID),
            (std::vector<ActivityChange>{
                {"create", "Task created"},
                {"status_change", R"(Moved status from "todo" to "done")"},
                {"automation_run", "Automation \"R1\" running action set_status"},
                {"automation_set_status", "Automation \"R1\" set status to archived"}}));
  const std::string updated =
      R"({"type":"updated","project_id":")" + p.ID + R"(","task_id":")" + t.ID + "\"}";
  // Both events have the same text because they carry ids and no state: one is from the rule's
  // write and one from the update.
  EXPECT_EQ(taken(events), (std::vector<std::string>{updated, updated}));
  realtime::UnsubscribeTasks(p.ID, events);
  if (sqlite()) {
    auto rows = syncRows();
    ASSERT_EQ(rows.size(), 4u);  // project, task created, the update, the rule's change
    // The queue keeps both states in the order they were written, so replaying it ends at
    // "archived" like the table.
    EXPECT_EQ(rows[2].payload["status"], "done");
    EXPECT_EQ(rows[3].payload["status"], "archived");
  }
}

// Runs each test of the fixture once per engine. The AutomationRules tests need no database and
// stay outside.
INSTANTIATE_TEST_SUITE_P(Engines, Automation, ::testing::Values("sqlite", "postgres"),
                         testing::engineName);

}  // namespace
}  // namespace velquin::repository
