/*
 * Admits or refuses requests per client over a sliding window, answering 429 once a client has
 * used up its limit. The handler calls allow(), while an optional background thread drops clients
 * whose entries have all expired. Both work on one map under one mutex and read the time through
 * the same injected clock.
 */
#include <string>

#include "internal/api/middleware/middleware.hpp"

namespace velquin::middleware {

RateLimiter::RateLimiter(int64_t rpm, Clock clock, bool start_cleanup)
    : limit_(rpm > 0 ? rpm : 100), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (start_cleanup) cleaner_ = std::thread([this] { cleanup(); });
}

RateLimiter::~RateLimiter() {
  {
    // Set under the lock, so the cleaner cannot test the flag, miss the notification and sleep
    // through a whole interval before the join returns.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

bool RateLimiter::allow(const std::string& client) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  const auto cutoff = now - kWindow;
  auto it = requests_.find(client);
  if (it == requests_.end()) {
    // A new client skips the count, because the constructor keeps the limit at 1 or more.
    requests_[client].push_back(now);
    return true;
  }
  auto& times = it->second;
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
  // Refusals are not recorded, so they never extend the wait.
  if (static_cast<int64_t>(times.size()) >= limit_) return false;
  times.push_back(now);
  return true;
}

void RateLimiter::cleanupOnce() {
  std::lock_guard lock(mu_);
  const auto cutoff = clock_() - kWindow;
  for (auto it = requests_.begin(); it != requests_.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= cutoff) times.pop_front();
    it = times.empty() ? requests_.erase(it) : std::next(it);
  }
}

size_t RateLimiter::clients() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void RateLimiter::cleanup() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (stop_cv_.wait_for(lock, kCleanupEvery, [this] { return stop_; })) return;
    // cleanupOnce() takes mu_ itself, so holding it here would deadlock.
    lock.unlock();
    cleanupOnce();
    lock.lock();
  }
}

web::HandlerFunc RateLimiter::Middleware() {
  // The handler keeps a bare pointer, so the limiter must outlive every route using it.
  return [this](web::Context& c) {
    if (allow(c.ClientIP())) {
      c.Next();
      return;
    }
    c.AbortWithStatusJSON(429, {{"error", "Rate limit exceeded"},
                                {"message", "Maximum " + std::to_string(limit_) +
                                                " requests per minute allowed"}});
  };
}

std::unique_ptr<RateLimiter> NewRateLimiter(int64_t rpm) { return std::make_unique<RateLimiter>(rpm); }

}  // namespace velquin::middleware
