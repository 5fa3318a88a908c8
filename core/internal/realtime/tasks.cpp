/*
 * Carries task events through its own process-wide hub, keyed by project id and separate from the
 * notification hub, so equal keys in the two do not mix. The event is encoded once, before the hub
 * offers it to the project's subscriptions.
 */
#include "internal/realtime/tasks.hpp"

#include "base/json.hpp"

namespace velquin::realtime {

namespace {

Hub& tasks() {
  static Hub hub;
  return hub;
}

}  // namespace

std::string EncodeTaskEvent(const TaskEvent& e) {
  base::ordered_json j = base::ordered_json::object();
  j["type"] = e.Type;
  j["project_id"] = e.ProjectID;
  if (!e.TaskID.empty()) j["task_id"] = e.TaskID;
  return base::WriteJSON(j);
}

std::shared_ptr<Subscription> SubscribeTasks(const std::string& projectID) {
  return tasks().Subscribe(projectID);
}

void UnsubscribeTasks(const std::string& projectID, const std::shared_ptr<Subscription>& sub) {
  tasks().Unsubscribe(projectID, sub);
}

void PublishTask(const TaskEvent& e) {
  // Returns before encoding, so even a subscription made under the empty key receives nothing.
  if (e.ProjectID.empty()) return;
  tasks().Publish(e.ProjectID, std::make_shared<const std::string>(EncodeTaskEvent(e)));
}

size_t TaskSubscribers(const std::string& projectID) { return tasks().Subscribers(projectID); }
bool HasTaskSubscribers(const std::string& projectID) { return tasks().HasKey(projectID); }

}  // namespace velquin::realtime
