// Keeps the executor's curl handles between calls so that their connections
// and TLS sessions serve later requests. Owned by a Client and shared by its
// copies. Each handle keeps at most one connection and only ever serves one
// key (scheme, host, port, the guard's pinned address and every TLS setting),
// so a connection is reused only by a request that would have opened the very
// same one. Thread-safe: Acquire and Release may run on many threads at once
// (one mutex guards the idle lists); a leased handle belongs to its caller
// alone until it is released. A helper thread, started with the first idle
// handle, closes handles idle past the limit.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velquin::httpclient {

struct PoolKey {
  std::string scheme;
  std::string host;  // lower case
  std::string port;
  std::string pinned;  // the address the guard checked; "" when the guard is off
  bool verify_tls = true;
  bool http2 = false;
  std::string ca_file;
  friend auto operator<=>(const PoolKey&, const PoolKey&) = default;
};

struct PoolLimits {
  size_t max_idle = 32;         // idle connections kept in all; 0 turns reuse off
  size_t max_idle_per_key = 6;  // idle connections kept for one key
  std::chrono::milliseconds max_idle_time{30000};  // an idle connection is closed after this
  // A connection is not reused once older than this (counted in whole seconds).
  std::chrono::milliseconds max_lifetime{300000};
};

class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionPool(PoolLimits limits);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct Lease {
    CURL* handle = nullptr;          // nullptr when no handle could be made
    Clock::time_point idle_since{};  // when it was released; {} for a new handle
  };

  // The most recently released handle of `key`, else a new one.
  Lease Acquire(const PoolKey& key);
  // Hands a leased handle back for `key`; it is closed instead when the
  // limits leave no room.
  void Release(const PoolKey& key, CURL* handle);

  size_t IdleCount() const;
  const PoolLimits& limits() const { return limits_; }

 private:
  struct Idle {
    CURL* handle;
    Clock::time_point since;
  };
  // Takes out every idle handle past the idle limit; the caller closes them.
  void TakeExpired(Clock::time_point now, std::vector<CURL*>& out);
  void Reap(std::stop_token stop);

  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<PoolKey, std::vector<Idle>> idle_;  // oldest first
  size_t idle_count_ = 0;
  bool reaper_waiting_ = false;  // for a first idle handle, with no time set
  std::jthread reaper_;          // last member: stopped and joined first
};

}  // namespace velquin::httpclient
