// The bodies of the work manager's two server-sent event streams: a
// project's task events and a user's notification events, each with a ping
// every 30 seconds. The route handlers (StreamByProject, StreamNotifications)
// determine the key and call these. Owned by the api package.
//
// Threads: an open stream holds no thread. Its subscription signals a
// process-wide delivery thread, which writes queued events and pings
// through the stream's thread-safe Send; the client leaving (OnClose) stops
// the ping timer and unsubscribes from whatever thread reports it. The
// functions are safe to call from any request thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/web/web.hpp"

namespace velquin::api {

inline constexpr std::chrono::milliseconds kStreamPingInterval{30000};

struct StreamOptions {
  std::chrono::milliseconds ping_interval = kStreamPingInterval;
  // The ping's data: Unix seconds now (the system clock when unset).
  std::function<int64_t()> unix_now;
};

// "task" events of the project (the key exactly as given, no case folding).
void ServeTaskStream(web::Context& c, const std::string& projectID,
                     const StreamOptions& options = {});
// "notification" events of the user.
void ServeNotificationStream(web::Context& c, const std::string& userID,
                             const StreamOptions& options = {});

}  // namespace velquin::api
