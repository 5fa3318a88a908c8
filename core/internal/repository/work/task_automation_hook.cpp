#include "internal/repository/work/automation.hpp"
#include "internal/repository/work/task_repo.hpp"

namespace velquin::repository {

// A task update hands the change to the project's automation rules.
void TaskRepository::runAutomationRules(const std::string& userID, const models::Task& oldTask,
                                        const models::Task& newTask) const {
  repository::runAutomationRules(*this, db, userID, oldTask, newTask);
}

}  // namespace velquin::repository
