// The automation engine: after a task update, the rules of the task's
// project whose trigger fired and whose conditions hold run their actions
// (set status, priority or assignee, create a follow-up task, notify the
// assignee, or only record what they would do). The task's activity log is
// its only report; it never fails the update that started it.
//
// Owned by the repository package and called from the task store's update
// hook. It keeps no state: rules are read on every update, and each query,
// write and activity is a statement of its own through the Manager, so
// concurrent updates run their rules independently. The pure functions are
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/database/manager.hpp"
#include "internal/models/work.hpp"
#include "internal/models/workmgmt.hpp"
#include "internal/repository/work/task_repo.hpp"

namespace velquin::repository {

// One member of a rule's `conditions`; a missing or null member is empty.
struct automationCondition {
  std::string Field;
  std::string Operator;
  std::string Value;
};

// One member of a rule's `actions`; a missing or null member is empty.
struct automationAction {
  std::string Type;
  std::string Details;
  std::string Priority;
  std::string Status;
  std::string AssigneeID;
  std::string Title;
  std::string Body;
  std::string DueDate;
  std::string URL;
  std::string Delay;
};

// Runs the rules of newTask's project, oldest first, all on the values of
// this update: actions neither feed later rules nor start the engine again.
// `tasks` writes the activities and follow-up tasks; `db` is its Manager.
void runAutomationRules(const TaskRepository& tasks, database::Manager& db,
                        const std::string& userID, const models::Task& oldTask,
                        const models::Task& newTask);

bool automationTriggerMatches(std::string_view trigger, const models::Task& oldTask,
                              const models::Task& newTask);
// Absent or blank conditions hold; unreadable ones do not.
bool automationConditionMatches(const std::optional<std::string>& conditions,
                                const models::Task& task);
bool automationSingleConditionMatches(const automationCondition& condition,
                                      const models::Task& task);
std::string taskAutomationFieldValue(const models::Task& task, std::string_view field);

void executeAutomationActions(const TaskRepository& tasks, database::Manager& db,
                              const models::AutomationRule& rule, const std::string& userID,
                              const models::Task& task);
void createAutomationNotification(const TaskRepository& tasks, database::Manager& db,
                                  const models::AutomationRule& rule,
                                  const automationAction& action, const models::Task& task);

// Simple Unicode case folding, rune by rune.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace velquin::repository
