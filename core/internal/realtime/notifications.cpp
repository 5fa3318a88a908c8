/*
 * Carries notification events through one process-wide hub keyed by user id: publishing encodes
 * the event once and offers that text to the user's subscriptions. A subscription must be removed
 * with the user id it was made with, or it stays registered in the hub.
 */
#include "internal/realtime/notifications.hpp"

#include "base/json.hpp"

namespace velquin::realtime {

namespace {

Hub& notifications() {
  // Built on the first call; C++ lets one thread build it while others wait.
  static Hub hub;
  return hub;
}

}  // namespace

std::string EncodeNotificationEvent(const NotificationEvent& e) {
  base::ordered_json j = base::ordered_json::object();
  j["type"] = e.Type;
  if (!e.NotificationID.empty()) j["notification_id"] = e.NotificationID;
  j["user_id"] = e.UserID;
  return base::WriteJSON(j);
}

std::shared_ptr<Subscription> SubscribeNotifications(const std::string& userID) {
  return notifications().Subscribe(userID);
}

void UnsubscribeNotifications(const std::string& userID, const std::shared_ptr<Subscription>& sub) {
  notifications().Unsubscribe(userID, sub);
}

void PublishNotification(const NotificationEvent& e) {
  notifications().Publish(e.UserID,
                          std::make_shared<const std::string>(EncodeNotificationEvent(e)));
}

size_t NotificationSubscribers(const std::string& userID) {
  return notifications().Subscribers(userID);
}
bool HasNotificationSubscribers(const std::string& userID) {
  return notifications().HasKey(userID);
}

}  // namespace velquin::realtime
