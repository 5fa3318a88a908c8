// Notification events of the in-process bus: published per user by the
// work stores, read by the users' notification streams. Owned by the
// realtime package; the one process-wide hub behind these functions lives as
// long as the process. Every function is safe to call from any thread and
// never blocks on a subscriber.
#pragma once

#include <memory>
#include <string>

#include "internal/realtime/hub.hpp"

namespace velquin::realtime {

inline constexpr const char* kNotificationCreated = "created";
inline constexpr const char* kNotificationRead = "read";
inline constexpr const char* kNotificationReadAll = "read_all";

struct NotificationEvent {
  std::string Type;
  std::string NotificationID;  // left out of the JSON when empty
  std::string UserID;
};

// {"type","notification_id","user_id"} on one line.
std::string EncodeNotificationEvent(const NotificationEvent& e);

std::shared_ptr<Subscription> SubscribeNotifications(const std::string& userID);
void UnsubscribeNotifications(const std::string& userID, const std::shared_ptr<Subscription>& sub);
// Delivered under the user id as given, the empty one included.
void PublishNotification(const NotificationEvent& e);

size_t NotificationSubscribers(const std::string& userID);
bool HasNotificationSubscribers(const std::string& userID);

}  // namespace velquin::realtime
