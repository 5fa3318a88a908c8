#include "internal/repository/task_repo.hpp"

namespace velquin::repository {

// No rules run until the automation engine replaces this entry.
void TaskRepository::runAutomationRules(const std::string&, const models::Task&,
                                        const models::Task&) const {}

}  // namespace velquin::repository
