// Connection reuse of the executor, counted on the server side: loopback
// servers count the connections they accept and say which one each request
// came on.
#include "internal/http/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "internal/http/client.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::httpclient {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::ServerRequest;
using test::ServerResponse;
using test::TestHttpServer;

class ReuseTest : public ::testing::Test {
 protected:
  ScopedEnv proxy_{"ALL_PROXY", "http://127.0.0.1:9"};  // never used

  static RequestConfig Req(std::string method, std::string url, std::string body = "") {
    RequestConfig c;
    c.Method = std::move(method);
    c.URL = std::move(url);
    c.Body = std::move(body);
    return c;
  }
};

TEST_F(ReuseTest, OneConnectionServesARunOfRequests) {
  TestHttpServer server;
  Client client;
  // Sent in turn, as the runner does, with methods and bodies mixed.
  for (int i = 0; i < 30; ++i) {
    const char* method = i % 3 == 0 ? "POST" : (i % 3 == 1 ? "GET" : "DELETE");
    auto r = client.Execute(Req(method, server.URL("/echo"), i % 3 == 0 ? "{\"n\":1}" : ""));
    ASSERT_TRUE(r.status) << r.response.Error;
    ASSERT_EQ(r.response.StatusCode, 200);
  }
  EXPECT_EQ(server.RequestCount(), 30u);
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(client.IdleConnections(), 1u);

  // Copies of a client share its connections.
  Client copy = client;
  ASSERT_TRUE(copy.Execute(Req("GET", server.URL("/echo"))).status);
  EXPECT_EQ(server.Connections(), 1u);

  // Workers at once each hold a connection of their own, none more.
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        ok += client.Execute(Req("GET", server.URL("/echo"))).status ? 1 : 0;
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_LE(server.Connections(), 5u);
  EXPECT_LE(client.IdleConnections(), 4u);
}

TEST_F(ReuseTest, LimitsOnIdleConnections) {
  TestHttpServer server;
  // Reuse off: every call connects anew, and nothing stays open.
  Client none(ClientOptions{.pool = {.max_idle = 0}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(none.Execute(Req("GET", server.URL("/echo"))).status);
  EXPECT_EQ(server.Connections(), 3u);
  EXPECT_EQ(none.IdleConnections(), 0u);

  // An idle connection is closed after its time, without another call. The
  // server sees it end, not before its time: it was kept until then.
  Client brief(ClientOptions{.pool = {.max_idle_time = 100ms}});
  const auto before_call = std::chrono::steady_clock::now();
  ASSERT_TRUE(brief.Execute(Req("GET", server.URL("/echo"))).status);
  ASSERT_TRUE(server.WaitClosed(4));  // the three unkept ones, then this one
  EXPECT_GE(std::chrono::steady_clock::now() - before_call, 100ms);
  EXPECT_EQ(brief.IdleConnections(), 0u);
  ASSERT_TRUE(brief.Execute(Req("GET", server.URL("/echo"))).status);
  EXPECT_EQ(server.Connections(), 5u);

  // A connection within its lifetime is reused; one past it is not, busy or
  // not. The young case has a lifetime no run comes near. The library counts
  // ages in whole seconds of real time, so the aged case calls on until a
  // call no longer finds its connection young enough, which must come within
  // the safety net.
  Client lasting(ClientOptions{.pool = {.max_lifetime = test::kSafetyNet}});
  const size_t first = server.Connections();
  ASSERT_TRUE(lasting.Execute(Req("GET", server.URL("/echo"))).status);
  ASSERT_TRUE(lasting.Execute(Req("GET", server.URL("/echo"))).status);
  EXPECT_EQ(server.Connections(), first + 1);

  Client aged(ClientOptions{.pool = {.max_lifetime = 1s}});
  ASSERT_TRUE(aged.Execute(Req("GET", server.URL("/echo"))).status);
  const size_t young = server.Connections();
  EXPECT_TRUE(test::WaitUntil([&] {
    return aged.Execute(Req("GET", server.URL("/echo"))).status && server.Connections() > young;
  }));
  EXPECT_EQ(server.Connections(), young + 1);

  // At most max_idle_per_key kept for one target. The answers are held until
  // all four requests are in, so the four calls hold four connections at once.
  Client capped(ClientOptions{.pool = {.max_idle_per_key = 2}});
  auto all_in = std::make_shared<test::Gate>();
  std::atomic<int> arrived{0};
  server.Handle("/together", [&, all_in](const ServerRequest&) {
    if (++arrived == 4) all_in->Open();
    ServerResponse res;
    res.hold = all_in;
    return res;
  });
  std::vector<std::thread> workers;
  std::atomic<int> answered{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back(
        [&] { answered += capped.Execute(Req("GET", server.URL("/together"))).status ? 1 : 0; });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(capped.IdleConnections(), 2u);
}

// Each step is one request on the same client; it must open a connection of
// its own exactly when some setting that decides the connection differs from
// every request before it.
TEST_F(ReuseTest, NoSharingAcrossTLSSettingsOrVersions) {
  const auto cert = test::TestCertificate::Generate({"localhost"});
  TestHttpServer tls(cert);
  test::TempDir dir;
  test::WriteFile(dir.file("ca.pem"), cert.ca_pem);
  Client client(ClientOptions{.ca_file = dir.file("ca.pem")});
  const std::string port = std::to_string(tls.port());

  struct Step {
    std::string name;
    std::string url;
    bool verify;
    std::string version;
    bool opens;  // a new TLS connection is expected
  } steps[] = {
      {"verified", "https://localhost:" + port + "/echo", true, "", true},
      {"verified again", "https://localhost:" + port + "/echo", true, "1.1", false},
      {"not verified", "https://localhost:" + port + "/echo", false, "", true},
      {"verified after unverified", "https://localhost:" + port + "/echo", true, "", false},
      {"HTTP/2 offered", "https://localhost:" + port + "/echo", true, "2", true},
      {"another host name, same server", "https://127.0.0.1:" + port + "/echo", false, "", true},
      {"unverified again", "https://localhost:" + port + "/echo", false, "", false},
  };
  size_t before = 0;
  for (const auto& s : steps) {
    RequestConfig cfg = Req("GET", s.url);
    cfg.VerifySSL = s.verify;
    cfg.HTTPVersion = s.version;
    auto r = client.Execute(cfg);
    ASSERT_TRUE(r.status) << s.name << ": " << r.response.Error;
    EXPECT_EQ(tls.Connections(), before + (s.opens ? 1 : 0)) << s.name;
    before = tls.Connections();
  }

  // A certificate that fails verification leaves nothing to reuse: the
  // unverified connection to the same name is not taken by a verified call.
  RequestConfig wrong = Req("GET", "https://127.0.0.1:" + port + "/echo");
  wrong.VerifySSL = true;  // 127.0.0.1 is not a name on the certificate
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(client.Execute(wrong).status);
    EXPECT_EQ(tls.Connections(), ++before);
  }
}

class GuardedReuseTest : public ReuseTest {
 protected:
  // One server on two loopback addresses, one port.
  TestHttpServer server_{std::vector<std::string>{"127.0.0.1", "127.0.0.2"}};
  std::string url_ = "http://localhost:" + std::to_string(server_.port()) + "/echo";

  struct World {
    std::mutex mu;
    std::string answer = "127.0.0.1";  // what the guard's lookup answers
    std::set<std::string> blocked;
  };
  std::shared_ptr<World> world_ = std::make_shared<World>();

  Client GuardedClient() {
    auto w = world_;
    return Client(ClientOptions{
        .resolver = [w](const std::string&,
                        std::chrono::milliseconds) -> base::Result<std::vector<IPAddress>> {
          std::lock_guard lock(w->mu);
          return std::vector<IPAddress>{*IPAddress::Parse(w->answer)};
        },
        .is_blocked =
            [w](const IPAddress& ip) {
              std::lock_guard lock(w->mu);
              return w->blocked.contains(ip.String());
            },
        .block_private_targets = true,
    });
  }
  void Set(std::string answer, std::set<std::string> blocked) {
    std::lock_guard lock(world_->mu);
    world_->answer = std::move(answer);
    world_->blocked = std::move(blocked);
  }
};

TEST_F(GuardedReuseTest, AKeptConnectionStillMeetsTheGuard) {
  Client client = GuardedClient();
  struct Step {
    std::string name, answer;
    std::set<std::string> blocked;
    bool refused;
    std::string arrives_at;  // the server address the request reached
    size_t connection;       // the server's number of the connection it came on
  } steps[] = {
      {"first", "127.0.0.1", {}, false, "127.0.0.1", 1},
      {"kept connection", "127.0.0.1", {}, false, "127.0.0.1", 1},
      {"address now blocked", "127.0.0.1", {"127.0.0.1"}, true, "", 0},
      {"name now points elsewhere", "127.0.0.2", {"127.0.0.1"}, false, "127.0.0.2", 2},
      {"back, allowed again", "127.0.0.1", {}, false, "127.0.0.1", 1},
      {"elsewhere, blocked there", "127.0.0.2", {"127.0.0.2"}, true, "", 0},
  };
  size_t seen = 0;
  for (const auto& s : steps) {
    Set(s.answer, s.blocked);
    auto r = client.Execute(Req("GET", url_));
    const auto requests = server_.Requests();
    if (s.refused) {
      EXPECT_TRUE(r.response.Error.ends_with("private or reserved network targets are blocked"))
          << s.name << ": " << r.response.Error;
      EXPECT_EQ(requests.size(), seen) << s.name;
      continue;
    }
    ASSERT_TRUE(r.status) << s.name << ": " << r.response.Error;
    ASSERT_EQ(requests.size(), ++seen) << s.name;
    EXPECT_EQ(requests.back().local_address, s.arrives_at) << s.name;
    EXPECT_EQ(requests.back().connection, s.connection) << s.name;
  }
  EXPECT_EQ(server_.Connections(), 2u);
}

// A server that closes idle connections: either the close is seen before the
// next send (a new connection, the request sent once), or it crosses the
// request, which then may have reached the server. Only a request safe to
// repeat is sent again, once, on a fresh connection.
TEST_F(ReuseTest, AServerClosingIdleConnections) {
  TestHttpServer server;
  Client client;

  // Each call starts once every earlier connection is closed, so none is
  // closed while a request crosses it.
  server.SetIdleTimeout(100ms);
  for (const char* method : {"GET", "POST"}) {
    ASSERT_TRUE(server.WaitClosed(server.Connections()));
    ASSERT_TRUE(client.Execute(Req(method, server.URL("/echo"), "b")).status);
    const size_t conns = server.Connections(), seen = server.RequestCount();
    ASSERT_TRUE(server.WaitClosed(conns));  // the server closed the kept one
    auto r = client.Execute(Req(method, server.URL("/echo"), "b"));
    ASSERT_TRUE(r.status) << method << ": " << r.response.Error;
    EXPECT_EQ(server.RequestCount(), seen + 1) << method;
    EXPECT_EQ(server.Connections(), conns + 1) << method;
  }
  ASSERT_TRUE(server.WaitClosed(server.Connections()));
  server.SetIdleTimeout(0ms);

  // The close crosses the request: the server reads it, then hangs up.
  std::atomic<int> drops{0};
  std::atomic<int> arrived{0};
  server.Handle("/flaky", [&](const ServerRequest&) {
    ++arrived;
    ServerResponse res;
    if (drops > 0) {
      --drops;
      res.drop = true;
    }
    res.body = "ok";
    return res;
  });
  struct Case {
    std::string method;
    int drops;
    bool succeeds;
    int arrivals;  // how often the request reached the server
  } cases[] = {
      {"GET", 1, true, 2},     // resent once on a fresh connection
      {"HEAD", 1, true, 2},    //
      {"GET", 2, false, 2},    // the fresh connection fails too: no third send
      {"POST", 1, false, 1},   // may have been acted on: not resent
      {"PATCH", 1, false, 1},  //
      {"DELETE", 1, false, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client.Execute(Req(c.method, server.URL("/flaky"))).status);  // a kept connection
    arrived = 0;
    drops = c.drops;
    auto r = client.Execute(Req(c.method, server.URL("/flaky"), "x"));
    EXPECT_EQ(static_cast<bool>(r.status), c.succeeds) << c.method << ": " << r.response.Error;
    EXPECT_EQ(arrived.load(), c.arrivals) << c.method;
    if (c.succeeds) {
      EXPECT_EQ(r.response.StatusCode, 200) << c.method;
    } else if (c.drops == 1) {
      EXPECT_TRUE(r.response.Error.starts_with("Request failed: " + c.method + " \""));
      EXPECT_TRUE(
          r.response.Error.ends_with("the request is not sent again, as it may have "
                                     "reached the server"))
          << r.response.Error;
    }
    drops = 0;
  }
}

}  // namespace
}  // namespace velquin::httpclient
