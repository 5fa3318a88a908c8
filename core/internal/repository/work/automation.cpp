/*
 * Runs a project's automation rules against one task update. runAutomationRules loads the rules
 * and filters them by enabled flag, trigger and conditions; executeAutomationActions then carries
 * out the actions of each rule left, in their listed order. Conditions and actions are JSON text,
 * parsed anew for each run into small records of strings. Column changes are written directly,
 * queued for sync and then announced to realtime listeners, while outcomes go to the task's
 * activity log. A failing action does not stop those after it.
 */
#include "internal/repository/work/automation.hpp"

#include <utf8proc.h>

#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "internal/realtime/notifications.hpp"
#include "internal/realtime/tasks.hpp"
#include "internal/repository/work/project_repo.hpp"
#include "internal/repository/sync_payload.hpp"
#include "internal/repository/work/workmgmt_repo.hpp"

namespace velquin::repository {

namespace {

using base::ordered_json;

// Counts text made only of white space as empty, so a field filled with spaces gets the same
// default as a missing one.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// "Automation "<name>"" opens every text the engine writes.
std::string prefix(const models::AutomationRule& rule) {
  return "Automation " + inQuotes(rule.Name);
}

// Reads the named string members of one object; null or missing members
// stay empty, other names are ignored, any other member type fails.
bool readMembers(const ordered_json& obj,
                 std::initializer_list<std::pair<const char*, std::string*>> members) {
  if (obj.is_null()) return true;  // a null element reads as the empty record
  if (!obj.is_object()) return false;
  for (const auto& [key, into] : members) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) continue;
    // Members read before the bad one have already been stored, so callers must drop the record on
    // false, as both parsers here do.
    if (!it->is_string()) return false;
    *into = it->get<std::string>();
  }
  return true;
}

// Values must be JSON strings: {"field": "title", "value": 3} fails, and the rule then does not
// match at all.
bool readCondition(const ordered_json& j, automationCondition& c) {
  return readMembers(j, {{"field", &c.Field}, {"operator", &c.Operator}, {"value", &c.Value}});
}

bool readAction(const ordered_json& j, automationAction& a) {
  return readMembers(j, {{"type", &a.Type},
                         {"details", &a.Details},
                         {"priority", &a.Priority},
                         {"status", &a.Status},
                         {"assignee_id", &a.AssigneeID},
                         {"title", &a.Title},
                         {"body", &a.Body},
                         {"due_date", &a.DueDate},
                         {"url", &a.URL},
                         {"delay", &a.Delay}});
}

// The actions of a rule; nullopt when the text is no JSON array of action
// objects (null counts as an empty array).
std::optional<std::vector<automationAction>> parseActions(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return std::nullopt;
  std::vector<automationAction> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return std::nullopt;
  for (const auto& el : *j) {
    automationAction a;
    // One unreadable element rejects the whole list, so a rule never runs only some of its actions
    // because of a bad entry. The caller tells nullopt from an empty list: the first records a
    // match, the second does nothing.
    if (!readAction(el, a)) return std::nullopt;
    out.push_back(std::move(a));
  }
  return out;
}

char32_t foldLower(char32_t r) {
  // Maps one code point to one code point, so a letter whose full mapping is longer, such as ß to
  // SS, is not expanded.
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}
char32_t foldUpper(char32_t r) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

// RFC 3339 at the time's own offset, without a fraction.
std::string wholeSecondText(const base::Time& t) {
  return base::Time::FromUnix(t.Unix(), 0, t.Offset()).RFC3339();
}

// An automation's direct change of one task column, queued for the sync
// client like any other task update so the team server sees it too.
bool updateTaskColumn(const TaskRepository& tasks, database::Manager& db, const char* statement,
                      const std::string& value, const models::Task& task) {
  // The statement must take the value as $1 and the task id as $2. It bypasses the task store's
  // update, whose hook starts this engine, so an action cannot set off the rules again.
  if (!db.Exec(statement, {value, task.ID})) return false;
  // The row is read again because `task` still holds the values from before this change, and the
  // queued payload must carry the new ones. If the read fails the change still stands: it is
  // logged as not queued and the result stays true.
  if (auto stored = tasks.GetByID(task.ID)) {
    queueSync(db, "task", task.ID, "update", models::ToJSON(*stored));
  } else {
    logNotQueued("task", task.ID, "update", stored.error());
  }
  return true;
}

void publishUpdated(const models::Task& task) {
  realtime::PublishTask({realtime::kTaskUpdated, task.ProjectID, task.ID});
}

}  // namespace

// Each side advances by its own rune size, since matching letters can differ in length: the Kelvin
// sign takes three bytes and "k" one.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ra = base::DecodeRune(a, i);
    const auto rb = base::DecodeRune(b, j);
    i += ra.size;
    j += rb.size;
    if (ra.rune == rb.rune) continue;
    // Both directions are needed. Final sigma "ς" and "σ" differ in lower case but share the
    // capital "Σ", so only the upper-case comparison matches them.
    if (foldLower(ra.rune) == foldLower(rb.rune) || foldUpper(ra.rune) == foldUpper(rb.rune)) {
      continue;
    }
    return false;
  }
  // Text left over on either side means a difference: "done" against "done!" ends the loop with
  // one byte unread and gives false.
  return i == a.size() && j == b.size();
}

// Trigger names are compared exactly, so a different letter case counts as unknown and falls
// through to the last return.
bool automationTriggerMatches(std::string_view trigger, const models::Task& oldTask,
                              const models::Task& newTask) {
  if (trigger == "status_changed") return oldTask.Status != newTask.Status;
  if (trigger == "priority_changed") return oldTask.Priority != newTask.Priority;
  if (trigger == "due_date_changed") {
    const auto& o = oldTask.DueDate;
    const auto& n = newTask.DueDate;
    // Setting or clearing the date is a change in itself. Times are compared only when both are
    // present, and two absent dates are no change.
    if (o.Valid != n.Valid) return true;
    return o.Valid && o.Time != n.Time;
  }
  return true;  // "task_updated", empty and unknown triggers fire on every update
}

// The field name is trimmed and lower-cased, so " Status " finds the status. An unknown name gives
// an empty string, just like an empty field: "equals" with an empty value holds for it, and
// "not_equals" with any text holds too.
std::string taskAutomationFieldValue(const models::Task& task, std::string_view field) {
  const std::string name = lowerText(base::TrimSpace(field));
  if (name == "status") return task.Status;
  if (name == "priority") return task.Priority;
  if (name == "title") return task.Title;
  if (name == "tags") return nullableDisplay(task.Tags);
  if (name == "request_id") return nullableDisplay(task.RequestID);
  if (name == "assignee_id") return nullableDisplay(task.AssigneeID);
  // A condition on the due date compares text, so its value must have this form, including the
  // offset; the same instant written with another offset does not match.
  if (name == "due_date") return task.DueDate.Valid ? wholeSecondText(task.DueDate.Time) : "";
  return "";
}

bool automationSingleConditionMatches(const automationCondition& c, const models::Task& task) {
  const std::string value = taskAutomationFieldValue(task, c.Field);
  // A condition without an operator means "equals". Operators are matched exactly, and one that is
  // not known makes the condition false, so a misspelt operator keeps the rule from running.
  if (c.Operator == "equals" || c.Operator.empty()) return equalFold(value, c.Value);
  if (c.Operator == "not_equals") return !equalFold(value, c.Value);
  if (c.Operator == "contains") {
    // Plain substring search on lower-cased text; an empty search value is found in every text.
    return lowerText(value).find(lowerText(c.Value)) != std::string::npos;
  }
  return false;
}

// The text may hold one condition object or an array in which all must hold. An empty array holds,
// and so does [null]: the null reads as an empty condition, which compares the empty value of an
// empty field with an empty text.
bool automationConditionMatches(const std::optional<std::string>& conditions,
                                const models::Task& task) {
  if (!conditions || blank(*conditions)) return true;
  auto j = base::ParseJSON(*conditions);
  if (!j) return false;
  if (j->is_null()) return true;
  if (j->is_array()) {
    std::vector<automationCondition> list;
    for (const auto& el : *j) {
      automationCondition c;
      if (!readCondition(el, c)) return false;
      list.push_back(std::move(c));
    }
    for (const auto& c : list) {
      if (!automationSingleConditionMatches(c, task)) return false;
    }
    return true;
  }
  automationCondition c;
  // Any other JSON, such as a bare string or number, counts as unreadable and does not match.
  if (!j->is_object() || !readCondition(*j, c)) return false;
  return automationSingleConditionMatches(c, task);
}

void createAutomationNotification(const TaskRepository& tasks, database::Manager& db,
                                  const models::AutomationRule& rule,
                                  const automationAction& action, const models::Task& task) {
  // These activities are recorded under the rule's own user, whereas executeAutomationActions
  // records under the user it is given.
  const std::string& actor = rule.UserID;
  if (!task.AssigneeID.Valid || blank(task.AssigneeID.String)) {
    (void)tasks.CreateActivity(task.ID, actor, "automation_skip",
                               prefix(rule) + " skipped notification because task has no assignee");
    return;
  }
  // A blank title or body is replaced by a generated one; text that is not blank is used as
  // written.
  const std::string title = blank(action.Title) ? "Automation: " + rule.Name : action.Title;
  const std::string body =
      blank(action.Body)
          ? "Task " + inQuotes(task.Title) + " matched automation " + inQuotes(rule.Name) + "."
          : action.Body;
  // The id is made here so that the stored row and the realtime message below carry the same one.
  const std::string id = base::NewUUID();
  const std::string& recipient = task.AssigneeID.String;
  auto r = db.Exec(
      "INSERT INTO notifications (id, user_id, task_id, project_id, type, title, body) VALUES "
      "($1, $2, $3, $4, $5, $6, $7)",
      {id, recipient, task.ID, task.ProjectID, "automation", title, nullableString(body)});
  if (!r) {
    (void)tasks.CreateActivity(task.ID, actor, "automation_error",
                               prefix(rule) + " failed notification: " + r.error().text());
    return;
  }
  // Published only after the insert succeeded, so a client that reacts by loading notifications
  // can find the row.
  realtime::PublishNotification({realtime::kNotificationCreated, id, recipient});
  (void)tasks.CreateActivity(task.ID, actor, "automation_notify",
                             prefix(rule) + " notified assignee");
}

// Every action works from the same `task`, which is not refreshed between actions. After a
// set_priority action, for example, a later create_task still copies the priority the task had
// before it.
void executeAutomationActions(const TaskRepository& tasks, database::Manager& db,
                              const models::AutomationRule& rule, const std::string& userID,
                              const models::Task& task) {
  auto actions = parseActions(rule.Actions);
  if (!actions) {
    automationAction fallback;
    fallback.Type = "create_activity";
    fallback.Details = prefix(rule) + " matched";
    actions = std::vector<automationAction>{fallback};
  }
  auto activity = [&](const char* action, const std::string& details) {
    (void)tasks.CreateActivity(task.ID, userID, action, details);
  };
  for (const auto& a : *actions) {
    // Written before the action runs, so an action that fails or is skipped below shows as a run
    // entry with no outcome after it.
    activity("automation_run", prefix(rule) + " running action " + a.Type);
    // Only the delay text is recorded; the loop does not wait, and the next action follows at
    // once.
    if (a.Type == "delay") {
      activity("automation_delay", prefix(rule) + " registered delay " + a.Delay);
    } else if (a.Type == "webhook") {
      // No request is sent; the address is only recorded.
      activity("automation_webhook", prefix(rule) + " would call webhook " + a.URL);
    } else if (a.Type == "set_status") {
      // Without a status the action completes the task. A given status is normalized first, and
      // the normalized text is what the row and the activity show.
      const std::string status = a.Status.empty() ? "done" : normalizeTaskStatus(a.Status);
      if (!updateTaskColumn(tasks, db,
                            "UPDATE tasks SET status = $1, updated_at = CURRENT_TIMESTAMP WHERE "
                            "id = $2",
                            status, task)) {
        // A failed write skips both the activity and the realtime message, so neither reports a
        // change that did not happen, and the next action goes on.
        continue;
      }
      activity("automation_set_status", prefix(rule) + " set status to " + status);
      publishUpdated(task);
    } else if (a.Type == "set_priority") {
      const std::string priority = a.Priority.empty() ? "high" : normalizeTaskPriority(a.Priority);
      if (!updateTaskColumn(tasks, db,
                            "UPDATE tasks SET priority = $1, updated_at = CURRENT_TIMESTAMP WHERE "
                            "id = $2",
                            priority, task)) {
        continue;
      }
      activity("automation_set_priority", prefix(rule) + " set priority to " + priority);
      publishUpdated(task);
    } else if (a.Type == "assign_user") {
      // A blank assignee leaves the task as it is; this action cannot be used to clear an
      // assignment.
      if (blank(a.AssigneeID)) continue;
      if (!updateTaskColumn(tasks, db,
                            "UPDATE tasks SET assignee_id = $1, updated_at = CURRENT_TIMESTAMP "
                            "WHERE id = $2",
                            a.AssigneeID, task)) {
        continue;
      }
      activity("automation_assign", prefix(rule) + " assigned task");
      publishUpdated(task);
    } else if (a.Type == "create_task") {
      models::TaskInput in;
      in.ProjectID = task.ProjectID;
      const auto title = base::TrimSpace(a.Title);
      in.Title = title.empty() ? "Follow-up for " + task.Title : std::string(title);
      in.Description = a.Body;
      in.Status = "todo";
      in.Priority = task.Priority;
      if (const auto due = base::TrimSpace(a.DueDate); !due.empty()) in.DueDate = std::string(due);
      // Places the follow-up one position after its source: a task at 4 gives 5. Other tasks are
      // not renumbered here, so two may share a position.
      in.SortOrder = task.SortOrder + 1;
      auto created = tasks.Create(userID, in);
      if (!created) continue;
      activity("automation_create_task",
               prefix(rule) + " created task " + inQuotes(created->Title));
    } else if (a.Type == "notify_assignee") {
      createAutomationNotification(tasks, db, rule, a, task);
    } else {
      // Takes "create_activity" and every type not named above, so an unknown action type is
      // recorded, not refused.
      activity("automation", blank(a.Details) ? prefix(rule) + " matched" : a.Details);
    }
  }
}

// The old task serves only the trigger test; conditions and actions see the new one. A failure to
// load the rules is recorded on the task and ends the run, since there is no status to return.
void runAutomationRules(const TaskRepository& tasks, database::Manager& db,
                        const std::string& userID, const models::Task& oldTask,
                        const models::Task& newTask) {
  auto rules = WorkManagementRepository(db).GetAutomationRules(newTask.ProjectID);
  if (!rules) {
    (void)tasks.CreateActivity(newTask.ID, userID, "automation_error",
                               "Failed to load automations: " + rules.error().text());
    return;
  }
  for (const auto& rule : *rules) {
    if (!rule.IsEnabled) continue;
    if (!automationTriggerMatches(rule.TriggerType, oldTask, newTask)) continue;
    if (!automationConditionMatches(rule.Conditions, newTask)) continue;
    executeAutomationActions(tasks, db, rule, userID, newTask);
  }
}

}  // namespace velquin::repository
