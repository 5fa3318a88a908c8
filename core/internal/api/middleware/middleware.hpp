// Middleware steps of the sidecar's router: security headers and the
// per-client rate limiter (server mode); the authentication steps are
// declared in auth.hpp.
//
// RateLimiter is shared by all request threads: one mutex guards its map.
// Its clean-up thread runs until the limiter is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "internal/api/middleware/auth.hpp"
#include "internal/database/request_scope.hpp"
#include "internal/web/web.hpp"

namespace velquin::middleware {

web::HandlerFunc SecurityHeaders();

// The team server's rule for a request the database pool turned away: its
// chain runs inside a database::RequestScope that carries the client-gone
// probe, and when the pool gave up waiting for a connection the answer
// becomes 503 {"error": "Database busy"} with Retry-After, whatever the
// handler made of the error, as long as nothing of it has left. The headers
// are those the answer had when the pool gave up (the steps' own, such as
// CORS and the security headers), so the handler's leave none behind.
// A handler that failed (5xx) on a text the database refused (a NUL) is
// answered 400 with that refusal's text the same way.
inline constexpr const char* kDatabaseBusyText = database::kBusyAnswerText;
inline constexpr const char* kDatabaseBusyRetryAfter = database::kBusyRetryAfter;
web::HandlerFunc DatabaseWaits();

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Limits each client address to `requests_per_minute` (100 when not above 0)
  // accepted requests in any 60 seconds. The clock is injectable for tests.
  explicit RateLimiter(int64_t requests_per_minute, Clock clock = nullptr,
                       bool start_cleanup = true);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  web::HandlerFunc Middleware();
  bool allow(const std::string& client);
  // One clean-up pass: drops entries a window old or older and empty clients.
  void cleanupOnce();
  int64_t limit() const { return limit_; }
  size_t clients() const;

  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kCleanupEvery{300};

 private:
  void cleanup();

  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> requests_;
  int64_t limit_;
  Clock clock_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread cleaner_;
};

std::unique_ptr<RateLimiter> NewRateLimiter(int64_t requests_per_minute);

}  // namespace velquin::middleware
