// The executor against real servers on loopback (plain and TLS).
#include "internal/http/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "internal/requestprep/url.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"

namespace velquin::httpclient {
namespace {

using test::ScopedEnv;
using test::ServerRequest;
using test::ServerResponse;
using test::TestHttpServer;

// Every test's client has the guard off and the default limit, and the
// environment names a dead proxy that must never be used.
class ExecutorTest : public ::testing::Test {
 protected:
  // The variables are set before client_ is built, because members are initialised in declaration
  // order. A client that read the environment in its constructor would therefore also meet the
  // dead proxies.
  ScopedEnv proxy1_{"http_proxy", "http://127.0.0.1:9"};
  ScopedEnv proxy2_{"HTTPS_PROXY", "http://127.0.0.1:9"};
  ScopedEnv proxy3_{"ALL_PROXY", "http://127.0.0.1:9"};

  // One server serves every test in the program: it starts on first use and keeps its routes and
  // its request count from test to test. Tests that count requests therefore compare with a count
  // taken just before.
  static TestHttpServer& server() {
    static TestHttpServer s;
    return s;
  }
  static RequestConfig Get(const std::string& path) {
    RequestConfig c;
    c.Method = "GET";
    c.URL = server().URL(path);
    return c;
  }
  // The request the echo route saw.
  static nlohmann::json Echoed(const Response& r) {
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void. The error text is printed along with a wrong status.
    EXPECT_EQ(r.StatusCode, 200) << r.Error;
    // The last argument turns exceptions off: a body that is not JSON gives a discarded value, and
    // the comparisons after it fail instead of the test program stopping.
    return nlohmann::json::parse(r.Body, nullptr, false);
  }
  // Compares names exactly, so a test also checks the spelling that went over the wire; the first
  // match wins. The marker for a missing header differs from the empty string, which a header sent
  // with no value would give.
  static std::string EchoedHeader(const nlohmann::json& echo, std::string_view name) {
    for (const auto& h : echo["headers"]) {
      if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    }
    return "<absent>";
  }

  // Declared last so that the proxy variables are in place before it is built and are restored
  // only after it is gone.
  Client client_;
};

// Binds to port 0, which makes the kernel pick a free port, reads the choice back with getsockname
// and closes the socket. The socket never listens, so the number serves as a target where no
// server answers.
int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order. Port 8080 is 0x1f90; read unconverted on a little-endian
  // machine it would come out as 0x901f, which is 36895.
  return ntohs(addr.sin_port);
}

TEST_F(ExecutorTest, URLChecksEndTheCallBeforeAnythingIsSent) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"ftp://127.0.0.1/file", "only http and https URLs are allowed"},
      {"example.com/path", "only http and https URLs are allowed"},
      {"http:///path", "request URL must include a hostname"},
      {"http://127.0.0.1:abc/", "invalid request URL: invalid port \":abc\" after host"},
      {"http://h/%zz", "invalid request URL: invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    RequestConfig cfg;
    cfg.URL = c.url;
    auto [resp, status] = client_.Execute(cfg);
    EXPECT_EQ(resp.Error, c.want) << c.url;
    // This has to be fatal: the next line reads status.error(), which only a failed status has.
    ASSERT_FALSE(status) << c.url;
    EXPECT_EQ(status.error().text(), c.want);
    EXPECT_EQ(resp.StatusCode, 0);
    EXPECT_EQ(resp.StatusText, "");
    // No exchange was started, so there is no elapsed time to report.
    EXPECT_EQ(resp.ResponseTime, 0);
  }
  // The scheme is read without regard to case.
  RequestConfig caps;
  // Written out by hand because the scheme has to be in capitals for this check.
  caps.URL = "HTTP://127.0.0.1:" + std::to_string(server().port()) + "/echo";
  EXPECT_EQ(client_.Execute(caps).response.StatusCode, 200);
}

TEST_F(ExecutorTest, SendsAsGivenWithDefaultsAndCanonicalHeaders) {
  RequestConfig cfg;
  cfg.Method = "POST";
  // Variables are the caller's: what looks like one is sent as written.
  cfg.URL = "http://127.0.0.1:" + std::to_string(server().port()) + "/echo?id=7&v={{v}}";
  // Names are given in mixed case on purpose. The server must see X-Trace-Id, X-Api-Key and
  // Accept, while the values arrive untouched.
  cfg.Headers = {{"x-trace-id", "t-{{v}}"}, {"x-API-key", "k"}, {"accept", "application/json"}};
  cfg.Body = R"({"v":"{{v}}"})";
  auto [resp, status] = client_.Execute(cfg);
  ASSERT_TRUE(status) << resp.Error;
  auto echo = Echoed(resp);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["target"], "/echo?id=7&v=%7B%7Bv%7D%7D");  // braces travel encoded
  // Only the URL is encoded on the way out; the body keeps its braces byte for byte.
  EXPECT_EQ(echo["body"], R"({"v":"{{v}}"})");
  EXPECT_EQ(EchoedHeader(echo, "X-Trace-Id"), "t-{{v}}");
  EXPECT_EQ(EchoedHeader(echo, "X-Api-Key"), "k");
  EXPECT_EQ(EchoedHeader(echo, "Accept"),
            "application/json");  // a user header replaces the default
  EXPECT_EQ(EchoedHeader(echo, "User-Agent"), "PostmanRuntime/7.32.3");
  EXPECT_EQ(EchoedHeader(echo, "Connection"), "keep-alive");
  // The executor adds this header itself, and having done so it also decodes a gzip answer.
  // TransparentGzip shows the other case, where the user sets it.
  EXPECT_EQ(EchoedHeader(echo, "Accept-Encoding"), "gzip");
  EXPECT_EQ(EchoedHeader(echo, "Content-Type"), "<absent>");  // none of our own for raw bytes
  EXPECT_EQ(EchoedHeader(echo, "Expect"), "<absent>");
  EXPECT_GE(resp.ResponseTime, 0);
  EXPECT_EQ(resp.Size, static_cast<int64_t>(resp.Body.size()));
  EXPECT_EQ(resp.StatusText, "200 OK");
  EXPECT_EQ(resp.Headers.at("Content-Type"), "application/json");
}

// The first letter and each letter after a hyphen become capitals and the rest become small, so
// X-API-KEY turns into X-Api-Key. An underscore does not start a new word, and a name with a
// character that is not allowed in a header name, such as a space, comes back unchanged.
TEST_F(ExecutorTest, CanonicalHeaderKey) {
  struct Case {
    std::string in, want;
  } cases[] = {{"content-type", "Content-Type"},
               {"X-API-KEY", "X-Api-Key"},
               {"www-authenticate", "Www-Authenticate"},
               {"bad name", "bad name"},
               {"a_b", "A_b"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// The lengths show who owns the framing. A GET without a body states none, an empty POST states 0,
// "data" gives 4, and the 99 set by the user on PURGE never reaches the server.
TEST_F(ExecutorTest, MethodsBodiesHostAndContentType) {
  struct Case {
    std::string method, body;
    std::map<std::string, std::string> headers;
    std::string want_length, want_type, want_host;
  } cases[] = {
      {"GET", "", {}, "<absent>", "<absent>", ""},
      {"POST", "", {}, "0", "<absent>", ""},
      {"PATCH", "data", {{"content-type", "text/plain"}}, "4", "text/plain", ""},
      {"PURGE", "", {{"content-length", "99"}}, "<absent>", "<absent>", ""},  // framing is ours
      {"GET", "", {{"host", "api.example.test"}}, "<absent>", "<absent>", "api.example.test"},
  };
  for (const auto& c : cases) {
    RequestConfig cfg = Get("/echo");
    cfg.Method = c.method;
    cfg.Body = c.body;
    cfg.Headers = c.headers;
    auto echo = Echoed(client_.Execute(cfg).response);
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["body"], c.body);
    EXPECT_EQ(EchoedHeader(echo, "Content-Length"), c.want_length) << c.method;
    EXPECT_EQ(EchoedHeader(echo, "Content-Type"), c.want_type) << c.method;
    // An empty want_host stands for the server's own address and port, which are known only at run
    // time and so cannot be written in the table.
    const std::string want_host =
        c.want_host.empty() ? "127.0.0.1:" + std::to_string(server().port()) : c.want_host;
    EXPECT_EQ(EchoedHeader(echo, "Host"), want_host) << c.method;
  }
  // An urlencoded body names its type unless the user set one.
  for (const auto& [headers, want] :
       {std::pair{std::map<std::string, std::string>{}, "application/x-www-form-urlencoded"},
        {{{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}},
         "application/x-www-form-urlencoded; charset=utf-8"}}) {
    RequestConfig form = Get("/echo");
    form.Method = "POST";
    form.BodyType = "x-www-form-urlencoded";
    // The body is already encoded and must go out as it is: a second encoding would turn %20 into
    // %2520.
    form.Body = "scope=read%20write";
    form.Headers = headers;
    auto echo = Echoed(client_.Execute(form).response);
    EXPECT_EQ(echo["body"], "scope=read%20write");
    EXPECT_EQ(EchoedHeader(echo, "Content-Type"), want);
  }
  // An answer to HEAD has no body, even where its headers state a length, so the call must end
  // without waiting for one.
  RequestConfig head = Get("/echo");
  head.Method = "HEAD";
  auto [resp, status] = client_.Execute(head);
  ASSERT_TRUE(status) << resp.Error;
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.Body, "");
}

// Method, header names and header values become part of the request's head, where a line break
// would begin a new line of its own. The error text shows control characters escaped, and for a
// bad value it names the header without repeating the value. The value with a zero byte is built
// with a length of 3, since a plain literal would end after "v".
TEST_F(ExecutorTest, UnsafeMethodsAndHeadersAreRefusedUnsent) {
  struct Case {
    std::string method;
    std::map<std::string, std::string> headers;
    std::string want;  // the end of the error text
  } cases[] = {
      {"GET /admin HTTP/1.1\r\nX:", {}, "invalid method \"GET /admin HTTP/1.1\\r\\nX:\""},
      {"BAD METHOD", {}, "invalid method \"BAD METHOD\""},
      {"GET", {{"X-A\r\nInjected", "1"}}, "invalid header field name \"X-A\\r\\nInjected\""},
      {"GET", {{"X-A", "v\r\nInjected: 1"}}, "invalid header field value for \"X-A\""},
      {"GET", {{"X-A", std::string("v\0w", 3)}}, "invalid header field value for \"X-A\""},
      {"GET", {{"X-A", "v\nw"}}, "invalid header field value for \"X-A\""},
      {"GET", {{"Host", "h\r\nX: 1"}}, "invalid header field value for \"Host\""},
  };
  // The server is shared with the other tests, so only an unchanged count proves that nothing was
  // sent.
  const size_t before = server().RequestCount();
  for (const auto& c : cases) {
    RequestConfig cfg = Get("/echo");
    cfg.Method = c.method;
    cfg.Headers = c.headers;
    auto [resp, status] = client_.Execute(cfg);
    EXPECT_TRUE(resp.Error.starts_with("Request failed: ")) << resp.Error;
    // Only the start and the end of the text are fixed here; what lies between them is left open.
    EXPECT_TRUE(resp.Error.ends_with(c.want)) << resp.Error;
    EXPECT_FALSE(status);
    EXPECT_EQ(resp.StatusCode, 0);
  }
  EXPECT_EQ(server().RequestCount(), before);
}

// StatusText is the code followed by the reason the server sent, so even an unusual code such as
// 299 keeps its own wording.
TEST_F(ExecutorTest, ResponseRecord) {
  auto custom = client_.Execute(Get("/status/299?reason=Custom%20Reason")).response;
  EXPECT_EQ(custom.StatusCode, 299);
  EXPECT_EQ(custom.StatusText, "299 Custom Reason");
  EXPECT_EQ(custom.Error, "");

  auto [missing, status] = client_.Execute(Get("/status/404"));
  EXPECT_TRUE(status);  // an error status is an answer, not a failure
  EXPECT_EQ(missing.StatusText, "404 Not Found");

  // Headers holds one value per name, so a header that is repeated in the answer can appear only
  // once in the record.
  auto cookies = client_.Execute(Get("/cookies")).response;
  EXPECT_EQ(cookies.Headers.at("Set-Cookie"), "a=1; Path=/");  // later values are dropped
}

TEST_F(ExecutorTest, ConnectionFailureAndEnvironmentProxyIgnored) {
  // The fixture points every proxy variable at a dead port: the calls above
  // reached the server directly. A dead target fails with the elapsed time.
  const int port = UnusedPort();
  RequestConfig cfg;
  cfg.URL = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto [resp, status] = client_.Execute(cfg);
  // The message names the method and the quoted URL before the cause. The cause itself is not
  // compared, since its wording comes from the layers below.
  EXPECT_TRUE(resp.Error.starts_with(
      "Request failed: GET \"http://127.0.0.1:" + std::to_string(port) + "/x\": "))
      << resp.Error;
  EXPECT_FALSE(status);
  EXPECT_EQ(resp.StatusCode, 0);
}

// After 301, 302 and 303 the next request is a GET without a body, except that HEAD stays HEAD;
// 307 and 308 repeat both method and body. So DELETE with 302 arrives as GET, and PUT with 308
// arrives as PUT with "payload". Each case runs with a relative and an absolute Location.
TEST_F(ExecutorTest, RedirectMethodAndBody) {
  struct Case {
    int code;
    std::string method, want_method, want_body;
  } cases[] = {
      {301, "POST", "GET", ""},   {302, "POST", "GET", ""},         {303, "PUT", "GET", ""},
      {303, "HEAD", "HEAD", ""},  {307, "POST", "POST", "payload"}, {308, "PUT", "PUT", "payload"},
      {302, "DELETE", "GET", ""},
  };
  for (const auto& c : cases) {
    for (const char* abs : {"", "?abs=1"}) {
      // The final route reports what it received in headers as well as in the body, because the
      // HEAD case has no body to read it from.
      server().Handle("/final", [](const ServerRequest& r) {
        ServerResponse res;
        res.headers = {{"X-Method", r.method}, {"X-Type", r.Header("Content-Type")}};
        res.body = r.body;
        return res;
      });
      // The target is a value inside another URL's query, so it must be escaped or its own
      // reserved characters could be read as part of the outer URL.
      RequestConfig cfg =
          Get("/redirect-to?status=" + std::to_string(c.code) + "&url=" +
              requestprep::QueryEscape(std::string(*abs ? server().URL("/final") : "/final")));
      cfg.Method = c.method;
      cfg.Body = "payload";
      cfg.Headers = {{"Content-Type", "text/plain"}};
      cfg.FollowRedirects = true;
      auto [resp, status] = client_.Execute(cfg);
      ASSERT_TRUE(status) << c.code << " " << resp.Error;
      EXPECT_EQ(resp.Headers["X-Method"], c.want_method) << c.code << c.method;
      EXPECT_EQ(resp.Body, c.method == "HEAD" ? "" : c.want_body) << c.code << c.method;
      // A content type describes a body; it does not outlive it.
      EXPECT_EQ(resp.Headers["X-Type"], c.want_body.empty() ? "" : "text/plain")
          << c.code << c.method;
    }
  }
}

// The limit counts requests, the first one included. /redirect/302/3 needs four requests, for 3,
// 2, 1 and 0, so with a limit of 3 the third answer ends the call and the fourth request is never
// sent. A limit of 0 or -1 means the default of ten: /redirect/307/9 just fits with ten requests,
// while /redirect/308/10 would need an eleventh.
TEST_F(ExecutorTest, RedirectChainsAndTheirLimit) {
  struct Case {
    std::string path;
    bool follow;
    int64_t max;
    int64_t want_status;
    std::string want_error_end;
    size_t want_requests;
  } cases[] = {
      {"/redirect/302/3", true, 0, 200, "", 4},
      {"/redirect/301/3?abs=1", true, 0, 200, "", 4},
      {"/redirect/307/9", true, 0, 200, "", 10},  // the default allows ten requests
      {"/redirect/308/10", true, -1, 0, "stopped after 10 redirects", 10},
      {"/redirect/302/3", true, 3, 0, "stopped after 3 redirects", 3},
      {"/redirect/302/2", true, 3, 200, "", 3},
      {"/redirect/302/1", true, 1, 0, "stopped after 1 redirects", 1},
      {"/redirect/302/1", false, 0, 302, "", 1},
  };
  for (const auto& c : cases) {
    const size_t before = server().RequestCount();
    RequestConfig cfg = Get(c.path);
    cfg.FollowRedirects = c.follow;
    cfg.MaxRedirects = c.max;
    auto [resp, status] = client_.Execute(cfg);
    EXPECT_EQ(resp.StatusCode, c.want_status) << c.path << " " << resp.Error;
    EXPECT_EQ(server().RequestCount() - before, c.want_requests) << c.path;
    if (c.want_error_end.empty()) {
      EXPECT_TRUE(status) << c.path << " " << resp.Error;
    } else {
      EXPECT_TRUE(resp.Error.starts_with("Request failed: GET \"")) << resp.Error;
      EXPECT_TRUE(resp.Error.ends_with(c.want_error_end)) << resp.Error;
      // The status holds the bare cause; only the response's Error has the prefix in front of it.
      EXPECT_EQ(status.error().text(), resp.Error.substr(std::string("Request failed: ").size()));
    }
  }
  // Not followed: the redirect answer itself, with its Location and body.
  RequestConfig cfg = Get("/redirect/302/1");
  // FollowRedirects is left unset here, so this also pins down that not following is the default.
  auto resp = client_.Execute(cfg).response;
  EXPECT_EQ(resp.StatusCode, 302);
  EXPECT_EQ(resp.Headers["Location"], "/redirect/302/0");
  EXPECT_EQ(resp.Body, "redirecting");
}

TEST_F(ExecutorTest, RedirectsKeepCredentialsOnTheirHostOnly) {
  server().Handle("/creds", [](const ServerRequest& r) {
    ServerResponse res;
    // The separators keep missing values visible: "||o" means that neither Authorization nor
    // Cookie arrived.
    res.body = r.Header("Authorization") + "|" + r.Header("Cookie") + "|" + r.Header("X-Other");
    return res;
  });
  const std::string port = std::to_string(server().port());
  struct Case {
    std::string location, want;
  } cases[] = {
      {"/creds", "Bearer t|c=1|o"},                    // same host
      {"http://localhost:" + port + "/creds", "||o"},  // another host name
      {"http://localhost:" + port +
           "/redirect-to?url=" + requestprep::QueryEscape("http://127.0.0.1:" + port + "/creds"),
       "||o"},  // once dropped, never restored
  };
  for (const auto& c : cases) {
    // The whole location is escaped once more here. In the third case the innermost address is
    // thus escaped twice, and each redirect on the way takes off one layer.
    RequestConfig cfg = Get("/redirect-to?url=" + requestprep::QueryEscape(c.location));
    cfg.Headers = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Other", "o"}};
    cfg.FollowRedirects = true;
    auto resp = client_.Execute(cfg).response;
    EXPECT_EQ(resp.Body, c.want) << c.location << " " << resp.Error;
  }
  // Only http and https are spoken on every hop.
  RequestConfig ftp = Get("/redirect-to?url=" + requestprep::QueryEscape("ftp://127.0.0.1/file"));
  ftp.FollowRedirects = true;
  auto resp = client_.Execute(ftp).response;
  EXPECT_TRUE(resp.Error.ends_with("redirect refused: only http and https URLs are allowed"))
      << resp.Error;
}

// The limit is inclusive: 100 bytes pass and 101 fail. The user's message names the number, while
// the status carries a fixed text.
TEST_F(ExecutorTest, BodyLimitAtLAndLPlusOne) {
  const Client limited(ClientOptions{.max_response_body_bytes = 100});
  auto at = limited.Execute(Get("/bytes/100"));
  ASSERT_TRUE(at.status) << at.response.Error;
  EXPECT_EQ(at.response.Size, 100);

  for (std::string path : {"/bytes/101", "/gzip?size=101"}) {  // the limit counts decoded bytes
    auto [resp, status] = limited.Execute(Get(path));
    EXPECT_EQ(resp.Error, "Response body exceeds 100 bytes") << path;
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "response body exceeds configured limit");
    // The status line had arrived before the body grew too long, so it is kept. Headers and the
    // part of the body already read are withheld, so a cut body cannot be taken for a whole one.
    EXPECT_EQ(resp.StatusCode, 200);
    EXPECT_EQ(resp.StatusText, "200 OK");
    EXPECT_TRUE(resp.Headers.empty());
    EXPECT_EQ(resp.Body, "");
    EXPECT_EQ(resp.Size, 0);
  }
}

// When the executor asked for gzip by itself, it also removes Content-Encoding and Content-Length,
// since both describe the compressed bytes and would be wrong for the decoded body.
TEST_F(ExecutorTest, TransparentGzip) {
  auto [resp, status] = client_.Execute(Get("/gzip?size=5000"));
  ASSERT_TRUE(status) << resp.Error;
  ASSERT_EQ(resp.Body.size(), 5000u);
  EXPECT_EQ(resp.Body.substr(0, 3), "abc");
  EXPECT_FALSE(resp.Headers.contains("Content-Encoding"));
  EXPECT_FALSE(resp.Headers.contains("Content-Length"));
  EXPECT_EQ(resp.Headers["Content-Type"], "text/plain");

  // Asked for by the user: handed back as it came.
  RequestConfig raw = Get("/gzip?size=5000");
  raw.Headers = {{"Accept-Encoding", "gzip"}};
  auto r2 = client_.Execute(raw).response;
  std::string plain;
  // Rebuilds the text behind the /gzip route, the alphabet over and over, so that position 26 is
  // 'a' again. The raw body can then be compared byte for byte with the same text compressed by
  // the test helper.
  for (int i = 0; i < 5000; ++i) plain.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(r2.Body, test::Gzip(plain));
  EXPECT_EQ(r2.Headers["Content-Encoding"], "gzip");

  // A gzip stream that stops early is a read failure.
  server().Handle("/gzip-cut", [](const ServerRequest&) {
    ServerResponse res;
    res.headers = {{"Content-Encoding", "gzip"}};
    std::string plain(20000, 'q');
    uint32_t x = 1;
    // Letters from a fixed-seed generator compress poorly, so half of the stream is still a
    // sizeable piece; 20000 equal letters would shrink to almost nothing. The unsigned arithmetic
    // wraps around as intended, and each run gives the same text. The first step gives 1103527590,
    // whose remainder by 26 is 22, a 'w'.
    for (auto& ch : plain) ch = static_cast<char>('a' + (x = x * 1103515245u + 12345u) % 26);
    const std::string whole = test::Gzip(plain);
    EXPECT_GT(whole.size(), 400u);
    // Only the gzip stream is cut; the server sends this half as a complete body. The error must
    // therefore come from the decoder noticing that the stream never ended.
    res.body = whole.substr(0, whole.size() / 2);
    return res;
  });
  auto [cut, cut_status] = client_.Execute(Get("/gzip-cut"));
  EXPECT_EQ(cut.Error, "Failed to read response body: unexpected EOF");
  EXPECT_FALSE(cut_status);
  EXPECT_EQ(cut.StatusCode, 200);
}

// Status code and text survive a failed read while the headers are dropped, just as when the body
// limit is passed.
TEST_F(ExecutorTest, CutOffBodyIsAReadFailure) {
  auto [resp, status] = client_.Execute(Get("/cut/100/50"));
  EXPECT_TRUE(resp.Error.starts_with("Failed to read response body: ")) << resp.Error;
  EXPECT_FALSE(status);
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.StatusText, "200 OK");
  EXPECT_TRUE(resp.Headers.empty());
}

TEST_F(ExecutorTest, TimeOuts) {
  // Zero and negative values both select the default of 30 seconds; a positive value is taken as
  // milliseconds.
  EXPECT_EQ(EffectiveTimeout(0).count(), 30000);
  EXPECT_EQ(EffectiveTimeout(-5).count(), 30000);
  EXPECT_EQ(EffectiveTimeout(1500).count(), 1500);

  // Answers held until the end of the test: only the time-out can end these calls.
  auto held = std::make_shared<test::Gate>();
  // Opens the gate in its destructor, so that held answers are released even when a failed ASSERT
  // leaves the test early. It is declared after held and therefore destroyed first, while the gate
  // still exists.
  struct OpenAtEnd {
    test::Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } open_at_end{*held};
  server().Handle("/held", [held](const ServerRequest& r) {
    ServerResponse res;
    res.hold = held;
    // Only the presence of the key counts, so "/held?body" is enough. With it the head goes out
    // and just the body waits; without it the whole answer waits.
    res.hold_body = r.Query("body").has_value();
    res.body = "late";
    return res;
  });

  // It fires, and not before its time: curl keeps its own time in whole
  // milliseconds, so it may end a few of them early, never more.
  constexpr int64_t kCurlSlack = 10;
  RequestConfig slow = Get("/held");
  slow.TimeoutMs = 300;
  auto [resp, status] = client_.Execute(slow);
  EXPECT_TRUE(resp.Error.starts_with("Request failed: GET ")) << resp.Error;
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(base::ErrorKind::kTimeout));
  // With 300 ms set, anything from 290 ms on is accepted. The upper bound only tells a time-out
  // that fired from a call that hung.
  EXPECT_GE(resp.ResponseTime, slow.TimeoutMs - kCurlSlack);
  EXPECT_LT(resp.ResponseTime, test::kSafetyNet.count());

  // The time-out covers reading the body too. The head leaves at once; the
  // time-out only needs to be long enough for it to arrive.
  RequestConfig body = Get("/held?body");
  body.TimeoutMs = 2000;
  auto [unread, unread_status] = client_.Execute(body);
  // The prefix shows how far the call got: the head was in, so the status is 200 and the failure
  // counts as a read failure, yet its kind is still a time-out.
  EXPECT_TRUE(unread.Error.starts_with("Failed to read response body: ")) << unread.Error;
  EXPECT_EQ(unread.StatusCode, 200);
  ASSERT_FALSE(unread_status);
  EXPECT_TRUE(unread_status.error().is(base::ErrorKind::kTimeout));
  EXPECT_GE(unread.ResponseTime, body.TimeoutMs - kCurlSlack);

  // And the whole chain of redirects: each hop takes well under the time-out,
  // ten of them well over it. Had every hop a time-out of its own, the chain
  // would end at the redirect limit instead. (A machine too slow for even one
  // hop would time out too: it can only make this pass.)
  server().Handle("/slow-redirect", [](const ServerRequest&) {
    ServerResponse res;
    res.status = 302;
    res.delay = std::chrono::milliseconds(250);
    res.headers = {{"Location", "/slow-redirect"}};
    return res;
  });
  RequestConfig chain = Get("/slow-redirect");
  chain.FollowRedirects = true;
  // Two hops use up 500 ms, so the 600 ms run out during the third, long before the default limit
  // of ten requests.
  chain.TimeoutMs = 600;
  auto [chained, chained_status] = client_.Execute(chain);
  EXPECT_TRUE(chained.Error.starts_with("Request failed: ")) << chained.Error;
  ASSERT_FALSE(chained_status);
  EXPECT_TRUE(chained_status.error().is(base::ErrorKind::kTimeout)) << chained.Error;
  EXPECT_GE(chained.ResponseTime, chain.TimeoutMs - kCurlSlack);

  // 0 is not "no time at all": an answer that takes real time is waited for.
  RequestConfig zero = Get("/slow/200");
  zero.TimeoutMs = 0;
  EXPECT_EQ(client_.Execute(zero).response.Body, "slow");

  // A huge time-out is clamped: the deadline's arithmetic overflowed, and the
  // call "timed out after 0 milliseconds".
  for (int64_t huge : {int64_t{4611686018427387904}, std::numeric_limits<int64_t>::max(),
                       kMaxTimeout.count() + 1}) {
    // The three values are 2 to the power of 62, the largest int64_t and the first value above the
    // limit. All must give exactly the limit, and the call made with each must still wait for its
    // answer.
    EXPECT_EQ(EffectiveTimeout(huge), kMaxTimeout) << huge;
    RequestConfig patient = Get("/slow/200");
    patient.TimeoutMs = huge;
    auto waited = client_.Execute(patient).response;
    EXPECT_EQ(waited.Error, "") << huge;
    EXPECT_EQ(waited.Body, "slow") << huge;
  }
  // The limit itself passes unchanged, so clamping begins one millisecond above it.
  EXPECT_EQ(EffectiveTimeout(kMaxTimeout.count()), kMaxTimeout);
}

TEST_F(ExecutorTest, MultipartForm) {
  // The length is given because the data starts with a zero byte: three raw bytes, a space and six
  // letters make 10.
  const std::string file_bytes("\x00\x01\xff binary", 10);
  RequestConfig cfg = Get("/echo");
  cfg.Method = "POST";
  cfg.BodyType = "form-data";
  cfg.Body = "ignored";
  cfg.Headers = {{"content-type", "application/json"}};  // the form's own type wins
  // The items cover each path through the form builder: a plain field, a disabled one that must
  // vanish, a file whose names need escaping and that has no type, a file with its own type, and a
  // file item without content, which is sent as a plain field holding its Value.
  cfg.FormData = {
      {.Key = "title", .Value = "{{not substituted}}", .Type = "text", .Enabled = true},
      {.Key = "skip", .Value = "x", .Type = "text", .Enabled = false},
      {.Key = "up\"load\\",
       .Type = "file",
       .Enabled = true,
       .FileName = "a\"b.bin",
       .FileContent = requestprep::Base64Encode(file_bytes)},
      {.Key = "doc",
       .Type = "file",
       .Enabled = true,
       .FileName = "d.txt",
       .FileContent = "aGk=",
       .FileMimeType = "text/plain"},
      {.Key = "empty-file", .Value = "as text", .Type = "file", .Enabled = true, .FileName = "e"},
  };
  const size_t before = server().RequestCount();
  auto [resp, status] = client_.Execute(cfg);
  ASSERT_TRUE(status) << resp.Error;
  // Exactly one more request has arrived, so the last one recorded is the one from this call.
  ASSERT_EQ(server().RequestCount(), before + 1);
  const ServerRequest got = server().Requests().back();
  const std::string type = got.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(b.size(), 60u);
  // The boundary differs from call to call, so the expected body is put together around the one
  // just received. A quote or backslash in a name gets a backslash in front, a file without a type
  // becomes application/octet-stream, and "aGk=" decodes to "hi".
  const std::string want =
      "--" + b +
      "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n{{not substituted}}\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"up\\\"load\\\\\"; filename=\"a\\\"b.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      file_bytes + "\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"d.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nhi\r\n--" +
      b + "\r\nContent-Disposition: form-data; name=\"empty-file\"\r\n\r\nas text\r\n--" + b +
      "--\r\n";
  EXPECT_EQ(got.body, want);

  // Every item disabled: still an (empty) form.
  cfg.FormData = {{.Key = "skip", .Value = "x", .Enabled = false}};
  ASSERT_TRUE(client_.Execute(cfg).status);
  const ServerRequest empty = server().Requests().back();
  const std::string eb =
      empty.Header("Content-Type").substr(empty.Header("Content-Type").find('=') + 1);
  // With no parts, the closing delimiter still brings its own leading line break, so the body is
  // not empty.
  EXPECT_EQ(empty.body, "\r\n--" + eb + "--\r\n");

  // Failures end the call before anything is sent.
  struct Bad {
    FormDataItem item;
    std::string want;
  } bad[] = {
      {{.Key = "f", .Type = "file", .Enabled = true, .FileName = "f", .FileContent = "not base64!"},
       "Failed to decode file content: illegal base64 data at input byte 3"},
      {{.Key = "a\r\nContent-Type: evil", .Value = "v", .Enabled = true},
       "Failed to create form part: form field \"a\\r\\nContent-Type: evil\" holds a line break or "
       "control byte"},
  };
  const size_t sent = server().RequestCount();
  for (const auto& c : bad) {
    cfg.FormData = {c.item};
    auto [r, st] = client_.Execute(cfg);
    EXPECT_EQ(r.Error, c.want);
    EXPECT_FALSE(st);
    EXPECT_EQ(r.ResponseTime, 0);
  }
  EXPECT_EQ(server().RequestCount(), sent);
}

TEST_F(ExecutorTest, QueryReEncoding) {
  // Re-encoding parses the query and writes it again sorted by key: "x y" becomes "x+y" and a bare
  // flag gains an equals sign. The pair with the broken escape and the pair with the semicolon do
  // not come through.
  RequestConfig cfg = Get("/echo?b=2&a=x y&flag&bad=%zz&c=1;2");
  cfg.EncodeURL = true;
  EXPECT_EQ(Echoed(client_.Execute(cfg).response)["target"], "/echo?a=x+y&b=2&flag=");
  // With the switch off, the order stays as written, b before a.
  cfg.EncodeURL = false;
  cfg.URL = server().URL("/echo?b=2&a=1");
  EXPECT_EQ(Echoed(client_.Execute(cfg).response)["target"], "/echo?b=2&a=1");
}

// Certificate and TLS server are made once, on first use, and shared by these tests. The
// certificate names localhost only, which lets a test tell a name mismatch from an untrusted
// chain.
class TlsTest : public ExecutorTest {
 protected:
  static const test::TestCertificate& cert() {
    static const auto c = test::TestCertificate::Generate({"localhost"});
    return c;
  }
  static TestHttpServer& tls() {
    // Calling cert() here completes the certificate before the server, so at program end the
    // server is destroyed first.
    static TestHttpServer s(cert());
    return s;
  }
};

TEST_F(TlsTest, VerificationSwitch) {
  RequestConfig cfg;
  cfg.URL = tls().URL("/echo");
  cfg.VerifySSL = true;
  auto [refused, st] = client_.Execute(cfg);
  EXPECT_TRUE(refused.Error.starts_with("Request failed: ")) << refused.Error;
  // Checks that verification is what failed, and not the connection itself.
  EXPECT_NE(refused.Error.find("certificate"), std::string::npos) << refused.Error;

  cfg.VerifySSL = false;
  // The same client now succeeds, so verification is decided per call and not fixed when the
  // client is built.
  auto open = client_.Execute(cfg);
  ASSERT_TRUE(open.status) << open.response.Error;
  EXPECT_EQ(open.response.StatusCode, 200);

  // With the CA trusted, the chain passes and the host name is still checked.
  test::TempDir dir;
  test::WriteFile(dir.file("ca.pem"), cert().ca_pem);
  Client trusting(ClientOptions{.ca_file = dir.file("ca.pem")});
  cfg.VerifySSL = true;
  cfg.URL = "https://localhost:" + std::to_string(tls().port()) + "/echo";
  auto named = trusting.Execute(cfg);
  EXPECT_TRUE(named.status) << named.response.Error;
  cfg.URL = tls().URL("/echo");  // 127.0.0.1 is not a name on the certificate
  auto wrong_name = trusting.Execute(cfg).response;
  EXPECT_TRUE(wrong_name.Error.starts_with("Request failed: ")) << wrong_name.Error;
}

// Looks at the protocols offered in the TLS handshake and not at the one agreed on. Only "2" adds
// h2, placed first; an empty or unsupported version falls back to http/1.1 alone.
TEST_F(TlsTest, HTTPVersionChoice) {
  struct Case {
    std::string version;
    std::vector<std::string> want_offer;
  } cases[] = {
      {"2", {"h2", "http/1.1"}}, {"1.1", {"http/1.1"}}, {"", {"http/1.1"}}, {"3", {"http/1.1"}}};
  for (const auto& c : cases) {
    RequestConfig cfg;
    cfg.URL = tls().URL("/echo");
    cfg.VerifySSL = false;
    cfg.HTTPVersion = c.version;
    auto [resp, status] = client_.Execute(cfg);
    ASSERT_TRUE(status) << resp.Error;
    EXPECT_EQ(resp.StatusText, "200 OK");  // the server may still answer in HTTP/1.1
    EXPECT_EQ(tls().AlpnOffered(), c.want_offer) << c.version;
  }
  // Cleartext HTTP/2 is never tried.
  RequestConfig plain = Get("/echo");
  plain.HTTPVersion = "2";
  auto echo = Echoed(client_.Execute(plain).response);
  EXPECT_EQ(echo["version"], "HTTP/1.1");
  // A change to HTTP/2 over cleartext could also be asked for with an Upgrade header, so its
  // absence is checked as well.
  EXPECT_EQ(EchoedHeader(echo, "Upgrade"), "<absent>");
}

}  // namespace
}  // namespace velquin::httpclient
