// Starting children and reading their output: the process side of the shell plugin.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/framework/plugins/shell/shell.hpp"

extern char** environ;

namespace {
// Process descriptors through their system calls (glibc 2.36's header lacks C linkage for C++).
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// Returns 0, or -1 with errno set, like kill(2).
int pidfd_kill(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}
}  // namespace

namespace velquin::framework::shell {

// The queue between a child's reader thread and whoever takes its events. Events are either queued
// for `recv` or, once a listener is set, handed to it directly on the reader thread. Where both
// mutexes are needed, `deliver_mu` is taken first; another order could deadlock.
struct Channel : std::enable_shared_from_this<Channel> {
  std::mutex deliver_mu;  // held while a listener is handed events, so they keep their order
  std::mutex mu;          // guards the members below
  std::condition_variable cv;
  std::deque<CommandEvent> events;
  bool closed = false;
  std::function<void(CommandEvent)> listener;
  std::shared_ptr<Channel> keep_alive;  // a listened stream lives until it ends

  // Only the child's reader thread pushes and closes.
  void push(CommandEvent event) {
    std::lock_guard deliver(deliver_mu);
    std::unique_lock lock(mu);
    if (listener) {
      // `mu` is released before the callback, but `deliver_mu` stays held. A listener must
      // therefore not call `listen` on the same stream, which would lock `deliver_mu` a second
      // time on one thread.
      lock.unlock();
      listener(std::move(event));
      return;
    }
    events.push_back(std::move(event));
    cv.notify_all();
  }
  void close() {
    // Declared before the locks so that it is destroyed after them: if `keep_alive` was the last
    // owner, the mutexes are unlocked before the channel goes.
    std::shared_ptr<Channel> self;
    std::lock_guard deliver(deliver_mu);
    std::lock_guard lock(mu);
    closed = true;
    self = std::move(keep_alive);
    cv.notify_all();
  }
  void listen(std::function<void(CommandEvent)> fn) {
    std::lock_guard deliver(deliver_mu);
    // Events that came before the listener are handed over first. Since `deliver_mu` is held
    // throughout, a `push` from the reader waits until the backlog is through. With "a" and "b"
    // queued and "c" arriving now, the listener sees a, b, c.
    std::deque<CommandEvent> queued;
    {
      std::lock_guard lock(mu);
      queued.swap(events);
      listener = fn;
      // The channel owns itself from here, so the caller may drop its receiver, and `close` breaks
      // the cycle. After `close` nothing would break it, so a closed channel must not take the
      // reference.
      if (!closed) keep_alive = shared_from_this();
      cv.notify_all();
    }
    for (auto& event : queued) fn(std::move(event));
  }
};

// Shared by the `Child` handle and the reader thread. The descriptor is closed when the last of
// them lets go, so neither can use a number that has been closed and given out again.
struct ChildState {
  int pid = -1;
  int pidfd = -1;
  ~ChildState() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

void EventReceiver::listen(std::function<void(CommandEvent)> fn) const {
  channel_->listen(std::move(fn));
}

std::optional<CommandEvent> EventReceiver::recv() const {
  std::unique_lock lock(channel_->mu);
  // A closed channel with events left still hands them out; nothing is returned only when it is
  // closed and empty.
  channel_->cv.wait(lock, [&] { return !channel_->events.empty() || channel_->closed; });
  if (channel_->events.empty()) return std::nullopt;
  CommandEvent event = std::move(channel_->events.front());
  channel_->events.pop_front();
  return event;
}

std::expected<CommandEvent, EventReceiver::RecvError> EventReceiver::recv_for(
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(channel_->mu);
  if (!channel_->cv.wait_for(lock, timeout,
                             [&] { return !channel_->events.empty() || channel_->closed; }))
    return std::unexpected(RecvError::kTimeout);
  // The wait ended without a timeout and the queue is empty, so the channel must be closed.
  if (channel_->events.empty()) return std::unexpected(RecvError::kClosed);
  CommandEvent event = std::move(channel_->events.front());
  channel_->events.pop_front();
  return event;
}

int Child::pid() const { return state_->pid; }

base::Status Child::kill() const {
  // Through the process's descriptor, so a reaped child's id, reused by
  // another process, is never signalled.
  if (pidfd_kill(state_->pidfd, SIGKILL) != 0) {
    // A child that has ended but is not yet reaped still accepts the signal, so this error appears
    // only after `read_child` has waited for it.
    if (errno == ESRCH)
      return base::fail("process " + std::to_string(state_->pid) + " has already ended");
    return base::fail("failed to kill process " + std::to_string(state_->pid) + ": " +
                      std::strerror(errno));
  }
  return {};
}

namespace {

// A child is killed when the thread that started it ends (the parent-death
// signal follows the thread, not the process), so every child is started by
// this one thread, which lives as long as the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: children rely on its thread
    return *spawner;
  }
  // Runs `fn` on the spawner thread and blocks until its result is there; an exception thrown by
  // `fn` comes out of `get`. It must not be called from within a job: the single thread would wait
  // for itself.
  template <typename F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      // The task is captured by reference because std::function needs a copyable target and a
      // packaged_task can only be moved. Waiting on the future below keeps this stack frame in
      // place meanwhile.
      jobs_.push_back([&task] { task(); });
      cv_.notify_one();
    }
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // Run without the lock, so other threads can queue jobs while a child is being started.
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

constexpr std::size_t kMaxLine = 1u << 20;  // a longer line arrives in pieces of this size

// One output pipe of a child. `partial` keeps the text after the last newline from one read to the
// next, and `fd` is -1 once the pipe has ended.
struct Stream {
  int fd = -1;
  CommandEvent::Kind kind;
  std::string partial;
};

void emit(const std::weak_ptr<Channel>& weak, CommandEvent event) {
  // Nobody listening any more: the child still runs and is reaped, its output is dropped.
  if (auto channel = weak.lock()) channel->push(std::move(event));
}

void emit_line(const std::weak_ptr<Channel>& channel, CommandEvent::Kind kind, std::string line) {
  // Drops one carriage return, so "ok\r\n" arrives as "ok".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  emit(channel, CommandEvent{kind, std::move(line), {}, {}});
}

// Reads what is there; false at the end of the stream.
bool drain(Stream& s, const std::weak_ptr<Channel>& channel) {
  char buf[65536];
  // Reads until the pipe is empty, which needs the descriptor to be non-blocking; `start` sets
  // that. A blocking one would stop here and leave the other pipe unread.
  for (;;) {
    ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n > 0) {
      s.partial.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      // Sends each complete line and keeps the rest. With "a\nb\nc" in `partial`, "a" and "b" go
      // out, `start` ends at 4 and the erase leaves "c".
      for (std::size_t nl; (nl = s.partial.find('\n', start)) != std::string::npos; start = nl + 1)
        emit_line(channel, s.kind, s.partial.substr(start, nl - start));
      s.partial.erase(0, start);
      // Bounds the memory held for output without newlines. The pieces do not go through
      // `emit_line`, since a carriage return at a cut is in the middle of a line and belongs to
      // it.
      while (s.partial.size() >= kMaxLine) {
        emit(channel, CommandEvent{s.kind, s.partial.substr(0, kMaxLine), {}, {}});
        s.partial.erase(0, kMaxLine);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0)
      emit(channel,
           CommandEvent{CommandEvent::Kind::kError,
                        std::string("failed to read the child's output: ") + std::strerror(errno),
                        {},
                        {}});
    // End of the stream or a read error: a last line without a newline is still sent.
    if (!s.partial.empty()) emit_line(channel, s.kind, std::move(s.partial));
    s.partial.clear();
    ::close(s.fd);
    s.fd = -1;
    return false;
  }
}

// One thread a child: reads both pipes until the child ends, then reaps it.
void read_child(std::shared_ptr<ChildState> state, std::weak_ptr<Channel> channel, int out_fd,
                int err_fd) {
  Stream streams[2] = {{out_fd, CommandEvent::Kind::kStdout, {}},
                       {err_fd, CommandEvent::Kind::kStderr, {}}};
  bool exited = false;
  while (!exited && (streams[0].fd >= 0 || streams[1].fd >= 0)) {
    // poll ignores negative descriptors, so a pipe that has ended keeps its slot, and index 2
    // stays the child's own descriptor.
    pollfd fds[3] = {
        {streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}, {state->pidfd, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i)
      if (streams[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        drain(streams[i], channel);
    // Once the child has ended, what it wrote is in the pipes; a grandchild
    // holding them open must not keep the stream alive.
    if (fds[2].revents & POLLIN) exited = true;
  }
  // Takes what was written between the last read and the child's end.
  for (auto& s : streams) {
    if (s.fd < 0) continue;
    // True means the pipe is still open, held by some other process, so its unfinished line is
    // sent here. On false, `drain` has already sent the rest and closed the descriptor.
    if (drain(s, channel) && !s.partial.empty()) emit_line(channel, s.kind, std::move(s.partial));
    if (s.fd >= 0) ::close(s.fd);
  }

  siginfo_t info{};
  int rc;
  // Reaps the child. This also blocks when both pipes ended while the child was still running.
  do rc = ::waitid(P_PIDFD, static_cast<id_t>(state->pidfd), &info, WEXITED);
  while (rc != 0 && errno == EINTR);
  // The last event of a stream, sent even when the wait failed; then neither `code` nor `signal`
  // is set. For a normal exit `si_status` is the exit code, otherwise the signal number.
  CommandEvent end{CommandEvent::Kind::kTerminated, {}, {}, {}};
  if (rc != 0) {
    emit(channel, CommandEvent{CommandEvent::Kind::kError,
                               std::string("failed to wait for the child: ") + std::strerror(errno),
                               {},
                               {}});
  } else if (info.si_code == CLD_EXITED) {
    end.code = info.si_status;
  } else {
    end.signal = info.si_status;
  }
  emit(channel, std::move(end));
  // Closed after the final event is queued, so a receiver gets that event first and the end of the
  // stream next.
  if (auto c = channel.lock()) c->close();
}

std::string errno_text(const std::string& what) {
  // Copied first, because building the text may change errno.
  int code = errno;
  return what + ": " + std::strerror(code);
}

// Plain numbers without a destructor: whoever takes the result must close them. `spawn` gives
// `pidfd` to the `ChildState` and both pipes to the reader thread.
struct Started {
  int pid = -1;
  int pidfd = -1;
  int out = -1;
  int err = -1;
};

// Runs on the spawner thread. Everything the child needs is prepared before
// fork, so the child only calls async-signal-safe functions.
base::Result<Started> start(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env) {
  // The child inherits this process's environment with the given variables in place of the
  // inherited ones. With LANG=de and HOME=/root inherited and LANG set to C, it gets HOME=/root
  // and LANG=C, and no second LANG.
  std::vector<std::string> env_texts;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || k == key;
    if (!replaced) env_texts.emplace_back(entry);
  }
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once `env_texts` is complete: growing the vector could move the
  // strings and leave them dangling. The same holds for `argv_texts`.
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_texts) argv.push_back(a.data());
  argv.push_back(nullptr);

  // `report` tells whether execve worked. Its write end closes by itself on a successful exec, so
  // the parent reads 0 bytes; after a failure it reads the errno the child wrote. Close-on-exec
  // also keeps these descriptors out of other children.
  int out[2], err[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::fail(errno_text("failed to create a pipe"));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    return base::fail(errno_text("failed to create a pipe"));
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return base::fail(errno_text("failed to create a pipe"));
  }
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1], report[0], report[1], null_in})
      if (fd >= 0) ::close(fd);
  };
  if (null_in < 0) {
    close_all();
    return base::fail(errno_text("failed to open /dev/null"));
  }

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    close_all();
    return base::fail(errno_text("failed to start " + program));
  }
  if (pid == 0) {
    // The child dies with the shell; if the shell already died before the
    // signal was armed, it ends at once.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The signal mask and ignored signals survive execve, so both are reset; otherwise the program
    // would start with whatever this process had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(null_in, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    int code = errno;
    [[maybe_unused]] ssize_t w = ::write(report[1], &code, sizeof code);
    ::_exit(127);
  }

  ::close(out[1]), ::close(err[1]), ::close(report[1]), ::close(null_in);
  int code = 0;
  ssize_t n;
  // Blocks until the child has run execve or failed. The parent's own write end had to be closed
  // above, or this read would never see the end of the pipe.
  do n = ::read(report[0], &code, sizeof code);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The program never ran: the child is reaped here, since no reader thread will exist for it.
  if (n == sizeof code) {
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]), ::close(err[0]);
    return base::fail("failed to start " + program + ": " + std::strerror(code));
  }
  // Nobody has waited for the child yet, so even if it has already ended its id cannot belong to
  // another process.
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]), ::close(err[0]);
    return base::fail(errno_text("failed to watch " + program));
  }
  // Only the read ends become non-blocking; the child's ends are separate and still block when a
  // pipe is full.
  for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return Started{pid, pidfd, out[0], err[0]};
}

}  // namespace

base::Result<std::filesystem::path> program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("failed to find the running program: " + ec.message());
  return exe.parent_path();
}

// Accepts a single file name, so the result stays in the program's folder: "tool" passes,
// "../tool" and "bin/tool" do not. A NUL is refused because the system calls would see only the
// text before it.
base::Result<Command> Command::sidecar(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return base::fail("not a program name: " + std::string(name), base::ErrorKind::kInvalidInput);
  auto folder = program_folder();
  if (!folder) return base::fail(folder.error());
  auto path = *folder / std::string(name);
  struct stat st {};
  // stat follows links, so a link to an executable file is accepted.
  if (::stat(path.c_str(), &st) != 0)
    return base::fail("program " + std::string(name) +
                          " not found beside the shell: " + path.string() + " does not exist",
                      base::ErrorKind::kNotFound);
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
    return base::fail(
        "program " + std::string(name) + " beside the shell is not executable: " + path.string(),
        base::ErrorKind::kNotFound);
  return Command(std::move(path));
}

// Setting a key again replaces its value, so each key occurs once in `env_`.
Command& Command::env(std::string key, std::string value) {
  for (auto& [k, v] : env_)
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  env_.emplace_back(std::move(key), std::move(value));
  return *this;
}

// Replaces the whole list; repeated calls do not add up.
Command& Command::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

base::Result<std::pair<EventReceiver, Child>> Command::spawn() const {
  // The child gets these as C strings: a NUL would cut one short, and a '=' in a key would move
  // the border between name and value.
  for (const auto& [k, v] : env_)
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
        v.find('\0') != std::string::npos)
      return base::fail("not a usable environment variable: " + k, base::ErrorKind::kInvalidInput);
  for (const auto& a : args_)
    if (a.find('\0') != std::string::npos)
      return base::fail("an argument holds a NUL character", base::ErrorKind::kInvalidInput);

  std::string program = program_.string();
  // Returns once the program is running or has failed to start, so a failed execve is an error of
  // `spawn` and not an event.
  auto started = Spawner::instance().run([&] { return start(program, args_, env_); });
  if (!started) return base::fail(started.error());

  auto state = std::make_shared<ChildState>();
  state->pid = started->pid;
  state->pidfd = started->pidfd;
  auto channel = std::make_shared<Channel>();
  // The thread holds the channel weakly: dropping the receiver without listening discards the
  // output, while the child is still read and reaped.
  std::thread(read_child, state, std::weak_ptr<Channel>(channel), started->out, started->err)
      .detach();
  return std::pair{EventReceiver(channel), Child(state)};
}

base::Result<Output> Command::output(std::size_t max_output_bytes) const {
  auto spawned = spawn();
  if (!spawned) return base::fail(spawned.error());
  auto& [events, child] = *spawned;
  Output output;
  bool over = false;
  while (auto event = events.recv()) {
    switch (event->kind) {
      case CommandEvent::Kind::kStdout:
      case CommandEvent::Kind::kStderr: {
        std::string& into = event->kind == CommandEvent::Kind::kStdout ? output.out : output.err;
        // The limit holds for each of the two texts and counts the newline added below. With a
        // limit of 10 and "hello\n" (6 bytes) stored, "abc" fits with 6 + 3 + 1 = 10, and "abcd"
        // does not.
        if (into.size() + event->data.size() + 1 > max_output_bytes) {
          // Killed once. The result is ignored because the child may have ended by itself, and the
          // loop goes on until the stream closes.
          if (!over) (void)child.kill();
          over = true;
          break;
        }
        into += event->data;
        // Events carry lines without their newline, so it is put back; a last line that had none
        // gains one.
        into += '\n';
        break;
      }
      case CommandEvent::Kind::kError:
        break;
      case CommandEvent::Kind::kTerminated:
        output.code = event->code;
        output.signal = event->signal;
        break;
    }
  }
  if (over)
    return base::fail(program_.string() + " wrote more than " + std::to_string(max_output_bytes) +
                      " bytes of output and was stopped");
  return output;
}

}  // namespace velquin::framework::shell
