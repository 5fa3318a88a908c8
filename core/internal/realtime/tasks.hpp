// Task events of the in-process bus: published per project by the task
// stores, read by the project task streams. Owned by the realtime package;
// the one process-wide hub behind these functions lives as long as the
// process. Every function is safe to call from any thread and never blocks
// on a subscriber.
#pragma once

#include <memory>
#include <string>

#include "internal/realtime/hub.hpp"

namespace velquin::realtime {

inline constexpr const char* kTaskCreated = "created";
inline constexpr const char* kTaskUpdated = "updated";
inline constexpr const char* kTaskDeleted = "deleted";
inline constexpr const char* kTaskCustomFieldUpdated = "custom_field_updated";

struct TaskEvent {
  std::string Type;
  std::string ProjectID;
  std::string TaskID;  // left out of the JSON when empty
};

// {"type","project_id","task_id"} on one line.
std::string EncodeTaskEvent(const TaskEvent& e);

std::shared_ptr<Subscription> SubscribeTasks(const std::string& projectID);
void UnsubscribeTasks(const std::string& projectID, const std::shared_ptr<Subscription>& sub);
// An event without a project id reaches nobody.
void PublishTask(const TaskEvent& e);

// Subscriptions now registered for the project.
size_t TaskSubscribers(const std::string& projectID);
bool HasTaskSubscribers(const std::string& projectID);

}  // namespace velquin::realtime
