// Helpers for scripts/run-bench that a shell does poorly: timing a child's
// first line on a pipe, holding many idle keep-alive connections, and one
// exact HTTP GET, seeding JSON POSTs, and one POST with a very large answer.
//
//   velquin_benchtool startup RUNS PREFIX (fresh|reuse) -- CMD [ARGS...]
//   velquin_benchtool hold PORT COUNT MAX_SECONDS
//   velquin_benchtool get PORT PATH HEADERS_FILE   (body to stdout)
//   velquin_benchtool post PORT PATH   (one JSON body per stdin line; one
//                                       answer body per stdout line)
//   velquin_benchtool post-tail PORT PATH TAIL   (one JSON body on stdin;
//                                       "status=S bytes=N", then the answer's
//                                       last TAIL bytes, never holding it whole)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fmt/core.h>
#include <string>
#include <string_view>
#include <vector>

// POSIX leaves this declaration to the program; envWithConfigHome copies from it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Exit code 2 keeps a failure of the tool apart from the 1 that get and post-tail return for a
// status other than 200.
[[noreturn]] void die(const std::string& msg) {
  fmt::print(stderr, "velquin_benchtool: {}\n", msg);
  std::exit(2);
}

// The whole argument must be a number that fits an int: an empty text, "12x" and an overflowing
// value all end the program.
int parseInt(std::string_view s, const char* what) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    die(std::string("bad ") + what + ": " + std::string(s));
  }
  return v;
}

// Takes a copy, so sorting leaves the caller's run order alone; cmdStartup still needs the first
// run at the front. For 4, 1, 3, 2 the result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- startup -------------------------------------------------------------

// The child being timed, so an interrupted run never leaves it behind.
volatile sig_atomic_t g_child = 0;

// Uses kill and _exit because both may be called from a signal handler. The exit code follows the
// shell's convention: SIGTERM (15) gives 143.
void onStop(int sig) {
  if (g_child > 0) ::kill(g_child, SIGKILL);
  ::_exit(128 + sig);
}

struct RunResult {
  double ms = 0;
  bool clean_exit = false;
};

// The returned pointers lead into `storage`, which must stay alive and unchanged until the child
// has been spawned.
std::vector<char*> envWithConfigHome(std::vector<std::string>& storage, const std::string& dir) {
  storage.clear();
  for (char** e = environ; *e; ++e) {
    // 16 is the length of the name with its equals sign. An inherited value is dropped so that the
    // child sees one setting, the one added below.
    if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0) storage.emplace_back(*e);
  }
  storage.push_back("XDG_CONFIG_HOME=" + dir);
  std::vector<char*> out;
  // Pointers are taken after the last string is in: a growing vector moves its strings, and the
  // text of short ones moves with them.
  for (auto& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// waitpid has no timeout, so this asks about once a millisecond. The child is checked before the
// clock, so one that has already exited is reaped even when the deadline has passed. False also
// covers a failed waitpid.
bool waitWithDeadline(pid_t pid, int& status, Clock::time_point deadline) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    ::usleep(1000);
  }
}

// Times one start from just before the spawn to the read that completes the wanted line, then
// stops the child with SIGTERM and reaps it. The child sees `config_home` as its XDG_CONFIG_HOME.
// A start without that line ends the program instead of returning a result.
RunResult runOnce(const std::vector<char*>& argv, const std::string& prefix, const std::string& config_home) {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copy made by dup2 as its
  // stdout does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) die(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> env_storage;
  auto env = envWithConfigHome(env_storage, config_home);

  // Started after the pipe, file actions and environment are ready, so their cost is not measured.
  const auto t0 = Clock::now();
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the command must be given as a path. It returns its error
  // number, which is why `rc` and not errno is reported.
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  // The write end is closed next in this process; while it stayed open here, the reads below could
  // not see the end of the child's output.
  g_child = pid;
  ::close(fds[1]);
  if (rc != 0) die(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));

  // Read until a whole line beginning with the prefix has arrived.
  std::string buf;
  std::optional<double> found;
  const auto deadline = t0 + std::chrono::seconds(10);
  char chunk[4096];
  while (!found) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the time left decides whether to give
    // up.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (std::string_view(buf).substr(start, nl - start).starts_with(prefix)) {
        found = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        break;
      }
    }
    // Keeps the unfinished last line for the next read: after "a\nREA" `start` is 2, and "REA"
    // waits for its remainder.
    buf.erase(0, start);
  }

  ::kill(pid, SIGTERM);
  // Drain so a chatty shutdown never blocks on a full pipe.
  const auto stop_deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // The short poll lets the deadline be checked even when the child is silent but keeps its
    // stdout open.
    if (::poll(&p, 1, 100) > 0) {
      if (::read(fds[0], chunk, sizeof chunk) <= 0) break;
    }
    if (Clock::now() >= stop_deadline) break;
  }
  ::close(fds[0]);
  int status = 0;
  // Uses the same deadline as the draining, so both together get 10 seconds after SIGTERM.
  if (!waitWithDeadline(pid, status, stop_deadline)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    die(std::string(argv[0]) + " did not stop within 10 s of SIGTERM");
  }
  g_child = 0;
  // Reported after the child has been reaped, so that a failed start does not leave it running.
  if (!found) die(std::string(argv[0]) + " printed no line starting with '" + prefix + "' before closing stdout or within 10 s");
  RunResult r;
  r.ms = *found;
  // A child that dies of the SIGTERM itself, having no handler for it, counts as unclean.
  r.clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// With "fresh" each run gets a new empty configuration directory; with "reuse" all runs share one,
// so later runs find what earlier ones left there.
int cmdStartup(int argc, char** argv) {
  if (argc < 6 || std::string_view(argv[4]) != "--") {
    die("usage: startup RUNS PREFIX (fresh|reuse) -- CMD [ARGS...]");
  }
  const int runs = parseInt(argv[1], "RUNS");
  const std::string prefix = argv[2];
  const std::string mode = argv[3];
  // The warm median leaves out the first run, so at least one more is needed.
  if (runs < 2) die("RUNS must be at least 2");
  if (mode != "fresh" && mode != "reuse") die("mode must be fresh or reuse");
  struct sigaction sa {};
  sa.sa_handler = onStop;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  std::vector<char*> child(argv + 5, argv + argc);
  child.push_back(nullptr);

  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  auto mkdir = [&] {
    // mkdtemp replaces the X's in this string in place, so the string itself becomes the
    // directory's name.
    std::string tpl = base + "/velquin-startup-XXXXXX";
    if (!::mkdtemp(tpl.data())) die("mkdtemp: " + std::string(std::strerror(errno)));
    return tpl;
  };

  std::vector<double> all;
  int unclean = 0;
  std::string shared = mode == "reuse" ? mkdir() : "";
  for (int i = 0; i < runs; ++i) {
    const std::string dir = mode == "reuse" ? shared : mkdir();
    RunResult r = runOnce(child, prefix, dir);
    all.push_back(r.ms);
    if (!r.clean_exit) ++unclean;
    if (mode == "fresh") std::filesystem::remove_all(dir);
  }
  if (mode == "reuse") std::filesystem::remove_all(shared);

  // Runs of 90, 30, 20 and 40 ms give a median of 35 and a warm median of 30.
  std::vector<double> warm(all.begin() + 1, all.end());
  fmt::print("runs={} first_ms={:.3f} median_ms={:.3f} warm_median_ms={:.3f} min_ms={:.3f} max_ms={:.3f} unclean_exits={}\n",
               runs, all.front(), median(all), median(warm), *std::min_element(all.begin(), all.end()),
               *std::max_element(all.begin(), all.end()), unclean);
  return 0;
}

// ---- connections ---------------------------------------------------------

int connectLoopback(int port, int timeout_s = 5) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Set before connecting, since on Linux the send timeout also bounds connect. The limit applies
  // to each call, not to a whole response, so a slow but steady answer can take longer.
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take part of the data, so the rest is offered again. MSG_NOSIGNAL turns a closed peer
// into a false result instead of a SIGPIPE that would end the process.
bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Response {
  int status = 0;
  std::string headers;  // status line and header lines, CRLF-separated
  std::string body;
};

// The bytes of one connection, read as they are asked for.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // The next line without its CRLF; nothing at the end of the connection or
  // past 1 MiB.
  std::optional<std::string> Line() {
    for (;;) {
      if (auto p = buf_.find("\r\n", at_); p != std::string::npos) {
        std::string line = buf_.substr(at_, p - at_);
        at_ = p + 2;
        return line;
      }
      // The limit is on unread bytes that hold no line end yet. Fill appends to them, so a line,
      // or even its CRLF, may be split across reads.
      if (buf_.size() - at_ > (1u << 20) || !Fill()) return std::nullopt;
    }
  }
  // Hands `n` bytes to `sink` as they arrive; false when the connection ends first.
  template <typename Sink>
  bool Bytes(size_t n, Sink&& sink) {
    while (n > 0) {
      // Bytes that arrived together with the head are handed over first; the socket is read again
      // once they are used up.
      if (at_ == buf_.size() && !Fill()) return false;
      const size_t take = std::min(n, buf_.size() - at_);
      // The view points into the buffer, which the next Fill may clear or move, so the sink must
      // copy what it wants to keep.
      sink(std::string_view(buf_).substr(at_, take));
      at_ += take;
      n -= take;
    }
    return true;
  }

 private:
  bool Fill() {
    // The buffer is reset once everything in it has been consumed, which keeps a long body from
    // piling up here.
    if (at_ == buf_.size()) {
      buf_.clear();
      at_ = 0;
    }
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // The end of the connection, an error and a timeout are all treated alike: no more bytes.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
  size_t at_ = 0;
};

// Reads one response's head, then hands its body to `sink` as it arrives,
// framed by Content-Length or chunked; keep-alive leaves the socket open.
// False when no whole response came.
template <typename Sink>
bool readResponseTo(int fd, Response& r, Sink&& sink) {
  // The Reader lives for one response, and any bytes it received past the end are lost with it. On
  // a kept connection the next request must therefore wait until this answer has been read.
  Reader in(fd);
  bool chunked = false;
  size_t length = 0;
  for (;;) {
    auto line = in.Line();
    if (!line) return false;
    if (line->empty()) break;
    if (!r.headers.empty()) r.headers += "\r\n";
    r.headers += *line;
    // Header names are case-insensitive, so matching uses a lower-case copy while `headers` keeps
    // the text as it came.
    std::string lower = *line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.starts_with("content-length:")) length = std::strtoul(lower.c_str() + 15, nullptr, 10);
    if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos) chunked = true;
  }
  // In "HTTP/1.1 200" the status starts at offset 9 and ends at 12, so a shorter head has none to
  // read.
  if (r.headers.size() < 12 || !r.headers.starts_with("HTTP/1.")) return false;
  r.status = std::atoi(r.headers.c_str() + 9);
  // With neither framing header the length is 0 and the body is taken as empty; it is not read
  // until the connection closes.
  if (!chunked) return in.Bytes(length, sink);
  for (;;) {
    auto size = in.Line();
    if (!size) return false;
    // The size is hexadecimal, and parsing stops at an extension: "1a;x" gives 26.
    const size_t n = std::strtoul(size->c_str(), nullptr, 16);
    if (n == 0) break;
    // The extra Line takes the CRLF that follows a chunk's data; without it the next size would be
    // read from an empty line.
    if (!in.Bytes(n, sink) || !in.Line()) return false;
  }
  // Trailer lines may follow the last chunk; the empty line after them marks the response as
  // whole.
  while (auto trailer = in.Line()) {
    if (trailer->empty()) return true;
  }
  return false;
}

std::optional<Response> readResponse(int fd) {
  Response r;
  if (!readResponseTo(fd, r, [&](std::string_view bytes) { r.body.append(bytes); })) return std::nullopt;
  return r;
}

// Used for whatever path the caller gives, not just a health check. Keep-alive is what lets
// cmdHold go on holding the socket after the answer.
std::string healthRequest(int port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n";
}

void raiseFileLimit() {
  rlimit rl{};
  // Each held connection takes a descriptor, so the soft limit is raised to the hard one. A
  // failure here is ignored and shows later as a connection that cannot be opened.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Opens the connections one by one, with a full request and answer on each, so that all of them
// are established and idle when READY is printed. It then waits for a signal or the time limit and
// counts how many the server has kept open.
int cmdHold(int argc, char** argv) {
  if (argc != 4) die("usage: hold PORT COUNT MAX_SECONDS");
  const int port = parseInt(argv[1], "PORT");
  const int count = parseInt(argv[2], "COUNT");
  const int max_seconds = parseInt(argv[3], "MAX_SECONDS");

  // Taken by sigtimedwait, so block before anything else.
  sigset_t sigs;
  // A blocked signal stays pending, so one that arrives while connections are still being opened
  // ends the later wait at once instead of killing the process.
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGUSR1);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  raiseFileLimit();

  const std::string req = healthRequest(port, "/health");
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    int fd = connectLoopback(port);
    if (fd < 0) die("connection " + std::to_string(i + 1) + ": connect: " + std::strerror(errno));
    if (!sendAll(fd, req)) die("connection " + std::to_string(i + 1) + ": send failed");
    auto r = readResponse(fd);
    if (!r) die("connection " + std::to_string(i + 1) + ": no whole response");
    if (r->status != 200) die("connection " + std::to_string(i + 1) + ": status " + std::to_string(r->status));
    fds.push_back(fd);
  }
  fmt::print("READY {}\n", fds.size());
  // Output to a pipe is buffered in blocks, so without the flush a script waiting for READY would
  // not see it during the wait.
  std::fflush(stdout);

  timespec ts{max_seconds, 0};
  sigtimedwait(&sigs, nullptr, &ts);

  // A peer that closed shows as readable with zero bytes.
  int open = 0;
  for (int fd : fds) {
    char c;
    // Peeks without waiting: "would block" means open with nothing to read. End of stream, an
    // error or unexpected data counts as closed.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
  }
  fmt::print("OPEN {} CLOSED {}\n", open, static_cast<int>(fds.size()) - open);
  std::fflush(stdout);
  for (int fd : fds) ::close(fd);
  return 0;
}

// Writes the body to stdout even when the status is not 200; the exit code tells the two cases
// apart.
int cmdGet(int argc, char** argv) {
  if (argc != 4) die("usage: get PORT PATH HEADERS_FILE");
  const int port = parseInt(argv[1], "PORT");
  int fd = connectLoopback(port);
  if (fd < 0) die("connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  if (!sendAll(fd, healthRequest(port, argv[2]))) die("send failed");
  auto r = readResponse(fd);
  ::close(fd);
  if (!r) die("no whole response from 127.0.0.1:" + std::to_string(port));
  if (FILE* f = std::fopen(argv[3], "w")) {
    std::fwrite(r->headers.data(), 1, r->headers.size(), f);
    // `headers` has separators between its lines but none after the last, so the file's final line
    // is ended here.
    std::fputc('\n', f);
    std::fclose(f);
  }
  std::fwrite(r->body.data(), 1, r->body.size(), stdout);
  return r->status == 200 ? 0 : 1;
}

// One keep-alive connection for all lines, so seeding a thousand records is quick.
int cmdPost(int argc, char** argv) {
  if (argc != 3) die("usage: post PORT PATH");
  const int port = parseInt(argv[1], "PORT");
  // A collection run can take far longer than one request.
  int fd = connectLoopback(port, 300);
  if (fd < 0) die("connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  std::string line;
  int c;
  bool more = true;
  // `more` is tested after the line has been handled, so a last line without a newline is still
  // posted. Empty lines are skipped and produce no output line.
  while (more) {
    line.clear();
    while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    more = c != EOF;
    if (line.empty()) continue;
    const std::string req = "POST " + std::string(argv[2]) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(port) +
                            "\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line;
    if (!sendAll(fd, req)) die("send failed");
    auto r = readResponse(fd);
    if (!r) die("no whole response from 127.0.0.1:" + std::to_string(port) + std::string(argv[2]));
    // Any 2xx status is accepted; the first other one stops the run, with the answer's body in the
    // message.
    if (r->status < 200 || r->status > 299) {
      die("POST " + std::string(argv[2]) + ": status " + std::to_string(r->status) + ": " + r->body);
    }
    std::fwrite(r->body.data(), 1, r->body.size(), stdout);
    std::fputc('\n', stdout);
  }
  ::close(fd);
  return 0;
}

// One POST whose answer may be far larger than is worth holding: the body
// from stdin, the answer read as it arrives; prints "status=S bytes=N" and
// then the answer's last TAIL bytes.
int cmdPostTail(int argc, char** argv) {
  if (argc != 4) die("usage: post-tail PORT PATH TAIL");
  const int port = parseInt(argv[1], "PORT");
  const size_t keep = static_cast<size_t>(parseInt(argv[3], "TAIL"));
  std::string body;
  for (int c; (c = std::getchar()) != EOF;) body.push_back(static_cast<char>(c));
  while (!body.empty() && body.back() == '\n') body.pop_back();
  int fd = connectLoopback(port, 300);
  if (fd < 0) die("connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  const std::string req = "POST " + std::string(argv[2]) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) +
                          "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!sendAll(fd, req)) die("send failed");
  Response r;
  size_t bytes = 0;
  std::string tail;
  const bool whole = readResponseTo(fd, r, [&](std::string_view piece) {
    bytes += piece.size();
    tail.append(piece);
    // Cutting at a high mark rather than on each piece saves moving the kept bytes every time:
    // with TAIL 100 the buffer may reach 65736 bytes before it is cut back to 100.
    if (tail.size() > 2 * keep + 65536) tail.erase(0, tail.size() - keep);
  });
  ::close(fd);
  if (!whole) die("no whole response from 127.0.0.1:" + std::to_string(port) + std::string(argv[2]));
  // The buffer usually still holds more than was asked for, so the exact cut is made once the
  // answer is complete.
  if (tail.size() > keep) tail.erase(0, tail.size() - keep);
  fmt::print("status={} bytes={}\n{}\n", r.status, bytes, tail);
  return r.status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: velquin_benchtool (startup|hold|get|post|post-tail) ...");
  const std::string_view cmd = argv[1];
  // Shifted by one, so each command finds its own name in argv[0] and its first argument in
  // argv[1], and its argc check counts the name too.
  if (cmd == "startup") return cmdStartup(argc - 1, argv + 1);
  if (cmd == "hold") return cmdHold(argc - 1, argv + 1);
  if (cmd == "get") return cmdGet(argc - 1, argv + 1);
  if (cmd == "post") return cmdPost(argc - 1, argv + 1);
  if (cmd == "post-tail") return cmdPostTail(argc - 1, argv + 1);
  die("unknown command " + std::string(cmd));
}
