// Long-lived work through a real server on loopback: blocked handlers, idle
// connections, event streams, websockets and graceful shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <sstream>

#include "internal/web/web.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::web {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::Ready;
using testing::TestServer;
using velquin::test::EventStreamClient;
using velquin::test::HttpConnection;
using velquin::test::HttpResponse;
using velquin::test::kSafetyNet;
using velquin::test::Request;
using velquin::test::WebSocketClient;

// Handlers that wait until the test lets them go, and say when they started.
class Gate {
 public:
  // The handler keeps a bare pointer to the gate, so the gate has to outlive the server that runs
  // it; the tests declare it before the engine and the server for that reason.
  HandlerFunc Handler() {
    return [this](Context& c) {
      {
        std::lock_guard lock(mu_);
        ++entered_;
      }
      cv_.notify_all();
      // Waited for outside mu_, so several handlers can be held at once. With the lock still held,
      // the second could not count itself in and WaitEntered(2) would time out. A handler that
      // arrives after Release passes straight through.
      released_.wait();
      c.String(200, "released");
    };
  }
  // Counts entries since the gate was made, not handlers held now, as entered_ is never lowered.
  // Returns false if fewer than n have come within kSafetyNet.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSafetyNet, [&] { return entered_ >= n; });
  }
  // Once per gate: a promise takes one value, and a second set_value throws.
  void Release() { release_.set_value(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  std::promise<void> release_;
  // Built from release_, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(ConcurrencyTest, BlockedHandlersDoNotStallOtherConnections) {
  Gate gate;
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.GET("/block", gate.Handler());
  e.GET("/fast", [](Context& c) { c.String(200, "fast"); });
  TestServer srv(e);  // two I/O threads

  // More than the two I/O threads: if handlers ran on those, four held ones would leave none to
  // answer /fast.
  constexpr int kBlocked = 4;
  std::vector<std::future<HttpResponse>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(
        std::async(std::launch::async, [&] { return Request(srv.port(), "GET", "/block"); }));
  }
  // All four must be inside their handlers before /fast is asked for, or its answer would prove
  // nothing about blocked ones.
  ASSERT_TRUE(gate.WaitEntered(kBlocked));
  EXPECT_EQ(Request(srv.port(), "GET", "/fast").body, "fast");
  for (auto& f : blocked) EXPECT_FALSE(Ready(f, 0ms));  // still held while /fast was answered
  gate.Release();
  for (auto& f : blocked) {
    ASSERT_TRUE(Ready(f));
    EXPECT_EQ(f.get().body, "released");
  }
}

TEST(ConcurrencyTest, IdleKeepAliveConnectionsHoldNoThreads) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.GET("/ping", [](Context& c) { c.String(200, "pong"); });
  TestServer srv(e);
  ASSERT_EQ(Request(srv.port(), "GET", "/ping").body, "pong");  // a worker exists

  // Taken after the first answer, so the threads that one request needs are in the baseline and do
  // not count as growth.
  const int before = testing::ThreadCount();
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(srv.port()));
    ASSERT_EQ(idle.back()->Request("GET", "/ping").body, "pong");
  }
  // A thread per connection would add about 200. The bound leaves a little room for the pool to
  // grow, so it is no exact count.
  EXPECT_LT(testing::ThreadCount() - before, 8);
  EXPECT_EQ(Request(srv.port(), "GET", "/ping").body, "pong");
  // The oldest connection has been idle while the other 199 were opened. Since HttpConnection can
  // connect anew, the body alone would not show that this one survived.
  EXPECT_EQ(idle.front()->Request("GET", "/ping").body, "pong");
  EXPECT_EQ(idle.front()->connects(), 1);  // the kept-alive connection itself answered
}

// Hands out the streams the handler opened, for a publisher in the test.
struct StreamBox {
  // Guards streams. closed is atomic so that a test can read it without the lock, yet it is raised
  // under mu, so a waiter cannot check the count and then miss the wake-up.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<EventStream>> streams;
  std::atomic<int> closed{0};

  HandlerFunc Handler() {
    return [this](Context& c) {
      c.Header("Cache-Control", "no-cache");
      c.Stream([this](std::shared_ptr<EventStream> s) {
        // Registered before mu is taken below: on a stream that is already closed OnClose runs its
        // callback at once, on the calling thread, and the callback locks mu itself.
        s->OnClose([this] {
          std::lock_guard lock(mu);
          ++closed;
          cv.notify_all();
        });
        // Sent before the stream is handed out, so no publisher can get ahead of it and "hello" is
        // the first event the client reads.
        s->Send("hello", "first");
        std::lock_guard lock(mu);
        streams.push_back(std::move(s));
        cv.notify_all();
      });
    };
  }
  // n counts from 1: Wait(1) gives streams[0], the first stream opened. The result is null when
  // the stream does not come in time.
  std::shared_ptr<EventStream> Wait(size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kSafetyNet, [&] { return streams.size() >= n; })) return nullptr;
    return streams[n - 1];
  }
  bool WaitClosed(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kSafetyNet, [&] { return closed >= n; });
  }
};

TEST(StreamTest, HeadWithFirstEventThenEventsInOrderUntilClientLeaves) {
  StreamBox box;
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.Use([](Context& c) {
    c.Header("X-Frame-Options", "DENY");
    c.Next();
  });
  e.GET("/events", box.Handler());
  // Must not cut the stream; long enough that the stream's own request is
  // surely read within it.
  ServerOptions opts;
  opts.read_timeout = 1s;
  TestServer srv(e, opts);

  EventStreamClient client(srv.port(), "/events");
  EXPECT_EQ(client.head().status, 200);
  EXPECT_EQ(client.head().Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(client.head().Header("Cache-Control"), "no-cache");
  EXPECT_EQ(client.head().Header("X-Frame-Options"), "DENY");
  // The head leaves before the length of the stream is known, so it can state none.
  EXPECT_FALSE(client.head().HasHeader("Content-Length"));
  auto first = client.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "hello");
  EXPECT_EQ(first->data, "first");

  auto stream = box.Wait(1);
  ASSERT_TRUE(stream);
  // A request that never ends, sent after the stream's: once its read
  // time-out has cut it, the stream's is past too.
  HttpConnection late(srv.port());
  // The blank line that would end the head is left out, so the server goes on waiting for the rest
  // until its read time-out.
  late.WriteRaw("GET /events HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(late.ClosedByPeer());
  // Sends from a thread of its own while the test reads, and holds its own share of the stream.
  auto publisher = std::async(std::launch::async, [stream] {
    for (int i = 0; i < 50; ++i) stream->Send("tick", std::to_string(i));
    // An event stream carries data line by line, so this text needs two data lines, which the
    // client joins again with a newline.
    stream->Send("", "line one\nline two");
  });
  for (int i = 0; i < 50; ++i) {
    auto ev = client.Next();
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->event, "tick");
    EXPECT_EQ(ev->data, std::to_string(i));
  }
  auto multi = client.Next();
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->data, "line one\nline two");
  publisher.wait();

  // Still open although the read time-out has passed, so the close counted next comes from the
  // client leaving.
  EXPECT_EQ(box.closed, 0);
  client.Close();
  ASSERT_TRUE(box.WaitClosed(1));
  EXPECT_TRUE(stream->Closed());
  EXPECT_FALSE(stream->Send("tick", "late"));
  int ran_at_once = 0;
  // Registered after the close, the callback is not lost: it runs before OnClose returns, so the
  // count can be checked without waiting.
  stream->OnClose([&] { ++ran_at_once; });
  EXPECT_EQ(ran_at_once, 1);
}

TEST(StreamTest, ServerCloseEndsTheStreamAndKeepsTheHandlersContentType) {
  // Declared before the engine, so it is still there for a close callback that runs late. It also
  // takes only one value, so the callback must run just once.
  std::promise<void> closed;
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.GET("/feed", [&](Context& c) {
    c.Header("Content-Type", "text/event-stream; charset=utf-8");
    c.Stream([&](std::shared_ptr<EventStream> s) {
      s->OnClose([&] { closed.set_value(); });
      // Write takes bytes already framed as an event, with the blank line that ends it, where Send
      // takes a name and data. Close follows at once, and the client must still get what was
      // written.
      s->Write("data:raw\n\n");
      s->Close();
    });
  });
  TestServer srv(e);

  EventStreamClient client(srv.port(), "/feed");
  EXPECT_EQ(client.head().Header("Content-Type"), "text/event-stream; charset=utf-8");
  auto ev = client.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, "raw");
  EXPECT_FALSE(client.Next());
  EXPECT_TRUE(client.Ended());
  auto done = closed.get_future();
  EXPECT_TRUE(Ready(done));
}

// Records how websocket connections end.
struct CloseLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> ends;
  void Add(int code, std::string reason) {
    std::lock_guard lock(mu);
    ends.emplace_back(code, std::move(reason));
    cv.notify_all();
  }
  // Returns a copy of the first end and leaves it in place, so a second call gives the same one.
  // Use Count to see whether more have come.
  std::optional<std::pair<int, std::string>> Wait() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kSafetyNet, [&] { return !ends.empty(); })) return std::nullopt;
    return ends.front();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return ends.size();
  }
};

// The options are copied into the handler, so the caller's may go; the log is held by reference
// and must outlive the engine.
HandlerFunc EchoSocket(WebSocketOptions opts, CloseLog& closes) {
  return [opts, &closes](Context& c) {
    auto st = c.UpgradeWebSocket(opts, [&closes](std::shared_ptr<WebSocket> ws) {
      // The callbacks are kept by the socket, so a shared_ptr inside them would make it own itself
      // and never be freed.
      std::weak_ptr<WebSocket> weak = ws;
      ws->OnMessage([weak](std::string_view msg, bool is_text) {
        auto ws = weak.lock();
        if (!ws) return;
        if (msg == "ping me") {
          ws->SendPing();
        } else if (msg.starts_with("close ")) {
          // "close 4000" is cut after its six-character prefix, and "4000" becomes the code. The
          // rest must start with a number, as std::stoi throws otherwise.
          ws->Close(std::stoi(std::string(msg.substr(6))), "bye");
        } else {
          // The answer is a text frame for binary input too; only the prefix tells which kind came
          // in.
          ws->SendText(std::string(is_text ? "echo:" : "binary:") + std::string(msg));
        }
      });
      ws->OnPong([weak] {
        if (auto ws = weak.lock()) ws->SendText("pong seen");
      });
      ws->OnClose([&closes](int code, std::string reason) { closes.Add(code, std::move(reason)); });
    });
    // A refused upgrade leaves the answer still open to change, so a header set here reaches the
    // client.
    if (!st) c.Header("X-Upgrade-Error", st.error().text());
  };
}

TEST(WebSocketTest, EchoInOrderPingsAndClientCloseCode) {
  CloseLog closes;
  LogLines log;
  {
    // The scope ends the server and the engine before the closes are counted; counted inside it, a
    // second callback could still be on its way.
    Engine e;
    e.SetLogWriter(log.Sink());
    e.Use([](Context& c) {
      c.Set("seen", true);  // the upgrade waits for the whole chain
      c.Next();
    });
    e.GET("/ws", EchoSocket({}, closes));
    TestServer srv(e);

    WebSocketClient ws(srv.port(), "/ws");
    auto message = [](int i) { return std::string("m").append(std::to_string(i)); };
    // All are sent before the first answer is read, so messages pile up and the server has to keep
    // their order.
    for (int i = 0; i < 100; ++i) ws.SendText(message(i));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ws.Read(), "echo:" + message(i));
    ws.SendText("ping me");
    EXPECT_EQ(ws.Read(), "pong seen");  // our client answers the ping while reading
    ws.Close(4001, "done here");
    auto end = closes.Wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->first, 4001);
    EXPECT_EQ(end->second, "done here");
  }  // the engine's end joins its threads: every callback it would run has run
  EXPECT_EQ(closes.Count(), 1u);  // exactly once
}

TEST(WebSocketTest, ServerCloseReadLimitAndReadDeadline) {
  // One log for each route, because Wait gives the first end recorded and a shared log would mix
  // them up.
  CloseLog by_server, over_limit, timed_out, renewed;
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.GET("/ws", EchoSocket({}, by_server));
  WebSocketOptions limited;
  // "short" is 5 bytes and passes; the 17 bytes sent later are one over.
  limited.read_limit = 16;
  e.GET("/limited", EchoSocket(limited, over_limit));
  WebSocketOptions deadline;
  deadline.read_timeout = 200ms;
  e.GET("/deadline", EchoSocket(deadline, timed_out));
  // Each number in a message sets the read deadline again, in turn; then the
  // message is echoed.
  e.GET("/renewed", [&](Context& c) {
    (void)c.UpgradeWebSocket({}, [&](std::shared_ptr<WebSocket> ws) {
      std::weak_ptr<WebSocket> weak = ws;
      ws->OnMessage([weak](std::string_view msg, bool) {
        if (auto ws = weak.lock()) {
          std::istringstream in{std::string(msg)};
          // "200 600000" sets 200 ms and then ten minutes; "200" sets only the near one. The echo
          // follows the last call, so a client that has read it knows the deadlines are set.
          for (long ms = 0; in >> ms;) ws->SetReadDeadline(std::chrono::milliseconds(ms));
          ws->SendText(std::string(msg));
        }
      });
      ws->OnClose([&](int code, std::string reason) { renewed.Add(code, std::move(reason)); });
    });
  });
  TestServer srv(e);

  {
    WebSocketClient ws(srv.port(), "/ws");
    ws.SendText("close 4000");
    EXPECT_FALSE(ws.Read());
    EXPECT_EQ(ws.CloseCode(), 4000);
    auto end = by_server.Wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->first, 4000);  // the client echoes our close frame
  }
  {
    WebSocketClient ws(srv.port(), "/limited");
    ws.SendText("short");
    EXPECT_EQ(ws.Read(), "echo:short");
    ws.SendText(std::string(17, 'x'));
    EXPECT_FALSE(ws.Read());
    EXPECT_EQ(ws.CloseCode(), 1009);
    auto end = over_limit.Wait();
    ASSERT_TRUE(end);
    // The two sides see different codes: the client is told 1009, message too big, while the
    // server's callback gets 1006, the code for an end without a close handshake, with the cause
    // as its reason.
    EXPECT_EQ(end->first, 1006);
    EXPECT_EQ(end->second, "websocket: read limit exceeded");
  }
  {
    // A deadline set again replaces the one before, nearer or further: a
    // near one, at once moved far, does not end the connection.
    WebSocketClient ws(srv.port(), "/renewed");
    ws.SendText("200 600000");
    ASSERT_EQ(ws.Read(), "200 600000");
    {
      // A client that stays silent past the read time-out is cut, not
      // before its time. Opened after the deadline above was moved, its
      // end also shows that the near one is past.
      const auto opened = std::chrono::steady_clock::now();
      WebSocketClient quiet(srv.port(), "/deadline");
      auto end = timed_out.Wait();
      ASSERT_TRUE(end);
      EXPECT_EQ(end->first, 1006);
      EXPECT_EQ(end->second, "i/o timeout");
      EXPECT_GE(std::chrono::steady_clock::now() - opened, deadline.read_timeout);
      EXPECT_FALSE(quiet.Read());
    }
    EXPECT_EQ(renewed.Count(), 0u);
    const auto moved = std::chrono::steady_clock::now();
    ws.SendText("200");  // and moved near again, it ends the connection
    ASSERT_EQ(ws.Read(), "200");
    auto end = renewed.Wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->second, "i/o timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - moved, 200ms);
    EXPECT_FALSE(ws.Read());
  }
}

TEST(WebSocketTest, RefusedUpgradesAnswerPlainText) {
  CloseLog closes;
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  WebSocketOptions strict;
  strict.check_origin = [](const Context& c) {
    return c.GetHeader("Origin") == "velquin://localhost";
  };
  e.GET("/ws", EchoSocket(strict, closes));
  TestServer srv(e);

  // A complete handshake apart from Origin, so that in the foreign origin case only the origin
  // check is left to refuse it.
  const velquin::test::HeaderList handshake = {{"Connection", "Upgrade"},
                                               {"Upgrade", "websocket"},
                                               {"Sec-WebSocket-Version", "13"},
                                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    std::string name;
    velquin::test::HeaderList headers;
    int status;
  };
  // Works on a copy, so headers added for one case do not leak into the next.
  auto with = [&](velquin::test::HeaderList extra) {
    auto h = handshake;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  const std::vector<Case> cases = {
      {"plain GET", {}, 400},
      {"foreign origin", with({{"Origin", "http://evil.example"}}), 403},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Request(srv.port(), "GET", "/ws", tc.headers);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(res.Header("X-Upgrade-Error").starts_with("websocket: "))
        << res.Header("X-Upgrade-Error");
  }
  // The same route accepts the origin it expects, so the refusals above are not just a route that
  // turns everyone away.
  WebSocketClient ok(srv.port(), "/ws", {{"Origin", "velquin://localhost"}});
  ok.SendText("hi");
  EXPECT_EQ(ok.Read(), "echo:hi");
}

TEST(ShutdownTest, InFlightRequestFinishesWithinGraceAndIdleConnectionsCloseAtOnce) {
  Gate gate;
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.GET("/block", gate.Handler());
  e.GET("/ping", [](Context& c) { c.String(200, "pong"); });
  TestServer srv(e);

  HttpConnection idle(srv.port());
  // One answered request makes this a kept connection waiting for its next, which is what shutdown
  // has to close at once.
  ASSERT_EQ(idle.Request("GET", "/ping").body, "pong");
  auto in_flight =
      std::async(std::launch::async, [&] { return Request(srv.port(), "GET", "/block"); });
  // Shutdown must find the request already in its handler, or it would not be one in flight.
  ASSERT_TRUE(gate.WaitEntered(1));

  // A grace past every wait here: what returns, returns while the handler is held.
  auto shutdown = std::async(std::launch::async, [&] { return e.Shutdown(2 * kSafetyNet); });
  ASSERT_TRUE(Ready(srv.served()));  // Serve returns at once, not after the grace
  auto served = srv.served().get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().is(base::ErrorKind::kClosed));
  EXPECT_EQ(served.error().text(), "http: Server closed");
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_FALSE(Ready(shutdown, 0ms));  // the handler is still held

  gate.Release();
  ASSERT_TRUE(Ready(in_flight));
  auto res = in_flight.get();
  EXPECT_EQ(res.body, "released");
  // The answer is still sent in full, but it tells the client that the connection will take no
  // further request.
  EXPECT_EQ(res.Header("Connection"), "close");
  ASSERT_TRUE(Ready(shutdown));
  EXPECT_TRUE(shutdown.get().has_value());
  EXPECT_THROW(Request(srv.port(), "GET", "/ping"), std::runtime_error);  // no longer listening
}

TEST(ShutdownTest, OpenStreamOrWebSocketOutlastingTheGraceIsClosed) {
  StreamBox box;
  CloseLog closes;
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.GET("/events", box.Handler());
  e.GET("/ws", EchoSocket({}, closes));
  TestServer srv(e);

  EventStreamClient client(srv.port(), "/events");
  // Reading from both clients first makes sure that the stream and the websocket are open when
  // shutdown starts.
  ASSERT_TRUE(client.Next());
  WebSocketClient ws(srv.port(), "/ws");
  ws.SendText("hi");
  ASSERT_EQ(ws.Read(), "echo:hi");

  // Neither ends by itself, so the whole grace runs out and Shutdown reports a time-out, where the
  // held request released in time gave success.
  auto st = srv.Shutdown(200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  EXPECT_TRUE(st.error().is(base::ErrorKind::kTimeout));
  // A forced close still runs the close callbacks, so whoever holds a stream or socket learns of
  // its end.
  EXPECT_TRUE(box.WaitClosed(1));
  auto end = closes.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->first, 1006);
  EXPECT_FALSE(client.Next());
  EXPECT_FALSE(ws.Read());
}

}  // namespace
}  // namespace velquin::web
