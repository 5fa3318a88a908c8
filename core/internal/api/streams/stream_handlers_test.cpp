/*
 * Runs both event streams against a real local server and checks what clients receive. One test
 * compares raw socket bytes, while the others use an event client to check routing by project and
 * by user, unsubscription and thread use. Subscriber counts from the realtime layer tell a test
 * when publishing will reach a stream and when a departed client has been forgotten. Pings arrive
 * at unpredictable points between events, so helpers skip them while still checking their data.
 */
#include "internal/api/streams/stream_handlers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "internal/api/common/binding.hpp"
#include "internal/caller/caller.hpp"
#include "internal/database/manager.hpp"
#include "internal/realtime/notifications.hpp"
#include "internal/realtime/tasks.hpp"
#include "internal/repository/work/task_repo.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::api {
namespace {

using namespace std::chrono_literals;
using test::EventStreamClient;

// A fixed clock makes the ping's data predictable, so it can be compared exactly.
constexpr int64_t kNow = 1700000000;

// Both stream routes, with a short ping (so a client sees the head soon) and a fixed clock.
struct StreamServer {
  explicit StreamServer(std::chrono::milliseconds ping = 20ms) {
    options.ping_interval = ping;
    options.unix_now = [] { return kNow; };
    engine.SetLogWriter(log.Sink());
    engine.GET("/projects/:id/tasks/stream",
               [this](web::Context& c) { ServeTaskStream(c, c.Param("id"), options); });
    engine.GET("/notifications/stream", [this](web::Context& c) {
      ServeNotificationStream(c, caller::CallerOrQueryOrMockUser(c), options);
    });
    server = std::make_unique<web::testing::TestServer>(engine);
  }
  int port() const { return server->port(); }

  // Members are destroyed in reverse order, so the server goes first, while the engine, log and
  // options its handlers refer to still exist. Keep it declared last.
  StreamOptions options;
  web::testing::LogLines log;
  web::Engine engine;
  std::unique_ptr<web::testing::TestServer> server;
};


// The next event that is not a ping.
std::optional<test::SseEvent> nextEvent(EventStreamClient& c) {
  // An empty result from the client is passed on, so callers must test it before reading the
  // event.
  for (;;) {
    auto e = c.Next();
    if (!e || e->event != "ping") return e;
    EXPECT_EQ(e->data, std::to_string(kNow));
  }
}

// A raw HTTP/1.0 exchange: the bytes exactly as the server writes them.
class RawStream {
 public:
  RawStream(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    // Asking with HTTP/1.0 keeps chunk sizes out of the body, which would otherwise break the byte
    // comparison.
    const std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
      throw std::runtime_error("send failed");
    }
  }
  ~RawStream() { ::close(fd_); }

  // Reads until `enough` holds for what arrived, within the safety net.
  const std::string& ReadUntil(const std::function<bool(const std::string&)>& enough) {
    const auto end = std::chrono::steady_clock::now() + test::kSafetyNet;
    while (!enough(got_) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Polling in slices of 100 ms brings the loop back to its deadline check even when the
      // server sends nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A closed or failed connection ends the wait early, and the caller gets whatever had
      // arrived by then.
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

TEST(EventStreams, ExactBytesOfATaskEventAndAPing) {
  StreamServer srv(100ms);
  RawStream raw(srv.port(), "/projects/p-bytes/tasks/stream");
  // The raw client does not wait for a response, so the test waits for the subscription itself. An
  // event published earlier would have no subscriber to reach.
  ASSERT_TRUE(test::WaitUntil([] { return realtime::TaskSubscribers("p-bytes") == 1; }));
  realtime::PublishTask({realtime::kTaskCreated, "p-bytes", "t-1"});

  const std::string event =
      "event:task\ndata:{\"type\":\"created\",\"project_id\":\"p-bytes\",\"task_id\":\"t-1\"}\n\n";
  const std::string ping = "event:ping\ndata:1700000000\n\n";
  const std::string& got = raw.ReadUntil([&](const std::string& s) {
    auto at = s.find(event);
    // Enough bytes for one whole ping must follow the event, because the comparison below covers
    // both.
    return at != std::string::npos && s.size() >= at + event.size() + ping.size();
  });
  const auto split = got.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << got;
  // Keeping two bytes past the split retains the line ending of the last header, so each expected
  // header can be matched with its "\r\n" wherever it stands.
  const std::string head = got.substr(0, split + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                        "X-Accel-Buffering: no\r\n"}) {
    EXPECT_NE(head.find(h), std::string::npos) << h << " in\n" << head;
  }

  // Pings may come first, whole; then the event, then a ping, byte for byte.
  const std::string body = got.substr(split + 4);
  const auto at = body.find(event);
  ASSERT_NE(at, std::string::npos) << body;
  // Whole pings are added until they cover the bytes before the event. A ping here is 28 bytes, so
  // an event at offset 56 gives exactly two. Had the event cut into a ping, the expected text
  // would overshoot the offset and the comparison would fail.
  std::string expected;
  while (expected.size() < at) expected += ping;
  expected += event + ping;
  EXPECT_EQ(body.substr(0, expected.size()), expected);
}

TEST(EventStreams, TaskEventsReachEveryStreamOfTheProjectAndLeavingUnsubscribes) {
  test::TempDir tmp;
  database::Config cfg{std::string(database::kSQLite), tmp.file("velquin.db"), "", true};
  auto db = database::InitDatabase(cfg);
  ASSERT_TRUE(db) << db.error().text();
  database::Manager mgr;
  mgr.SetDB(*db, cfg);
  models::ProjectInput pin;
  pin.Name = "Board";
  auto project = repository::ProjectRepository(mgr).Create("u1", pin);
  ASSERT_TRUE(project);
  const std::string pid = project->ID;
  std::string upper = pid;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  StreamServer srv;
  auto a = std::make_unique<EventStreamClient>(srv.port(), "/projects/" + pid + "/tasks/stream");
  auto b = std::make_unique<EventStreamClient>(srv.port(), "/projects/" + pid + "/tasks/stream");
  EventStreamClient other(srv.port(), "/projects/" + upper + "/tasks/stream");
  EXPECT_EQ(a->head().status, 200);
  EXPECT_EQ(a->head().Header("Content-Type"), "text/event-stream");
  // Two and not three: the stream opened with the upper-cased id must not count towards this
  // project.
  ASSERT_EQ(realtime::TaskSubscribers(pid), 2u);

  models::TaskInput tin;
  tin.ProjectID = pid;
  tin.Title = "Ship";
  // Nothing is published by hand here, so the event the streams receive has to come from the
  // repository's own create.
  auto task = repository::TaskRepository(mgr).Create("u1", tin);
  ASSERT_TRUE(task);
  const std::string want =
      R"({"type":"created","project_id":")" + pid + R"(","task_id":")" + task->ID + R"("})";
  for (auto* c : {a.get(), b.get()}) {
    auto e = nextEvent(*c);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event, "task");
    EXPECT_EQ(e->data, want);
  }
  // The upper-cased id is another key: its first event is this one, not the task's.
  realtime::PublishTask({realtime::kTaskDeleted, upper, "marker"});
  auto e = nextEvent(other);
  ASSERT_TRUE(e);
  EXPECT_NE(e->data.find("marker"), std::string::npos) << e->data;

  // Both ways of leaving are covered: an explicit close first, then destruction of the client. The
  // server notices each a little later, hence the waits.
  a->Close();
  EXPECT_TRUE(test::WaitUntil([&] { return realtime::TaskSubscribers(pid) == 1; }));
  b.reset();
  EXPECT_TRUE(test::WaitUntil([&] { return !realtime::HasTaskSubscribers(pid); }));
}

TEST(EventStreams, NotificationStreamsPerUser) {
  StreamServer srv;
  EventStreamClient first(srv.port(), "/notifications/stream?user_id=u-n1");
  EventStreamClient second(srv.port(), "/notifications/stream?user_id=u-n1");
  EventStreamClient other(srv.port(), "/notifications/stream?user_id=u-n2");
  EventStreamClient anonymous(srv.port(), "/notifications/stream");
  EXPECT_EQ(realtime::NotificationSubscribers("u-n1"), 2u);
  // The client that gave no user id is subscribed under the fallback user, not left without a key.
  EXPECT_EQ(realtime::NotificationSubscribers("mock-user-id"), 1u);

  realtime::PublishNotification({realtime::kNotificationCreated, "n-1", "u-n1"});
  // The empty notification id should leave the field out of the JSON altogether, as the expected
  // text below shows.
  realtime::PublishNotification({realtime::kNotificationReadAll, "", "u-n1"});
  realtime::PublishNotification({realtime::kNotificationRead, "n-9", "u-n2"});
  for (auto* c : {&first, &second}) {
    auto created = nextEvent(*c);
    auto readAll = nextEvent(*c);
    ASSERT_TRUE(created && readAll);
    EXPECT_EQ(created->event, "notification");
    EXPECT_EQ(created->data, R"({"type":"created","notification_id":"n-1","user_id":"u-n1"})");
    EXPECT_EQ(readAll->data, R"({"type":"read_all","user_id":"u-n1"})");
  }
  // This stream's first event is the third one published, which shows that the two for the other
  // user never reached it.
  auto mine = nextEvent(other);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->data, R"({"type":"read","notification_id":"n-9","user_id":"u-n2"})");
}

TEST(EventStreams, AnOpenStreamHoldsNoThread) {
  StreamServer srv;
  {
    // The delivery thread starts lazily, so one stream is opened and dropped first. Otherwise that
    // thread would be counted among those the 32 streams add.
    EventStreamClient warm(srv.port(), "/notifications/stream?user_id=warm");
  }  // starts the delivery thread
  const int before = web::testing::ThreadCount();
  std::vector<std::unique_ptr<EventStreamClient>> open;
  for (int i = 0; i < 32; ++i) {
    open.push_back(
        std::make_unique<EventStreamClient>(srv.port(), "/notifications/stream?user_id=many"));
  }
  EXPECT_EQ(realtime::NotificationSubscribers("many"), 32u);
  // The margin allows for a few unrelated threads, yet one thread per stream would add 32 and fail
  // clearly.
  EXPECT_LT(web::testing::ThreadCount() - before, 8);
  realtime::PublishNotification({realtime::kNotificationCreated, "n", "many"});
  // Each stream must still deliver, so a low thread count cannot come from streams that do no
  // work.
  for (auto& c : open) {
    auto e = nextEvent(*c);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event, "notification");
  }
}

}  // namespace
}  // namespace velquin::api
