#include "internal/script/workers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpu_busy.hpp"
#include "base/log.hpp"
#include "internal/script/vm.hpp"
#include "internal/script/wire.hpp"

extern char** environ;

namespace velquin::script {

namespace {

using Clock = std::chrono::steady_clock;

// The worker's end of its socket, as the worker sees it.
constexpr int kWorkerFd = 3;

// How long past its time limit a call may go before its worker is killed: the
// interpreter stops a script at the limit itself, but not inside a long
// regular expression.
constexpr std::chrono::milliseconds kKillGrace{250};

// How often a running call's memory is looked at. A script allocating as fast
// as it can gets some tens of megabytes past the bound in this time.
constexpr std::chrono::milliseconds kWatchEvery{5};

// A typical call is answered within this time: the caller looks for the
// answer this long before it sleeps, giving way at each look to any thread
// that waits for its core (the worker's, woken by the call onto it). Not
// while every CPU is busy: a yield then hands the core to another program
// for its whole time slice, and the answer waits for the look to end.
constexpr std::chrono::microseconds kLookForAnswer{300};

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

base::Error Failed(std::string_view cause) {
  return base::Error(fmt::format("script execution failed: {}", cause));
}

// ---- The caller's side.

struct Worker {
  pid_t pid = -1;
  int fd = -1;     // the call socket
  int statm = -1;  // /proc/<pid>/statm
};

// Kills the worker and reaps it; its status as waitpid gave it.
int End(Worker& w) {
  int status = 0;
  if (w.pid > 0) {
    ::kill(w.pid, SIGKILL);
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (w.fd >= 0) ::close(w.fd);
  if (w.statm >= 0) ::close(w.statm);
  w = Worker{};
  return status;
}

// How the worker ended, for the error and the log: reaped after its socket
// closed, so it has ended or is about to.
std::string Ending(Worker& w) {
  const pid_t pid = w.pid;
  int status = 0;
  if (w.pid > 0) {
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    w.pid = -1;
  }
  End(w);
  const std::string how = WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                              : fmt::format("exit status {}", WEXITSTATUS(status));
  base::log::Printf("Script worker {} ended during a call ({})", pid, how);
  return how;
}

// The worker's anonymous resident memory, in bytes; 0 when it cannot be read.
int64_t AnonymousBytes(const Worker& w) {
  char text[128];
  const ssize_t n = ::pread(w.statm, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  long long size = 0, resident = 0, shared = 0;
  if (std::sscanf(text, "%lld %lld %lld", &size, &resident, &shared) != 3) return 0;
  return (resident - shared) * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

// The workers, at most `most_` of them alive at once, busy or idle, so that
// scripts at once hold at most that many memory bounds together. A call that
// finds them all busy waits its turn, first come first served.
class Pool {
 public:
  explicit Pool(const WorkerOptions& o)
      : program_(o.program),
        limit_bytes_(std::min<int64_t>(o.memory_limit_mib, int64_t{1} << 40) << 20),
        limit_mib_(o.memory_limit_mib),
        results_bytes_(std::min<int64_t>(o.results_limit_mib, int64_t{1} << 40) << 20),
        most_(std::max<size_t>(1, o.max_workers)),
        keep_(std::min(most_, std::max<size_t>(2, ScriptThreadCount()))),
        spawner_([this] { SpawnLoop(); }) {}

  ~Pool() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    spawner_.join();
    for (Worker& w : idle_) End(w);
  }

  int64_t ResultsBytes() const { return results_bytes_; }

  // An idle worker, or a new one; always a new one when `fresh`. Idle
  // workers that have ended since they were kept are reaped on the way.
  // While the most there may be are busy, the call waits its turn until
  // `due`, then fails with the time limit's error.
  base::Result<Worker> Take(bool fresh, Clock::time_point due, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    int turn = 0;  // where this call stands in line_
    line_.push_back(&turn);
    const auto leave = [&] {
      line_.erase(std::find(line_.begin(), line_.end(), &turn));
      freed_.notify_all();
    };
    for (;;) {
      const bool first = line_.front() == &turn;
      if (first && !fresh && !idle_.empty()) {
        Worker w = idle_.back();
        idle_.pop_back();
        leave();
        l.unlock();
        if (::waitpid(w.pid, nullptr, WNOHANG) == 0) return w;
        w.pid = -1;  // reaped, or not ours to wait for
        Drop(w);
        l.lock();
        line_.push_front(&turn);
        continue;
      }
      if (first && live_ < most_) break;
      if (first && fresh && !idle_.empty()) {
        // Room for the new one: those kept beside the one that ended may
        // have ended too.
        Worker w = idle_.back();
        idle_.pop_back();
        l.unlock();
        Drop(w);
        l.lock();
        continue;
      }
      if (freed_.wait_until(l, due) == std::cv_status::timeout && Clock::now() >= due) {
        leave();
        return base::fail(TimeLimitError(limit));
      }
    }
    ++live_;
    leave();
    // Started by the spawner: a worker ends with the thread that started it,
    // and the threads that serve requests come and go.
    std::promise<base::Result<Worker>> started;
    auto future = started.get_future();
    to_spawn_.push_back(&started);
    l.unlock();
    wake_.notify_all();
    auto w = future.get();
    if (!w) Gone();
    return w;
  }

  // After a call: back among the idle, or ended when there are enough or
  // when it still holds more than half the bound. Until it collects, a
  // worker holds what its last script left, which would count against the
  // next script.
  void Release(Worker w) {
    if (AnonymousBytes(w) > limit_bytes_ / 2) {
      Drop(w);
      return;
    }
    Keep(w);
  }

  // Back among the idle, or ended when there are enough.
  void Keep(Worker w) {
    {
      std::lock_guard l(mu_);
      if (idle_.size() < keep_) {
        idle_.push_back(w);
        freed_.notify_all();
        return;
      }
    }
    Drop(w);
  }

  // Ends a worker of the pool's, making room for another.
  void Drop(Worker& w) {
    End(w);
    Gone();
  }

  // `held`: the worker's anonymous memory before the call, which is not the
  // call's; `env`: the environment the call was given.
  base::Result<ExecuteResult> Await(Worker w, std::chrono::milliseconds limit, int64_t held,
                                    const Environment& env);

 private:
  base::Result<Worker> Spawn() const;
  void SpawnLoop() {
    std::unique_lock l(mu_);
    for (;;) {
      wake_.wait(l, [this] { return stop_ || !to_spawn_.empty(); });
      if (to_spawn_.empty()) return;
      auto* started = to_spawn_.front();
      to_spawn_.pop_front();
      l.unlock();
      started->set_value(Spawn());
      l.lock();
    }
  }
  // A worker of the pool's has ended.
  void Gone() {
    std::lock_guard l(mu_);
    --live_;
    freed_.notify_all();
  }

  const std::string program_;
  const int64_t limit_bytes_;
  const int64_t limit_mib_;
  const int64_t results_bytes_;
  const size_t most_;
  const size_t keep_;
  std::mutex mu_;
  std::condition_variable wake_;   // the spawner's
  std::condition_variable freed_;  // a worker came back or ended, or the line moved
  bool stop_ = false;
  std::deque<std::promise<base::Result<Worker>>*> to_spawn_;
  std::vector<Worker> idle_;
  size_t live_ = 0;        // workers alive or being started: busy, idle or on their way
  std::deque<int*> line_;  // calls waiting for a worker, in their order
  std::thread spawner_;    // last: started once the rest is made
};

base::Result<Worker> Pool::Spawn() const {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::fail(Failed(fmt::format("no script worker: {}", std::strerror(errno))));
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, sv[1], kWorkerFd);
  // Nothing else of the program's: its connections have no close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&files, kWorkerFd + 1);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  // A worker writes nothing of its own: what scripts print comes back here.
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group of its own, so a terminal's interrupt reaches only the program,
  // which ends its workers itself.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string arg0 = "velquin";
  std::string arg1 = "script-worker";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_.c_str(), &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return base::fail(Failed(fmt::format("no script worker: {}", std::strerror(rc))));
  }
  Worker w{pid, sv[0], ::open(fmt::format("/proc/{}/statm", pid).c_str(), O_RDONLY | O_CLOEXEC)};
  if (w.statm < 0) {
    End(w);
    return base::fail(Failed("no script worker: its memory cannot be watched"));
  }
  return w;
}

base::Result<ExecuteResult> Pool::Await(Worker w, std::chrono::milliseconds limit, int64_t held,
                                        const Environment& env) {
  const auto look_until =
      Clock::now() + (base::EveryCPUBusy() ? Clock::duration() : kLookForAnswer);
  const auto deadline = Clock::now() + limit + kKillGrace;
  auto next_watch = Clock::now() + kWatchEvery;
  // Nothing past the results' bound is read: an answer announced longer ends
  // the worker at its header.
  wire::FrameReader frames(wire::FrameBound(results_bytes_));
  for (;;) {
    while (const auto frame = frames.Next()) {
      if (wire::TypeOf(*frame) == wire::kLine) {
        if (auto line = wire::DecodeLine(*frame)) PrintConsoleLine(std::move(*line));
        continue;
      }
      if (auto outcome = wire::DecodeOutcome(*frame, env, results_bytes_)) {
        Release(w);
        return std::move(*outcome);
      }
      Drop(w);
      return base::fail(Failed("the script worker's answer could not be read"));
    }
    if (frames.Oversized()) {
      Drop(w);
      return base::fail(wire::ResultsTooLarge(results_bytes_));
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      Drop(w);
      return base::fail(TimeLimitError(limit));
    }
    if (now >= next_watch) {
      if (AnonymousBytes(w) - held > limit_bytes_) {
        Drop(w);
        return base::fail(
            Failed(fmt::format("script exceeded the memory limit of {} MiB", limit_mib_)));
      }
      next_watch = now + kWatchEvery;
    }
    const bool looking = now < look_until;
    if (!looking) {
      const auto wait = std::min(next_watch, deadline) - now;
      pollfd p{w.fd, POLLIN, 0};
      const int ready = ::poll(
          &p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      if (ready < 0 && errno != EINTR) {
        Drop(w);
        return base::fail(Failed(fmt::format("script worker: {}", std::strerror(errno))));
      }
      if (ready <= 0) continue;
    }
    char chunk[64 << 10];
    const ssize_t n = ::recv(w.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      frames.Append(std::string_view(chunk, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EAGAIN && looking) sched_yield();
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    const std::string how = Ending(w);
    Gone();
    return base::fail(
        Failed(fmt::format("the script's worker process ended unexpectedly ({})", how)));
  }
}

std::atomic<Pool*> pool{nullptr};

// ---- The worker's side.

std::mutex worker_send_mu;

void SendLine(std::string_view line) {
  const std::string frame = wire::EncodeLine(line);
  std::lock_guard l(worker_send_mu);
  (void)SendAll(kWorkerFd, frame);
}

// Reads one frame from the blocking socket; false at its end.
bool ReadFrame(int fd, std::string* frame) {
  const auto read_all = [fd](char* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  unsigned char head[8];
  if (!read_all(reinterpret_cast<char*>(head), 8)) return false;
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= uint64_t(head[i]) << (8 * i);
  frame->resize(n);
  return read_all(frame->data(), n);
}

// One call read off the socket: runs it on this thread and answers. False
// when the worker should end, with its exit status in `status`.
bool ServeCall(int fd, std::string frame, int* status) {
  auto call = wire::DecodeCall(frame);
  if (!call) {
    *status = 2;
    return false;
  }
  frame = std::string();
  const Response* response = call->response ? &*call->response : nullptr;
  const auto outcome = Engine(call->limit).ExecuteInProcess(call->script, response, call->env);
  const std::string answer = wire::EncodeOutcome(outcome, call->env, call->results_bound);
  {
    std::lock_guard l(worker_send_mu);
    if (!SendAll(fd, answer)) {
      *status = 0;
      return false;
    }
  }
  // The answer woke the caller, likely onto this core, and this thread goes
  // on to make its next context: the caller runs first.
  sched_yield();
  return true;
}

// The threads that serve a worker's calls. Calls come one at a time, each
// answered before the next is sent; the threads take turns at the socket.
// The one whose turn it is reads the next call and runs it in a context it
// made itself, which runs a script faster than one another thread made, and
// hands the turn at once to a thread that has its next context ready. Then
// it makes its own next context and collects its group while the others
// serve, so a run's calls, which come back to back, do not wait for that.
// A call read while no other thread waited for its turn adds a thread, up to
// ScriptThreadCount(): a worker whose calls come with time between them keeps
// one. Threads that have waited a while collect what their calls left and
// hand free memory back.
class CallThreads {
 public:
  explicit CallThreads(int fd) : fd_(fd), most_(std::max<size_t>(1, ScriptThreadCount())) {}

  // Serves until the socket closes, or a call cannot be read or answered;
  // the worker's exit status.
  int Serve() {
    std::unique_lock l(mu_);
    if (!Add()) return 2;
    ended_.wait(l, [this] { return quit_; });
    l.unlock();
    for (auto& t : threads_) t.join();
    return status_;
  }

 private:
  static constexpr std::chrono::milliseconds kIdleAfter{200};
  static constexpr std::chrono::microseconds kLookFor{300};

  // Under mu_, before quit_.
  bool Add() {
    try {
      threads_.emplace_back([this] { Loop(); });
    } catch (const std::system_error&) {
      return false;  // the threads there are serve on
    }
    return true;
  }

  void Loop() {
    // A call is a short burst between two waits, on the caller's side too.
    const base::ShortBursts bursts;
    BecomeScriptThread();
    for (;;) {
      PrepareNextCall();
      std::unique_lock l(mu_);
      ++waiting_;
      bool idle = false;
      while (!quit_ && reading_) {
        if (idle) {
          turn_.wait(l);
        } else if (turn_.wait_for(l, kIdleAfter) == std::cv_status::timeout && reading_) {
          idle = true;
          --waiting_;
          l.unlock();
          PrepareNextCall(true);
          l.lock();
          ++waiting_;
        }
      }
      --waiting_;
      if (quit_) return;
      reading_ = true;
      l.unlock();
      std::string frame;
      const bool got = Read(&frame);
      l.lock();
      reading_ = false;
      if (!got) return End(l, 0);
      // No one else ready for the next call: it would wait for a context.
      if (waiting_ == 0 && threads_.size() < most_ && !quit_) Add();
      turn_.notify_one();
      l.unlock();
      int status = 0;
      if (!ServeCall(fd_, std::move(frame), &status)) {
        l.lock();
        return End(l, status);
      }
    }
  }

  // The next call's frame; false at the socket's end. The thread looks for it
  // a moment before it sleeps: a run's next call comes soon, and waking costs
  // more than the look, unless every CPU is busy and the look holds one that
  // the caller needs to send it. A wait past kIdleAfter collects its group
  // once.
  bool Read(std::string* frame) {
    const auto look_until = Clock::now() + (base::EveryCPUBusy() ? Clock::duration() : kLookFor);
    char byte;
    while (::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN &&
           Clock::now() < look_until) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    pollfd p{fd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(kIdleAfter.count()))) < 0 && errno == EINTR) {
    }
    if (ready == 0) PrepareNextCall(true);
    return ReadFrame(fd_, frame);
  }

  void End(std::unique_lock<std::mutex>& l, int status) {
    if (!quit_) status_ = status;
    quit_ = true;
    // The thread waiting at the socket, if any, finds its end.
    ::shutdown(fd_, SHUT_RDWR);
    turn_.notify_all();
    ended_.notify_all();
    l.unlock();
  }

  const int fd_;
  const size_t most_;
  std::mutex mu_;
  std::condition_variable turn_, ended_;
  bool reading_ = false;  // a thread waits at the socket
  size_t waiting_ = 0;    // threads with a context ready, waiting for their turn
  bool quit_ = false;
  int status_ = 0;
  std::vector<std::thread> threads_;  // grows under mu_ only; joined by Serve
};

}  // namespace

void UseWorkers(const WorkerOptions& options) {
  static Pool instance(options);
  pool.store(&instance);
  // One made ahead, so the first call does not wait for a worker to start.
  // Nothing runs yet, so it waits for no turn.
  if (auto w = instance.Take(false, Clock::now(), std::chrono::milliseconds(0))) instance.Keep(*w);
}

bool WorkersInUse() { return pool.load() != nullptr; }

base::Result<ExecuteResult> ExecuteInWorker(std::string_view script, const Response* response,
                                            const Environment& env,
                                            std::chrono::milliseconds limit) {
  Pool& p = *pool.load();
  const std::string call = wire::EncodeCall(script, response, env, limit, p.ResultsBytes());
  // A call waits for a worker at most as long as it may run.
  const auto due = Clock::now() + limit;
  // An idle worker may have ended since it was kept, and so may the others
  // kept beside it: then a new one.
  for (bool fresh : {false, true}) {
    auto w = p.Take(fresh, due, limit);
    if (!w) return base::fail(w.error());
    const int64_t held = AnonymousBytes(*w);
    if (SendAll(w->fd, call)) return p.Await(*w, limit, held, env);
    p.Drop(*w);
  }
  return base::fail(Failed("the script worker took no call"));
}

int WorkerMain(int fd) {
  if (fd != kWorkerFd) return 2;
  // Ends with the program, and holds nothing else of its.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::close_range(kWorkerFd + 1, ~0U, 0);
  SetConsoleSink(SendLine);
  return CallThreads(fd).Serve();
}

}  // namespace velquin::script
