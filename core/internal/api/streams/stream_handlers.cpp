/*
 * Serves server-sent events by joining a realtime subscription to an open web stream. A serve
 * function sets the headers, and once the stream opens a pump is built around a fresh subscription
 * and started. From then on readiness signals and ping timers become jobs on one shared scheduler
 * thread, which drains messages into the stream. A failed send, a closed subscription or a closed
 * stream all end in the same teardown, which takes effect once.
 */
#include "internal/api/streams/stream_handlers.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/time.hpp"
#include "internal/realtime/notifications.hpp"
#include "internal/realtime/tasks.hpp"

namespace velquin::api {

namespace {

using Clock = std::chrono::steady_clock;

// One thread for every open stream: it runs posted deliveries and due
// timers, so a stream waiting for events or its next ping holds nothing.
// Its jobs only hand bytes to EventStream::Send, which never blocks.
class StreamScheduler {
 public:
  // The function-local static is built on first use, so the thread does not exist until some
  // stream needs it, and its destructor joins that thread at process exit.
  static StreamScheduler& Get() {
    static StreamScheduler s;
    return s;
  }

  ~StreamScheduler() {
    {
      // The flag is set under the lock so the loop cannot test it, miss the notification and then
      // sleep for good.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  uint64_t At(Clock::time_point when, std::function<void()> fn) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      // Ids start at 1, so a pump's initial timer value of 0 matches no timer. Pairing the id with
      // the time lets two timers due at the same instant coexist, the earlier issued one firing
      // first.
      id = ++last_id_;
      timers_.emplace(std::make_pair(when, id), std::move(fn));
      index_.emplace(id, when);
    }
    // The loop may be sleeping until a later timer, so it has to wake and work out the nearest due
    // time again.
    cv_.notify_one();
    return id;
  }

  // An id that has fired or was never issued is ignored. A callback already taken out of the map
  // may still be running when this returns, so callbacks must cope with that themselves.
  void Cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    timers_.erase({it->second, id});
    index_.erase(it);
  }

 private:
  StreamScheduler() : thread_([this] { run(); }) {}

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!ready_.empty()) {
        auto fn = std::move(ready_.front());
        ready_.pop_front();
        // Jobs run unlocked because they call back into At and Cancel, which take this same
        // non-recursive mutex.
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      if (!timers_.empty() && timers_.begin()->first.first <= Clock::now()) {
        // Extracting the node keeps the callback alive after it has left the map, so no other
        // thread can erase it while it runs.
        auto node = timers_.extract(timers_.begin());
        index_.erase(node.key().second);
        lock.unlock();
        node.mapped()();
        lock.lock();
        continue;
      }
      if (timers_.empty()) {
        cv_.wait(lock);
      } else {
        // A copy: the node may be cancelled while the lock is released.
        const Clock::time_point due = timers_.begin()->first.first;
        cv_.wait_until(lock, due);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<std::function<void()>> ready_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timers_;
  std::unordered_map<uint64_t, Clock::time_point> index_;
  uint64_t last_id_ = 0;
  std::thread thread_;  // last: starts once the rest is built
};

// Carries one subscription onto one open stream until either side ends.
class StreamPump : public std::enable_shared_from_this<StreamPump> {
 public:
  using Unsubscribe = std::function<void(const std::shared_ptr<realtime::Subscription>&)>;

  StreamPump(std::shared_ptr<web::EventStream> stream, std::shared_ptr<realtime::Subscription> sub,
             std::string event, Unsubscribe unsubscribe, StreamOptions options)
      : stream_(std::move(stream)),
        sub_(std::move(sub)),
        event_(std::move(event)),
        unsubscribe_(std::move(unsubscribe)),
        options_(std::move(options)) {
    if (!options_.unix_now) options_.unix_now = [] { return base::Time::Now().Unix(); };
    // A zero interval would make every new ping due at once and keep the scheduler thread
    // spinning, so zero and negative values fall back to the default.
    if (options_.ping_interval <= std::chrono::milliseconds::zero()) {
      options_.ping_interval = kStreamPingInterval;
    }
  }

  // The pump must already be owned by a shared_ptr, since both weak_from_this and shared_from_this
  // are used here.
  void Start() {
    std::weak_ptr<StreamPump> weak = weak_from_this();
    schedulePing(Clock::now() + options_.ping_interval);
    // The signal only posts a job, so draining happens on the scheduler thread and not on the
    // publisher's. The weak pointer avoids a cycle, as the pump owns the subscription that holds
    // this callback.
    sub_->OnReady([weak] {
      StreamScheduler::Get().Post([weak] {
        if (auto self = weak.lock()) self->drain();
      });
    });
    // The close callback keeps the pump alive for as long as the stream is open.
    stream_->OnClose([self = shared_from_this()] { self->finish(); });
  }

 private:
  void schedulePing(Clock::time_point when) {
    // Checking done_ and storing the timer id under one lock means finish either sees this timer
    // and cancels it, or has already stopped it from being made.
    std::lock_guard lock(mu_);
    if (done_) return;
    next_ping_ = when;
    std::weak_ptr<StreamPump> weak = weak_from_this();
    timer_ = StreamScheduler::Get().At(when, [weak] {
      if (auto self = weak.lock()) self->ping();
    });
  }

  void ping() {
    if (!stream_->Send("ping", std::to_string(options_.unix_now()))) {
      finish();
      return;
    }
    // A fixed rate, as a ticker keeps; a scheduler that fell behind skips ahead.
    Clock::time_point next;
    {
      std::lock_guard lock(mu_);
      next = next_ping_ + options_.ping_interval;
    }
    // With a 30 s interval, a ping due at 30 s that runs at 31 s is followed by one at 60 s. If it
    // runs at 65 s, 60 s has passed and the next is set for 95 s.
    const auto now = Clock::now();
    schedulePing(next > now ? next : now + options_.ping_interval);
  }

  void drain() {
    bool closed = false;
    // Messages handed over together with the closed flag are still sent before the pump finishes.
    for (const auto& m : sub_->Take(&closed)) {
      if (!stream_->Send(event_, *m)) {
        finish();
        return;
      }
    }
    if (closed) finish();
  }

  // Stops the timer, then unsubscribes (which closes the subscription), then
  // ends the answer if the client has not already left. Runs once.
  void finish() {
    uint64_t timer;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      timer = timer_;
    }
    StreamScheduler::Get().Cancel(timer);
    unsubscribe_(sub_);
    stream_->Close();
  }

  std::shared_ptr<web::EventStream> stream_;
  std::shared_ptr<realtime::Subscription> sub_;
  const std::string event_;
  const Unsubscribe unsubscribe_;
  StreamOptions options_;
  std::mutex mu_;  // guards done_, timer_, next_ping_
  bool done_ = false;
  uint64_t timer_ = 0;
  Clock::time_point next_ping_;
};

void serveEventStream(web::Context& c, std::string event,
                      std::function<std::shared_ptr<realtime::Subscription>()> subscribe,
                      StreamPump::Unsubscribe unsubscribe, const StreamOptions& options) {
  c.Header("Content-Type", "text/event-stream");
  c.Header("Cache-Control", "no-cache");
  c.Header("Connection", "keep-alive");
  c.Header("X-Accel-Buffering", "no");
  // The callback captures this frame by reference and moves from it, so it must run once, before
  // this function returns. Subscribing inside it means no subscription is made unless a stream
  // opens.
  c.Stream([&](std::shared_ptr<web::EventStream> stream) {
    auto pump = std::make_shared<StreamPump>(std::move(stream), subscribe(), std::move(event),
                                             std::move(unsubscribe), options);
    pump->Start();
  });
}

}  // namespace

void ServeTaskStream(web::Context& c, const std::string& projectID, const StreamOptions& options) {
  // Subscribing happens during the request and may borrow the id, but unsubscribing happens when
  // the stream ends, so that callback keeps its own copy.
  serveEventStream(
      c, "task", [&] { return realtime::SubscribeTasks(projectID); },
      [projectID](const std::shared_ptr<realtime::Subscription>& sub) {
        realtime::UnsubscribeTasks(projectID, sub);
      },
      options);
}

void ServeNotificationStream(web::Context& c, const std::string& userID,
                             const StreamOptions& options) {
  serveEventStream(
      c, "notification", [&] { return realtime::SubscribeNotifications(userID); },
      [userID](const std::shared_ptr<realtime::Subscription>& sub) {
        realtime::UnsubscribeNotifications(userID, sub);
      },
      options);
}

}  // namespace velquin::api
