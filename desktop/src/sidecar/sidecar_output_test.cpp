#include "desktop/src/sidecar/sidecar_output.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>

#include "desktop/framework/test_thread_probe.hpp"
#include "tests/harness/velquin_process.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::sidecar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<uint16_t> port_of(SharedSidecarState& state) {
  auto p = check_sidecar_port(state);
  EXPECT_TRUE(p);
  return p ? *p : std::nullopt;
}

void set_port(SharedSidecarState& state, uint16_t port) {
  auto held = state.lock();
  ASSERT_TRUE(held);
  (*held)->port = port;
}

void poison(SharedSidecarState& state) {
  try {
    auto held = state.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.poisoned());
}

TEST(PortLine, OnlyTheSidecarsOwnAnnouncementCounts) {
  struct Case {
    std::string line;
    std::optional<uint16_t> want;
  } cases[] = {
      {"PORT: 54321", 54321},
      {"PORT:8080", 8080},
      {"PORT: +80", 80},
      {"PORT: 9000 PORT: 1", 9000},
      {"PORT: 0", 0},
      {"PORT: 65535", 65535},
      // Not at the start of the line: a request log line echoing a caller's path.
      {"x PORT: 12", std::nullopt},
      {"[GIN] GET /PORT:1 200", std::nullopt},
      {"/PORT:1", std::nullopt},
      {"listening PORT: 9000 (loopback)", std::nullopt},
      {"PORT: 9000 (loopback)", std::nullopt},
      {"PORT: 70000", std::nullopt},
      {"PORT: 65536", std::nullopt},
      {"PORT: -80", std::nullopt},
      {"PORT: abc", std::nullopt},
      {"PORT: 80a", std::nullopt},
      {"PORT: ++80", std::nullopt},
      {"PORT:", std::nullopt},
      {"port: 80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port_line(c.line), c.want) << c.line;
}

// Feeds a script of events to the reader and returns what it printed.
std::string run_reader(SharedSidecarState& state, std::deque<OutputEvent> events) {
  ::testing::internal::CaptureStdout();
  watch_sidecar_output(state, [&]() -> std::optional<OutputEvent> {
    if (events.empty()) return std::nullopt;
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  });
  return ::testing::internal::GetCapturedStdout();
}

TEST(OutputReader, EchoesCapturesAndIgnoresTheRest) {
  using K = OutputEvent::Kind;
  SharedSidecarState state;
  std::string out = run_reader(state, {
                                          {K::kStdout, "   \t\r\n"},
                                          {K::kStdout, ""},
                                          {K::kStderr, "PORT: 1111"},
                                          {K::kError, "PORT: 2222"},
                                          {K::kStdout, "  PORT: 54321\n"},
                                          {K::kTerminated, "0"},
                                          {K::kStdout, std::string("bad \xff byte")},
                                          {K::kStdout, "GET /PORT:1"},
                                          {K::kStdout, "PORT: 70000"},
                                          // The run announced its port: a second
                                          // line is forged, whatever it says.
                                          {K::kStdout, "PORT: 4444"},
                                          {K::kStdout, "\x1b[2J PORT: 1"},
                                          {K::kStdout, "PORT: 54321"},
                                      });
  EXPECT_EQ(out,
            "[sidecar] PORT: 54321\n"
            "Captured Sidecar Port: 54321\n"
            "[sidecar] bad \xef\xbf\xbd byte\n"
            "[sidecar] GET /PORT:1\n"
            "[sidecar] PORT: 70000\n"
            "[sidecar] PORT: 4444\n"
            "Ignored Sidecar Port: 4444 (keeping 54321, the port this sidecar announced first)\n"
            "[sidecar] \\x1b[2J PORT: 1\n"
            "[sidecar] PORT: 54321\n"
            "Ignored Sidecar Port: 54321 (keeping 54321, the port this sidecar announced first)\n");
  EXPECT_EQ(port_of(state), 54321);

  // A new run of the sidecar (a restart) announces its own port.
  out = run_reader(state, {{K::kStdout, "PORT: 0"}, {K::kStdout, "PORT: 9"}});
  EXPECT_EQ(out,
            "[sidecar] PORT: 0\nCaptured Sidecar Port: 0\n[sidecar] PORT: 9\n"
            "Ignored Sidecar Port: 9 (keeping 0, the port this sidecar announced first)\n");
  EXPECT_EQ(port_of(state), 0);
}

TEST(OutputReader, StopsWhenTheLockIsPoisoned) {
  SharedSidecarState state;
  poison(state);
  int taken = 0;
  ::testing::internal::CaptureStdout();
  watch_sidecar_output(state, [&]() -> std::optional<OutputEvent> {
    if (++taken > 3) return std::nullopt;
    return OutputEvent{OutputEvent::Kind::kStdout, "PORT: 5"};
  });
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(taken, 1);
}

TEST(PortWait, AnswersAtOnceOrOnceTheCaptureComes) {
  SharedSidecarState state;
  set_port(state, 4242);
  auto port = get_server_port(state);
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, 4242);
  // With its deadline already past, only the first look can answer: it comes
  // before any wait.
  auto first_look = poll_sidecar_port(state, Clock::now() - 1s);
  ASSERT_TRUE(first_look);
  EXPECT_EQ(*first_look, 4242);

  // A port captured while the caller sleeps between looks is answered.
  SharedSidecarState later;
  const int caller = test::current_tid();
  std::thread writer([&] {
    EXPECT_TRUE(test::wait_until_blocked(caller, test::kTimedSleep));
    set_port(later, 7);
  });
  auto found = poll_sidecar_port(later, Clock::now() + test::kSafetyNet);
  writer.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 7);
}

TEST(PortWait, TimesOutAfterFiveSecondsAndReportsAPoisonedLock) {
  SharedSidecarState state;
  auto start = Clock::now();
  auto port = get_server_port(state);
  auto took = Clock::now() - start;
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text(), "Timeout waiting for sidecar port (5s)");
  EXPECT_GE(took, kPortWaitLimit);
  EXPECT_LT(took, kPortWaitLimit + test::kSafetyNet);

  // A short deadline of the caller's own answers nothing, not an error.
  start = Clock::now();
  auto none = poll_sidecar_port(state, start + 150ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_GE(Clock::now() - start, 150ms);

  poison(state);
  port = get_server_port(state);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text(), "poisoned lock: another task failed inside");
}

// A listener that completes connections in the kernel and never reads or answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port with nothing listening on it.
uint16_t closed_port() {
  SilentServer s;
  return s.port();
}

TEST(HealthProbe, StatusesAndFailures) {
  SharedSidecarState state;
  auto r = check_backend_health(state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Sidecar port not available");

  test::TestHttpServer server;
  for (int code : {200, 204, 299, 404, 503, 599}) {
    server.Handle("/health", [code](const test::ServerRequest&) {
      test::ServerResponse resp;
      resp.status = code;
      resp.body = code == 204 ? "" : R"({"status":"ok"})";
      return resp;
    });
    set_port(state, static_cast<uint16_t>(server.port()));
    r = check_backend_health(state);
    if (code < 300) {
      ASSERT_TRUE(r) << code << ": " << r.error().text();
      EXPECT_EQ(*r, "Backend is healthy");
    } else {
      ASSERT_FALSE(r) << code;
      const std::string want = code == 404   ? "Backend returned status: 404 Not Found"
                               : code == 503 ? "Backend returned status: 503 Service Unavailable"
                                             : "Backend returned status: 599 <unknown status code>";
      EXPECT_EQ(r.error().text(), want);
    }
  }
  auto reqs = server.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "GET");
  EXPECT_EQ(reqs.back().target, "/health");
  EXPECT_EQ(reqs.back().body, "");

  set_port(state, closed_port());
  r = check_backend_health(state);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Failed to connect to backend: ")) << r.error().text();

  poison(state);
  r = check_backend_health(state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "poisoned lock: another task failed inside");
}

TEST(HealthProbe, ASidecarThatNeverAnswersTimesOut) {
  SilentServer silent;
  SharedSidecarState state;
  set_port(state, silent.port());
  auto start = Clock::now();
  auto r = check_backend_health(state);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().text().starts_with("Failed to connect to backend: Operation timed out after "))
      << r.error().text();
  // libcurl keeps its own clock in whole milliseconds, so it may fire a hair before ours says 5 s.
  EXPECT_GE(took, kHealthTimeout - 10ms);
  EXPECT_LT(took, kHealthTimeout + test::kSafetyNet);
}

// The real sidecar's output through the reader, then both probes against it.
TEST(RealSidecar, PortCapturedFromItsOutputAndHealthy) {
  test::TempDir home;
  testing::VelquinProcess proc(home.path());
  SharedSidecarState state;
  {
    auto held = state.lock();
    ASSERT_TRUE(held);
    (*held)->child.emplace(proc.pid(), [&proc] { proc.stop(); });
  }
  std::atomic<bool> reader_done{false};
  std::thread reader([&] {
    watch_sidecar_output(state, [&]() -> std::optional<OutputEvent> {
      auto line = proc.next_line();
      if (!line) return std::nullopt;
      return OutputEvent{OutputEvent::Kind::kStdout, *line};
    });
    reader_done = true;
  });
  // The sidecar's start-up may take longer than the command's own wait on a
  // loaded machine: wait for the capture itself, then the command answers it.
  auto captured = poll_sidecar_port(state, Clock::now() + test::kSafetyNet);
  ASSERT_TRUE(captured && *captured) << "no port captured";
  auto port = get_server_port(state);
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_EQ(*port, **captured);
  EXPECT_GT(*port, 0);
  auto health = check_backend_health(state);
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(*health, "Backend is healthy");

  // A request naming "PORT:" in its path leaves the port where it is, also
  // one whose path puts it on a line of its own.
  EXPECT_EQ(test::Request(*port, "GET", "/PORT:1").status, 404);
  EXPECT_EQ(test::Request(*port, "GET", "/health?x=PORT:1").status, 200);
  EXPECT_EQ(test::Request(*port, "GET", "/x%0aPORT:%204444%0a").status, 404);
  EXPECT_EQ(test::Request(*port, "GET", "/api/collections/x%0aPORT:%204445%0a").status, 404);

  // Killing the child through its handle ends its output, and so the reader.
  {
    auto held = state.lock();
    ASSERT_TRUE(held);
    (*held)->child->kill();
  }
  reader.join();
  EXPECT_TRUE(reader_done.load());
  EXPECT_EQ(port_of(state), *port);
}

// The port wait on a clock and timer the test drives: each look happens at a
// time the test sets, so the boundary at 5 s is met exactly, never raced.
TEST(PortWait, LooksOnceMoreAtItsDeadlineSoAPortJustBeforeItIsAnswered) {
  struct Case {
    const char* what;
    std::optional<Clock::duration> port_at;  // when the reader captures it
    bool answered;
    Clock::duration lateness = 0ms;  // how late each timer fires
  } cases[] = {
      {"never", std::nullopt, false},
      {"before the call", 0ms, true},
      {"at 4.95 s", 4950ms, true},
      {"at the deadline", 5000ms, true},
      {"a moment past the deadline", 5001ms, false},
      {"at 4.95 s, with timers firing late", 4950ms, true, 30ms},
      {"a moment past the deadline, with timers firing late", 5031ms, false, 30ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedSidecarState state;
    const Clock::time_point start{};
    const auto deadline = start + kPortWaitLimit;
    Clock::time_point t = start;
    std::vector<Clock::time_point> readings;
    std::optional<std::pair<Clock::duration, std::function<void()>>> next;
    std::optional<base::Result<uint16_t>> result;
    auto capture_when_due = [&] {
      if (c.port_at && t >= start + *c.port_at && !port_of(state)) set_port(state, 4321);
    };
    capture_when_due();
    wait_for_sidecar_port(
        state, deadline,
        [&] {
          readings.push_back(t);
          return t;
        },
        [&](Clock::duration d, std::function<void()> look) { next.emplace(d, std::move(look)); },
        [&](base::Result<uint16_t> r) {
          EXPECT_FALSE(result.has_value()) << "answered twice";
          result = std::move(r);
        });
    for (int turns = 0; next && turns < 1000; ++turns) {
      auto [d, look] = std::move(*next);
      next.reset();
      EXPECT_GT(d, 0ms);
      EXPECT_LE(d, kPortPollInterval);
      t += d + c.lateness;
      capture_when_due();
      look();
    }
    ASSERT_TRUE(result.has_value());
    if (c.answered) {
      ASSERT_TRUE(*result) << result->error().text();
      EXPECT_EQ(**result, 4321);
      continue;
    }
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().text(), "Timeout waiting for sidecar port (5s)");
    // It gave up only on a look made at or after the deadline, and every
    // look before that one came before it.
    ASSERT_FALSE(readings.empty());
    EXPECT_GE(readings.back(), deadline);
    for (size_t i = 0; i + 1 < readings.size(); ++i) EXPECT_LT(readings[i], deadline);
    // On time, that is the look at once and fifty more, one every 100 ms.
    if (c.lateness == 0ms) {
      EXPECT_EQ(readings.size(), 51u);
    }
  }

  SharedSidecarState poisoned;
  poison(poisoned);
  std::optional<base::Result<uint16_t>> result;
  wait_for_sidecar_port(
      poisoned, Clock::now() + kPortWaitLimit, [] { return Clock::now(); },
      [](Clock::duration, std::function<void()>) { ADD_FAILURE() << "no second look"; },
      [&](base::Result<uint16_t> r) { result = std::move(r); });
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().text(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velquin::sidecar
