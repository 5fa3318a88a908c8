// The team server's pushes in line by the records they write, before any of
// them takes a database connection: a push runs once no push that writes one
// of its records is running, nor came before it and still waits (unless
// that one, of another member, waits only for its member's share), and
// at most `mostRunning` run at once, at most `memberRunning` of them by one
// member (the user the caller stands for, whatever credential or desktop it
// pushes from). Pushes of the same records so wait here, holding nothing,
// rather than on the rows' locks in the database, each holding a pooled
// connection; however many members push one row that
// another session holds, that row keeps one connection of the pool busy, and
// pushes of other records go by. A push that waits past its bound, or whose
// client leaves, gives up here and has run nothing; so does one that finds
// the line full, or its member's share of it taken: no one member's pushes
// take every place, so they never turn another member's away.
//
// Owned by the sync routes' handler, one for the process. Threads: Wait and
// a Turn's end may be called from any thread at once; one mutex guards the
// line. A Turn is used by the one thread that runs its push.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velquin::repository {

// How many pushes may hold a connection of the team server's pool (25) at
// once: the rest stays for pulls, status calls and the routes.
inline constexpr size_t kPushConnections = 15;
// How many pushes may wait in line at once, each holding a worker thread of
// the web layer (48 at most): one that would wait beyond them is answered
// busy at once, so waiting pushes leave workers to everything else.
inline constexpr size_t kPushesWaiting = 16;
// One member's share of those: a desktop pushes one batch at a time, so this
// is room for a member's few desktops and access keys.
inline constexpr size_t kMemberPushesRunning = 3;
inline constexpr size_t kMemberPushesWaiting = 3;

class PushQueue {
  struct Entry {
    std::string member;
    std::vector<std::string> records;  // sorted, each once
    bool running = false;
  };

 public:
  using Clock = std::chrono::steady_clock;

  explicit PushQueue(size_t mostRunning = kPushConnections, size_t mostWaiting = kPushesWaiting,
                     size_t memberRunning = kMemberPushesRunning,
                     size_t memberWaiting = kMemberPushesWaiting)
      : most_(mostRunning),
        mostWaiting_(mostWaiting),
        memberMost_(memberRunning),
        memberMostWaiting_(memberWaiting) {}
  PushQueue(const PushQueue&) = delete;
  PushQueue& operator=(const PushQueue&) = delete;

  // A push's place while it runs; ending it (or leaving its scope) lets the
  // pushes behind it go.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : queue_(other.queue_), entry_(other.entry_) {
      other.queue_ = nullptr;
    }
    Turn& operator=(Turn&&) = delete;
    ~Turn() { End(); }
    void End();

   private:
    friend class PushQueue;
    Turn(PushQueue* q, std::list<Entry>::iterator e) : queue_(q), entry_(e) {}
    PushQueue* queue_ = nullptr;
    std::list<Entry>::iterator entry_;
  };

  // Waits for the turn of a push by `member` that writes `records` (any text
  // naming a row, the same text for the same row), at most until `until`.
  // Fails with kBusy once `until` has passed, and with kClientGone when the
  // request's client (its database::RequestScope) left meanwhile, and with
  // kBusy at once when it would have to wait and `mostWaiting` pushes, or
  // `memberWaiting` of its member's, wait already. `waits`, when given, is
  // called once, outside the line's lock, when the push has to wait.
  base::Result<Turn> Wait(std::string member, std::vector<std::string> records,
                          Clock::time_point until, const std::function<void()>& waits = {});

  // Pushes waiting or running, for tests.
  size_t InLine();

 private:
  bool mayRun(std::list<Entry>::iterator e) const;                 // under mu_
  size_t ofMember(const std::string& member, bool running) const;  // under mu_
  void leave(std::list<Entry>::iterator e);

  const size_t most_;
  const size_t mostWaiting_;
  const size_t memberMost_;
  const size_t memberMostWaiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> line_;
  size_t running_ = 0;
};

}  // namespace velquin::repository
