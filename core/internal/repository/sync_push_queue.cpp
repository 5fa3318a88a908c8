/*
 * Grants pushes their turns to run, so that two pushes sharing a record do not run at once and
 * both the total and each member's share stay capped. Wait puts an entry in one list kept in
 * arrival order, sleeps until mayRun accepts it, and hands back a Turn; ending that Turn removes
 * the entry and wakes the sleepers. The list and the running count are guarded by one mutex, which
 * mayRun and ofMember expect to be held already.
 */
#include "internal/repository/sync_push_queue.hpp"

#include <algorithm>

#include "internal/database/request_scope.hpp"

namespace velquin::repository {

namespace {

// Both lists must be sorted, which Wait ensures; an empty list shares nothing.
bool share(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return true;
    if (*i < *j) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

}  // namespace

void PushQueue::Turn::End() {
  // The pointer is cleared after the first call, so ending twice erases the entry only once.
  if (queue_ == nullptr) return;
  queue_->leave(entry_);
  queue_ = nullptr;
}

size_t PushQueue::ofMember(const std::string& member, bool running) const {
  return static_cast<size_t>(std::count_if(line_.begin(), line_.end(), [&](const Entry& e) {
    return e.running == running && e.member == member;
  }));
}

bool PushQueue::mayRun(std::list<Entry>::iterator e) const {
  if (running_ >= most_ || ofMember(e->member, true) >= memberMost_) return false;
  bool before = true;
  for (auto it = line_.begin(); it != line_.end(); ++it) {
    if (it == e) {
      before = false;
      continue;
    }
    // Running entries block wherever they stand in line; waiting ones only if they came earlier.
    if ((!it->running && !before) || !share(it->records, e->records)) continue;
    if (it->running) return false;
    // An earlier push of these records goes first, but for one of another
    // member that only waits for its member's share: that member's pushes
    // must not hold up anyone else's.
    if (it->member == e->member || ofMember(it->member, true) < memberMost_) return false;
  }
  return true;
}

void PushQueue::leave(std::list<Entry>::iterator e) {
  std::lock_guard lock(mu_);
  if (e->running) --running_;
  line_.erase(e);
  // Wakes all, since a single woken waiter might still be blocked while another could run.
  cv_.notify_all();
}

base::Result<PushQueue::Turn> PushQueue::Wait(std::string member, std::vector<std::string> records,
                                              Clock::time_point until,
                                              const std::function<void()>& waits) {
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  database::RequestScope* scope = database::RequestScope::Current();
  std::unique_lock lock(mu_);
  auto e = line_.insert(line_.end(), Entry{std::move(member), std::move(records)});
  if (!mayRun(e)) {
    // Counted before this one joins them.
    const char* full = nullptr;
    // With 5 entries, 2 of them running, 5 - 1 - 2 leaves 2 others waiting.
    if (line_.size() - 1 - running_ >= mostWaiting_) {
      full = "the pushes' line was full";
    } else if (ofMember(e->member, false) - 1 >= memberMostWaiting_) {
      full = "the member's share of the pushes' line was taken";
    }
    if (full != nullptr) {
      line_.erase(e);
      return base::fail(full, base::ErrorKind::kBusy);
    }
    if (waits) {
      // The callback runs unlocked, but the entry keeps its place in line meanwhile.
      lock.unlock();
      try {
        waits();
      } catch (...) {
        lock.lock();
        line_.erase(e);
        cv_.notify_all();
        throw;
      }
      lock.lock();
    }
  }
  for (;;) {
    if (mayRun(e)) {
      e->running = true;
      ++running_;
      return Turn(this, e);
    }
    if (scope != nullptr) {
      lock.unlock();
      const bool left = scope->ClientLeft();
      lock.lock();
      if (left) {
        line_.erase(e);
        cv_.notify_all();
        return base::fail("the client left while its push waited for its turn",
                          base::ErrorKind::kClientGone);
      }
      // The lock was released above, so a wake-up may have been missed; look again before
      // sleeping.
      if (mayRun(e)) continue;
    }
    const auto now = Clock::now();
    if (now >= until) {
      line_.erase(e);
      cv_.notify_all();
      return base::fail("its turn did not come within its wait", base::ErrorKind::kBusy);
    }
    // Not a turn at the database (base::TurnWait): the requests that are not
    // behind this push need the worker pool to grow past it.
    cv_.wait_until(lock, scope != nullptr ? std::min(until, now + database::kClientLook) : until);
  }
}

size_t PushQueue::InLine() {
  std::lock_guard lock(mu_);
  return line_.size();
}

}  // namespace velquin::repository
