// Routing, the middleware chain, recovery, bodies and the HTTP/1.1 protocol
// rules, all through a real server on loopback.
#include "internal/web/web.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <set>
#include <stdexcept>

#include "base/turn_wait.hpp"
#include "internal/web/internal.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::web {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::TestServer;
using velquin::test::HttpConnection;
using velquin::test::kSafetyNet;
using velquin::test::Request;

// A loopback listener the engine serves only from Start: a test connects and
// sends first, so its requests are in before the server accepts them and
// starts any of its clocks.
class LateServer {
 public:
  explicit LateServer(Engine& engine) : engine_(engine) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen on loopback failed");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LateServer() {
    if (!served_.valid()) {
      ::close(fd_);
      return;
    }
    (void)engine_.Shutdown(kSafetyNet);
    served_.wait();
  }
  LateServer(const LateServer&) = delete;
  LateServer& operator=(const LateServer&) = delete;

  int port() const { return port_; }
  // The engine takes the listener over; connections made so far are accepted
  // in the order they were made.
  void Start(ServerOptions options) {
    served_ =
        std::async(std::launch::async, [this, options] { return engine_.Serve(fd_, options); });
  }

 private:
  Engine& engine_;
  int fd_ = -1;
  int port_ = 0;
  std::future<base::Status> served_;
};

HandlerFunc Describe() {
  return [](Context& c) {
    std::string out = c.FullPath();
    for (const char* name : {"x", "rest", "id", "path", "name"}) {
      if (auto v = c.Param(name); !v.empty()) out += std::string(" ") + name + "=" + v;
    }
    c.String(200, out);
  };
}

TEST(RouterTest, PrecedenceParamsAndCatchAll) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.GET("/", Describe());
  e.GET("/a/b/d", Describe());
  e.GET("/a/:x/c", Describe());
  e.GET("/a/:x", Describe());
  e.GET("/a/*rest", Describe());
  e.GET("/static/new", Describe());
  e.GET("/static/:name", Describe());
  RouterGroup& users = e.Group("/users");
  users.GET("/:id/files/*path", Describe());
  TestServer srv(e);

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, "/"},
      {"GET", "/a/b/d", 200, "/a/b/d"},
      {"GET", "/a/b/c", 200, "/a/:x/c x=b"},         // static "b" has no "c": back to :x
      {"GET", "/a/b", 200, "/a/:x x=b"},             // "b" is only a prefix of /a/b/d
      {"GET", "/a/b/e", 200, "/a/*rest rest=/b/e"},  // both deeper branches fail
      {"GET", "/a/", 200, "/a/*rest rest=/"},        // a param never matches an empty segment
      {"GET", "/a/hello%20world", 200, "/a/:x x=hello world"},
      {"GET", "/static/new", 200, "/static/new"},
      {"GET", "/static/old?q=1", 200, "/static/:name name=old"},
      {"GET", "/users/7/files/x/y.txt", 200, "/users/:id/files/*path id=7 path=/x/y.txt"},
      {"GET", "/a", 404, "404 page not found"},
      {"GET", "/users/7/files", 404, "404 page not found"},
      {"GET", "/nope", 404, "404 page not found"},
      {"POST", "/a/b/d", 404, "404 page not found"},  // no 405
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto res = Request(srv.port(), tc.method, tc.target);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    if (tc.status == 404) {
      EXPECT_EQ(res.Header("Content-Type"), "text/plain");
    }
  }
}

TEST(RouterTest, ConflictingOrMalformedRoutesThrowAtRegistration) {
  struct Case {
    std::string first, second;
  };
  const std::vector<Case> cases = {
      {"/a/:x", "/a/:y"},                // two names for one place
      {"/f/*p", "/f/*q"}, {"/d", "/d"},  // duplicate
      {"", "/x/*p/more"},                // catch-all not last
      {"", "/x/:"},                      // unnamed
      {"", "/x/a:b"},                    // wildcard inside a segment
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.first + " then " + tc.second);
    Engine e;
    if (!tc.first.empty()) e.GET(tc.first, [](Context&) {});
    EXPECT_THROW(e.GET(tc.second, [](Context&) {}), std::logic_error);
  }
  Engine e;
  e.GET("/a/:x", [](Context&) {});
  EXPECT_NO_THROW(e.POST("/a/:y", [](Context&) {}));  // trees are per method
  EXPECT_NO_THROW(e.GET("/a/b", [](Context&) {}));
  EXPECT_NO_THROW(e.GET("/a/*rest", [](Context&) {}));
}

TEST(RouterTest, RoutesListsEveryRegisteredPatternWithItsGroupPrefix) {
  Engine e;
  e.GET("/health", [](Context&) {});
  auto& v1 = e.Group("/api/v1");
  auto& inner = v1.Group("/things");
  inner.POST("", [](Context&) {});
  inner.DELETE("/:id", [](Context&) {});
  EXPECT_THROW(inner.DELETE("/:other", [](Context&) {}), std::logic_error);
  std::vector<std::string> listed;
  for (const auto& r : e.Routes()) listed.push_back(r.Method + " " + r.Path);
  EXPECT_EQ(listed, (std::vector<std::string>{"GET /health", "POST /api/v1/things",
                                              "DELETE /api/v1/things/:id"}));
}

// Each step appends to a trace the outermost step returns as a header.
HandlerFunc Step(std::string name, bool call_next = true) {
  return [name, call_next](Context& c) {
    auto trace = std::any_cast<std::shared_ptr<std::string>>(*c.Get("trace"));
    *trace += name + ">";
    if (call_next) c.Next();
    *trace += "<" + name;
  };
}

TEST(MiddlewareTest, OrderNextAndAbort) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.Use([](Context& c) {
    auto trace = std::make_shared<std::string>();
    c.Set("trace", trace);
    c.Next();
    c.Header("X-Trace", *trace);
  });
  e.Use(Step("e"));
  RouterGroup& g = e.Group("/g");
  g.Use(Step("g1"));
  g.Use(Step("g2", /*call_next=*/false));  // the chain goes on after it returns
  RouterGroup& sub = g.Group("/sub");
  sub.Use(Step("s"));
  sub.GET("/x", Step("h"));
  RouterGroup& stop = e.Group("/stop");
  stop.Use([](Context& c) {
    c.AbortWithStatus(403);
    EXPECT_TRUE(c.IsAborted());
  });
  stop.Use(Step("never"));
  stop.GET("/x", Step("h"));
  TestServer srv(e);

  struct Case {
    std::string target;
    int status;
    std::string trace;
  };
  const std::vector<Case> cases = {
      {"/g/sub/x", 200, "e>g1>g2><g2s>h><h<s<g1<e"},
      {"/stop/x", 403, "e><e"},
      {"/missing", 404, "e><e"},  // global middleware runs for unmatched paths
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto res = Request(srv.port(), "GET", tc.target);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.Header("X-Trace"), tc.trace);
  }
}

TEST(MiddlewareTest, UnmatchedPathsRunGlobalMiddlewareBeforeThe404Step) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.Use([](Context& c) {
    c.Header("X-Frame-Options", "DENY");
    if (c.Method() == "OPTIONS") {
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  });
  e.GET("/health", [](Context& c) { c.String(200, "ok"); });
  TestServer srv(e);

  auto res = Request(srv.port(), "GET", "/nowhere");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.body, "404 page not found");

  res = Request(srv.port(), "OPTIONS", "/nowhere");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");

  res = Request(srv.port(), "HEAD", "/nowhere");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "");
}

TEST(RequestLogTest, OneLinePerRequestWithTokensRedacted) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.GET("/api/v1/health", [](Context& c) { c.String(200, "ok"); });
  TestServer srv(e);

  ASSERT_EQ(Request(srv.port(), "GET", "/api/v1/health?x=1&token=s3cret&tok=2").status, 200);
  ASSERT_EQ(Request(srv.port(), "GET", "/missing").status, 404);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex shape(
      R"(\[WEB\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| +\S+s \| +127\.0\.0\.1 \| GET +"/api/v1/health\?x=1&token=REDACTED&tok=2"\n)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
  EXPECT_NE(lines[1].find("| 404 |"), std::string::npos) << lines[1];
}

// The client address behind proxies: X-Forwarded-For counts only on a
// connection from a trusted proxy, and then names the client as the nearest
// untrusted hop that the trusted proxies saw.
TEST(ClientAddressTest, ForwardedForCountsOnlyFromTrustedProxies) {
  const std::set<std::string, std::less<>> trusted = {"127.0.0.1", "10.0.0.1", "10.0.0.2",
                                                      "2001:db8::1"};
  struct Case {
    std::vector<std::string> forwarded_for;  // one header line each
    std::string want;
  } cases[] = {
      {{}, "127.0.0.1"},
      {{"203.0.113.5"}, "203.0.113.5"},
      {{" 203.0.113.5 , 10.0.0.1"}, "203.0.113.5"},
      // Left of the client is only the client's own word.
      {{"198.51.100.1, 203.0.113.5, 10.0.0.1"}, "203.0.113.5"},
      {{"198.51.100.1", "203.0.113.5"}, "203.0.113.5"},  // later lines are further right
      {{"10.0.0.2, 10.0.0.1"}, "10.0.0.2"},              // every hop trusted: the first
      {{"2001:DB8::5, 2001:db8::1"}, "2001:db8::5"},
      {{"::ffff:203.0.113.5"}, "203.0.113.5"},
      // A hop that is no address: nothing of the header can be believed.
      {{"203.0.113.5, not-an-address"}, "127.0.0.1"},
      {{"not-an-address, 10.0.0.1"}, "127.0.0.1"},
      {{"203.0.113.5:4711"}, "127.0.0.1"},
      {{"203.0.113.5,,10.0.0.1"}, "127.0.0.1"},
      {{""}, "127.0.0.1"},
  };
  LogLines log, quiet;
  const auto echo = [](Context& c) { c.String(200, c.ClientIP()); };
  Engine behind;
  behind.SetLogWriter(log.Sink());
  behind.SetTrustedProxies([&](std::string_view ip) { return trusted.contains(ip); });
  behind.GET("/ip", echo);
  Engine direct;
  direct.SetLogWriter(quiet.Sink());
  direct.GET("/ip", echo);
  Engine elsewhere;  // trusts proxies, but not the one connecting
  elsewhere.SetLogWriter(quiet.Sink());
  elsewhere.SetTrustedProxies([](std::string_view ip) { return ip == "10.0.0.1"; });
  elsewhere.GET("/ip", echo);
  TestServer srv_behind(behind), srv_direct(direct), srv_elsewhere(elsewhere);
  for (const auto& c : cases) {
    const std::string label = c.forwarded_for.empty() ? "(none)" : c.forwarded_for.front();
    velquin::test::HeaderList headers;
    for (const auto& v : c.forwarded_for) headers.push_back({"X-Forwarded-For", v});
    EXPECT_EQ(Request(srv_behind.port(), "GET", "/ip", headers).body, c.want) << label;
    EXPECT_EQ(Request(srv_direct.port(), "GET", "/ip", headers).body, "127.0.0.1") << label;
    EXPECT_EQ(Request(srv_elsewhere.port(), "GET", "/ip", headers).body, "127.0.0.1") << label;
  }
  // The request log names the client too.
  const auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(" 203.0.113.5 | GET") != std::string::npos;
  }));
}

TEST(RecoveryTest, ExceptionAnswers500WithoutBodyAndKeepsEarlierHeaders) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.Use([](Context& c) {
    c.Header("X-Content-Type-Options", "nosniff");
    c.Next();
  });
  e.GET("/boom", [](Context& c) {
    c.String(200, "partial");
    throw std::runtime_error("boom");
  });
  e.GET("/odd", [](Context&) { throw 42; });
  e.GET("/fine", [](Context& c) { c.String(200, "fine"); });
  TestServer srv(e);

  for (const std::string target : {"/boom", "/odd"}) {
    SCOPED_TRACE(target);
    auto res = Request(srv.port(), "GET", target);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.Header("Content-Length"), "0");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  }
  // The request log is the step outside recovery.
  EXPECT_NE(log.Find("| 500 |"), "");
  EXPECT_EQ(log.Find("| 200 |"), "");
  EXPECT_NE(log.Find("[Recovery] panic recovered: boom"), "");
  EXPECT_EQ(log.Find("GET /boom HTTP/1.1"), "[Recovery] GET /boom HTTP/1.1\n");
  EXPECT_NE(log.Find("[Recovery] panic recovered: unknown exception"), "");
  EXPECT_EQ(Request(srv.port(), "GET", "/fine").body, "fine");
}

TEST(BodyTest, LimitsStillRunTheChain) {
  std::atomic<int> middleware_runs{0};
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.Use([&](Context& c) {
    ++middleware_runs;
    c.Next();
  });
  auto echo = [](Context& c) {
    auto body = c.Body();
    if (!body) {
      c.String(400, body.error().text());
      return;
    }
    c.String(200, "got " + std::to_string(body->size()));
  };
  e.POST("/echo", echo);
  RouterGroup& small = e.Group("/small");
  small.Use([](Context& c) {
    c.SetBodyLimit(16);
    c.Next();
  });
  small.POST("/echo", echo);
  ServerOptions opts;
  opts.max_body_bytes = 1024;
  TestServer srv(e, opts);

  struct Case {
    std::string target;
    size_t size;
    std::string body;
    bool keep_alive;  // a body left unread ends the connection
  };
  const std::vector<Case> cases = {
      {"/echo", 1024, "got 1024", true},
      {"/echo", 1025, "http: request body too large", false},
      {"/echo", 200000, "http: request body too large", false},
      {"/small/echo", 16, "got 16", true},
      {"/small/echo", 17, "http: request body too large", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " " + std::to_string(tc.size));
    const int before = middleware_runs;
    auto res = Request(srv.port(), "POST", tc.target, {}, std::string(tc.size, 'x'));
    EXPECT_EQ(res.body, tc.body);
    EXPECT_EQ(res.keep_alive, tc.keep_alive);
    EXPECT_EQ(middleware_runs, before + 1);
  }

  // A chunked body has no length up front: the cap applies while reading.
  HttpConnection raw(srv.port());
  raw.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
               std::string(0x800, 'y') + "\r\n0\r\n\r\n");
  std::string answer = raw.ReadUntilClosed();
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("http: request body too large"));
}

TEST(BindingTest, BindJSONAndRequiredFieldsMessage) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.POST("/bind", [](Context& c) {
    auto v = BindJSON(c);
    if (!v) {
      c.String(400, v.error().text());
      return;
    }
    c.JSON(200, *v);
  });
  ServerOptions opts;
  opts.max_body_bytes = 64;
  TestServer srv(e, opts);

  struct Case {
    std::string body;
    int status;
    std::string answer;  // "" when any text will do
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":"<x>"})", 200, R"({"b":1,"a":"\u003cx\u003e"})"},
      {"", 400, "EOF"},
      {"  \n", 400, "EOF"},
      {"{bad", 400, ""},
      {R"({"k":")" + std::string(100, 'z') + R"("})", 400, "http: request body too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto res =
        Request(srv.port(), "POST", "/bind", {{"Content-Type", "application/json"}}, tc.body);
    EXPECT_EQ(res.status, tc.status);
    if (!tc.answer.empty()) {
      EXPECT_EQ(res.body, tc.answer);
    }
    if (tc.status == 400) {
      EXPECT_FALSE(res.body.empty());
    }
  }

  const std::vector<std::string> fields = {"Name", "URL"};
  EXPECT_EQ(RequiredFieldsMessage("CreateRequestInput", fields),
            "Key: 'CreateRequestInput.Name' Error:Field validation for 'Name' failed on the "
            "'required' tag\n"
            "Key: 'CreateRequestInput.URL' Error:Field validation for 'URL' failed on the "
            "'required' tag");
}

TEST(ProtocolTest, KeepAliveConnectionCloseHeadAndPipelining) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  auto hello = [](Context& c) {
    c.Header("X-Host", c.Host());
    c.Header("X-Client", c.ClientIP());
    c.Header("X-Q", c.Query("q"));
    c.String(200, "hello");
  };
  e.GET("/hello", hello);
  e.Handle("HEAD", "/head", {hello});
  TestServer srv(e);

  HttpConnection conn(srv.port());
  auto res = conn.Request("GET", "/hello?q=a%20b+c", {{"Host", "localhost:1234"}});
  EXPECT_EQ(res.body, "hello");
  EXPECT_EQ(res.Header("Content-Length"), "5");
  EXPECT_EQ(res.Header("X-Host"), "localhost:1234");
  EXPECT_EQ(res.Header("X-Client"), "127.0.0.1");
  EXPECT_EQ(res.Header("X-Q"), "a b c");
  EXPECT_FALSE(res.Header("Date").empty());

  res = conn.Request("HEAD", "/head");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.Header("Content-Length"), "5");
  EXPECT_EQ(conn.connects(), 1);

  res = conn.Request("GET", "/hello", {{"Connection", "close"}});
  EXPECT_EQ(res.Header("Connection"), "close");
  EXPECT_FALSE(res.keep_alive);
  EXPECT_EQ(conn.Request("GET", "/hello").body, "hello");
  EXPECT_EQ(conn.connects(), 2);

  // Two requests in one write come back in order.
  HttpConnection pipe(srv.port());
  pipe.WriteRaw(
      "GET /hello?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /hello?q=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string both = pipe.ReadUntilClosed();
  size_t first = both.find("X-Q: 1");
  size_t second = both.find("X-Q: 2");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

TEST(ProtocolTest, AnswerHeadersNeverEndALineEarly) {
  Engine e;
  const std::string plain(300, 'v');
  e.GET("/", [&](Context& c) {
    c.Header("X-Split", "a\r\nInjected: 1");
    c.Header("X-Nul", std::string_view("a\0b", 3));
    c.Header("X-Ends", "z\n");
    c.Header("X-Plain", plain);
    c.Header("Bad Name", "v");
    c.String(200, "ok");
  });
  TestServer srv(e);
  HttpConnection conn(srv.port());
  conn.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = conn.ReadUntilClosed();
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  for (const std::string& line : std::vector<std::string>{"X-Split: a  Injected: 1", "X-Nul: a b",
                                                          "X-Ends: z ", "X-Plain: " + plain}) {
    EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << head;
  }
  EXPECT_EQ(head.find("\r\nInjected"), std::string::npos) << head;
  EXPECT_EQ(head.find("Bad Name"), std::string::npos) << head;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
}

TEST(ProtocolTest, MalformedRequestsAreAnsweredAndClosed) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.GET("/", [](Context& c) { c.String(200, "root"); });
  ServerOptions opts;
  opts.max_header_bytes = 4096;
  TestServer srv(e, opts);

  struct Case {
    std::string name, bytes, status_line;
  };
  const std::vector<Case> cases = {
      {"garbage", std::string("\x16\x03\x01\x00\xff garbage\r\n\r\n", 17),
       "HTTP/1.1 400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two lengths",
       "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8192, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"huge request line", "GET /" + std::string(8192, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"endless chunk line",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(200000, 'e'),
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpConnection conn(srv.port());
    conn.WriteRaw(tc.bytes);
    std::string answer = conn.ReadUntilClosed();
    EXPECT_EQ(answer.rfind(tc.status_line + "\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  }
  {
    HttpConnection truncated(srv.port());
    truncated.WriteRaw("GET / HTTP/1.1\r\nHo");
  }  // and gone
  EXPECT_EQ(Request(srv.port(), "GET", "/").body, "root");
}

TEST(ProtocolTest, ReadTimeoutsCloseSlowClientsButNeverARunningHandler) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  test::Gate entered, release;
  e.GET("/slow", [&](Context& c) {
    entered.Open();
    release.Wait();
    c.String(200, "slow done");
  });
  e.GET("/", [](Context& c) { c.String(200, "root"); });
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  opts.read_timeout = 300ms;
  opts.idle_timeout = 300ms;

  // Every request is sent before the server accepts its connection: however
  // slow the machine, no time-out can cut a whole one.
  LateServer srv(e);
  HttpConnection slow(srv.port());
  slow.WriteRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpConnection partial(srv.port());
  partial.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n");
  HttpConnection idle(srv.port());
  idle.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  srv.Start(opts);

  // A request that never ends is cut, not before its time.
  EXPECT_TRUE(partial.ClosedByPeer());
  EXPECT_GE(std::chrono::steady_clock::now() - start, opts.read_header_timeout);

  // A kept connection is closed once idle past its time.
  const std::string answer = idle.ReadUntilClosed();
  const auto idle_closed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("root")) << answer;
  EXPECT_GE(idle_closed, opts.idle_timeout);
  EXPECT_LT(idle_closed, kSafetyNet);  // the server closed it, not our wait

  // The slow request was accepted first, so its read deadlines passed before
  // the idle time-out that began after the other one's answer: its handler,
  // running all along, is not cut.
  ASSERT_TRUE(entered.Wait());
  release.Open();
  const std::string done = slow.ReadUntilClosed();
  EXPECT_TRUE(done.starts_with("HTTP/1.1 200 OK\r\n")) << done;
  EXPECT_TRUE(done.ends_with("slow done")) << done;
}

// A kept connection waits out a long idle time, yet the request that then
// stops halfway is cut by its own, far shorter, deadline, counted from that
// request and not from the connection's first. The deadlines are a minute and
// more, so no stall of a slow machine can cut the first requests, which are in
// before the server accepts; only the cuts the test waits for take that long,
// and both cases wait at once.
TEST(ProtocolTest, AKeptConnectionsNextRequestHasItsOwnReadDeadlines) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.GET("/", [](Context& c) { c.String(200, "root"); });
  e.POST("/echo", [](Context& c) { c.String(200, c.Body().value_or("")); });
  ServerOptions opts;
  opts.read_header_timeout = kSafetyNet;
  opts.read_timeout = opts.read_header_timeout + 10s;
  opts.idle_timeout = 4 * opts.read_timeout;  // never what ends these connections

  struct Case {
    const char* name;
    std::string rest;  // the second request, up to where it stops
    std::chrono::milliseconds deadline;
  };
  const std::vector<Case> cases = {
      {"header", "GET / HTTP/1.1\r\nHost: x\r\n", opts.read_header_timeout},
      {"body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       opts.read_timeout},
  };
  // The first requests are in before the server accepts.
  LateServer srv(e);
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (size_t i = 0; i < cases.size(); ++i) {
    conns.push_back(std::make_unique<HttpConnection>(srv.port()));
    conns.back()->WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Accepted last and cut at its first header deadline: once it is gone, the
  // others' first deadlines have passed too, and a deadline still counted
  // from the accept would cut their next requests at once.
  HttpConnection clock(srv.port());
  clock.WriteRaw("GET / HTTP/1.1\r\n");
  srv.Start(opts);
  for (auto& conn : conns) EXPECT_EQ(conn->ReadResponse().body, "root");
  ASSERT_TRUE(clock.ClosedByPeer(opts.read_header_timeout + kSafetyNet));
  std::vector<std::chrono::steady_clock::time_point> sent;
  for (size_t i = 0; i < cases.size(); ++i) {
    sent.push_back(std::chrono::steady_clock::now());
    conns[i]->WriteRaw(cases[i].rest);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(conns[i]->ClosedByPeer(cases[i].deadline + kSafetyNet)) << cases[i].name;
    EXPECT_GE(std::chrono::steady_clock::now() - sent[i], cases[i].deadline) << cases[i].name;
  }
}

TEST(EngineTest, InlineRoutesRunTheWholeChainOnTheIOThread) {
  Engine e;
  LogLines log;
  e.SetLogWriter(log.Sink());
  e.Use([](Context& c) {
    c.Header("X-Step", "global");
    c.Next();
  });
  std::thread::id handler_thread;
  e.GET("/fast", [&](Context& c) {
    handler_thread = std::this_thread::get_id();
    c.String(200, "fast");
  });
  e.GET("/boom", [](Context&) -> void { throw std::runtime_error("inline fault"); });
  e.RunInline("GET", "/fast");
  e.RunInline("GET", "/boom");
  ServerOptions opts;
  opts.io_threads = 1;
  TestServer srv(e, opts);
  auto r = Request(srv.port(), "GET", "/fast");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fast");
  EXPECT_EQ(r.Header("X-Step"), "global");
  auto boom = Request(srv.port(), "GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  EXPECT_NE(log.Find("inline fault"), "");
  // Other paths and methods still go to the workers.
  EXPECT_EQ(Request(srv.port(), "POST", "/fast").status, 404);
  EXPECT_NE(handler_thread, std::thread::id());
}

// A step may start the answer over after the chain, with the headers it
// chooses, as long as nothing of the answer has left; a chain knows whether
// it runs on the I/O thread.
TEST(MiddlewareTest, AStepStartsTheAnswerOverUnlessPartOfItHasLeft) {
  Engine e;
  e.Use([](Context& c) {
    c.Header("X-Step", "kept");
    const Headers before = c.ResponseHeaders();
    c.Next();
    if (c.Query("over").empty()) return;
    const bool over = c.ResetAnswer(before);
    c.Header("X-Over", over ? "yes" : "no");
    if (over) c.String(503, "over");
  });
  e.GET("/plain", [](Context& c) {
    c.Header("X-Handler", "dropped");
    c.Header("Content-Type", "text/csv");
    c.String(200, "handler");
  });
  e.GET("/held", [](Context& c) {
    auto& w = c.BeginBody(200, "text/csv");
    w.Buffer() = "not yet";
    w.Flush(1 << 20);
  });
  e.GET("/left", [](Context& c) {
    auto& w = c.BeginBody(200, "text/plain");
    w.Buffer().assign(BodyWriter::kPieceBytes, 'x');
    w.Flush();
    w.Buffer() = "end";
  });
  auto where = [](Context& c) { c.String(200, c.RunsInline() ? "inline" : "worker"); };
  e.GET("/where", where);
  e.GET("/where-inline", where);
  e.RunInline("GET", "/where-inline");
  TestServer srv(e);

  for (const char* target : {"/plain?over=1", "/held?over=1"}) {
    SCOPED_TRACE(target);
    auto r = Request(srv.port(), "GET", target);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "over");
    EXPECT_EQ(r.Header("X-Step"), "kept");
    EXPECT_EQ(r.Header("X-Over"), "yes");
    EXPECT_FALSE(r.HasHeader("X-Handler"));
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  auto left = Request(srv.port(), "GET", "/left?over=1");
  EXPECT_EQ(left.status, 200);
  EXPECT_EQ(left.body, std::string(BodyWriter::kPieceBytes, 'x') + "end");
  EXPECT_FALSE(left.HasHeader("X-Over"));  // set after the head had left
  EXPECT_EQ(Request(srv.port(), "GET", "/plain").body, "handler");

  EXPECT_EQ(Request(srv.port(), "GET", "/where").body, "worker");
  EXPECT_EQ(Request(srv.port(), "GET", "/where-inline").body, "inline");
}

}  // namespace
}  // namespace velquin::web

namespace velquin::web {
namespace {

// Tasks that block until all of them run at once need the pool to grow past
// its core size; Stop still runs whatever was queued.
TEST(WorkerPoolTest, GrowsPastCoreSizeForBlockedTasksAndStopDrainsTheQueue) {
  constexpr int kTasks = 12;
  WorkerPool pool(2, 64, std::chrono::microseconds(500), std::chrono::milliseconds(1000));
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.Post([&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait_for(lock, kSafetyNet, [&] { return running >= kTasks; });
      if (running >= kTasks) ++done;
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kSafetyNet, [&] { return running >= kTasks; }));
  }
  EXPECT_GE(pool.Threads(), static_cast<size_t>(kTasks));

  // A pool held at one worker queues; Stop runs the queue before it returns.
  WorkerPool narrow(1, 1, std::chrono::microseconds(100), std::chrono::milliseconds(1000));
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    narrow.Post([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++ran;
    });
  }
  narrow.Stop();
  EXPECT_EQ(ran.load(), 50);
  narrow.Post([&] { ++ran; });  // after Stop: dropped
  EXPECT_EQ(ran.load(), 50);

  // A burst of short tasks waits in the queue without anything being stuck:
  // it must not bring on a thread per task.
  WorkerPool burst(4, 1024, std::chrono::microseconds(1000), std::chrono::milliseconds(60000));
  std::atomic<int> spun{0};
  for (int i = 0; i < 20000; ++i) {
    burst.Post([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
      ++spun;
    });
  }
  EXPECT_TRUE(test::WaitUntil([&] { return spun.load() == 20000; }));
  EXPECT_LE(burst.Threads(), 32u);  // no worker has ended yet: this is the peak
  burst.Stop();

  // Workers that never sleep (they spin on the task queued behind them) are
  // made up for too, after a longer while.
  WorkerPool spin(2, 64, std::chrono::microseconds(1000), std::chrono::milliseconds(1000));
  std::atomic<bool> go{false};
  std::atomic<int> spinners{0}, released{0};
  for (int i = 0; i < 2; ++i) {
    spin.Post([&] {
      ++spinners;
      // Gives up in the end, so a pool that never grows fails rather than hangs.
      const auto until = std::chrono::steady_clock::now() + kSafetyNet;
      while (!go.load() && std::chrono::steady_clock::now() < until) {
      }
      if (go.load()) ++released;
    });
  }
  while (spinners.load() < 2) std::this_thread::yield();
  spin.Post([&] { go = true; });
  spin.Stop();
  EXPECT_EQ(released.load(), 2);
  pool.Stop();
  EXPECT_EQ(done.load(), kTasks);
}
// A crowd queued at one shared resource (the database connection) waits its
// turn behind a worker that is working: the pool adds no threads for it,
// while a task asleep on something else still gets one.
TEST(WorkerPoolTest, TasksWaitingTheirTurnAddNoThreads) {
  WorkerPool pool(4, 1024, std::chrono::microseconds(500), std::chrono::milliseconds(60000));
  std::mutex resource;  // a plain mutex: its waiters sleep in the kernel
  constexpr int kTasks = 400;
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.Post([&] {
      std::unique_lock lock(resource, std::try_to_lock);
      if (!lock.owns_lock()) {
        base::TurnWait wait;
        lock.lock();
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
      while (std::chrono::steady_clock::now() < until) {
      }
      ++done;
    });
  }
  ASSERT_TRUE(test::WaitUntil([&] { return done.load() == kTasks; }));
  EXPECT_LE(pool.Threads(), 8u);  // no worker has ended yet: this is the peak

  // The same pool still grows for workers blocked on something of their own.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  for (int i = 0; i < 12; ++i) {
    pool.Post([&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait_for(lock, kSafetyNet, [&] { return running >= 12; });
    });
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, kSafetyNet, [&] { return running >= 12; }));
  lock.unlock();
  pool.Stop();
}

}  // namespace
}  // namespace velquin::web
