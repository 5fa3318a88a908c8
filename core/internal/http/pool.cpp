/*
 * Parks released curl handles in per-key lists and hands the newest back to the next caller with
 * the same key. Acquire, Release and the reaper thread share those lists under one mutex and first
 * drop whatever has expired. Handles to be closed are gathered under the lock but cleaned up after
 * it is dropped, so a slow close holds up no other caller. No list stays in the map empty, which
 * is what makes the unchecked front() and back() calls valid.
 */
#include "internal/http/pool.hpp"

#include <algorithm>

#include "base/http_out.hpp"

namespace velquin::httpclient {

namespace {

void close_all(const std::vector<CURL*>& handles) {
  for (CURL* h : handles) curl_easy_cleanup(h);
}

}  // namespace

ConnectionPool::ConnectionPool(PoolLimits limits) : limits_(limits) {}

ConnectionPool::~ConnectionPool() {
  // The reaper must be gone before the lists are read, since no lock is taken here. The stop
  // request also ends its waits.
  if (reaper_.joinable()) {
    reaper_.request_stop();
    reaper_.join();
  }
  std::vector<CURL*> all;
  for (auto& [_, list] : idle_) {
    for (const auto& e : list) all.push_back(e.handle);
  }
  close_all(all);
}

void ConnectionPool::TakeExpired(Clock::time_point now, std::vector<CURL*>& out) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    // Lists run oldest first, so the expired handles form a prefix. An age equal to the limit
    // counts as expired, matching the deadline the reaper sleeps to.
    auto fresh = std::find_if(list.begin(), list.end(),
                              [&](const Idle& e) { return now - e.since < limits_.max_idle_time; });
    for (auto e = list.begin(); e != fresh; ++e) out.push_back(e->handle);
    idle_count_ -= static_cast<size_t>(fresh - list.begin());
    list.erase(list.begin(), fresh);
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

ConnectionPool::Lease ConnectionPool::Acquire(const PoolKey& key) {
  Lease lease;
  std::vector<CURL*> expired;
  {
    std::lock_guard lock(mu_);
    TakeExpired(Clock::now(), expired);
    if (auto it = idle_.find(key); it != idle_.end()) {
      lease.handle = it->second.back().handle;
      lease.idle_since = it->second.back().since;
      it->second.pop_back();
      --idle_count_;
      if (it->second.empty()) idle_.erase(it);
    }
  }
  close_all(expired);
  if (lease.handle == nullptr) lease.handle = base::http_out::NewEasy().release();
  return lease;
}

void ConnectionPool::Release(const PoolKey& key, CURL* handle) {
  if (handle == nullptr) return;
  // A zero per-key limit must leave here: evicting the only entry below would leave an empty list
  // in the map.
  if (limits_.max_idle == 0 || limits_.max_idle_per_key == 0) {
    curl_easy_cleanup(handle);
    return;
  }
  std::vector<CURL*> out;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    // Runs before the list reference is taken, because it may erase this key's entry.
    TakeExpired(now, out);
    wake = reaper_waiting_;
    auto& list = idle_[key];
    list.push_back({handle, now});
    ++idle_count_;
    // With a per-key limit of 2, a third release closes the oldest and keeps the newer two.
    if (list.size() > limits_.max_idle_per_key) {
      out.push_back(list.front().handle);
      list.erase(list.begin());
      --idle_count_;
    }
    while (idle_count_ > limits_.max_idle) {
      // The longest idle of all goes.
      auto oldest = idle_.end();
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (oldest == idle_.end() || it->second.front().since < oldest->second.front().since)
          oldest = it;
      }
      out.push_back(oldest->second.front().handle);
      oldest->second.erase(oldest->second.begin());
      --idle_count_;
      if (oldest->second.empty()) idle_.erase(oldest);
    }
    if (!reaper_.joinable()) {
      reaper_ = std::jthread([this](std::stop_token stop) { Reap(stop); });
    }
  }
  // Only a reaper with nothing to wait for needs waking: a handle released
  // now expires after any it already waits on.
  if (wake) wake_.notify_one();
  close_all(out);
}

size_t ConnectionPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_count_;
}

void ConnectionPool::Reap(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Sleep until the oldest idle handle expires, or until one arrives.
    auto next = Clock::time_point::max();
    for (const auto& [_, list] : idle_) next = std::min(next, list.front().since);
    if (next == Clock::time_point::max()) {
      reaper_waiting_ = true;
      wake_.wait(lock, stop, [this] { return idle_count_ > 0; });
      reaper_waiting_ = false;
      continue;
    }
    // The constant predicate ignores notifications, so only the deadline or a stop request ends
    // this wait. The handle may have been leased meanwhile, leaving nothing expired.
    if (wake_.wait_until(lock, stop, next + limits_.max_idle_time, [] { return false; })) continue;
    std::vector<CURL*> expired;
    TakeExpired(Clock::now(), expired);
    if (expired.empty()) continue;
    lock.unlock();
    close_all(expired);
    lock.lock();
  }
}

}  // namespace velquin::httpclient
