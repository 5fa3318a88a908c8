// In-process HTTP and HTTPS servers on 127.0.0.1 for tests of outgoing
// requests, written directly on Boost.Beast and Asio (independent of our web
// framework). Canned routes cover echo, redirect chains, gzip, sized and
// cut-off bodies, slow answers, reason phrases and repeated headers; a test
// adds handlers of its own, and may hold an answer until it opens a Gate. TLS
// servers use a CA and a leaf certificate made with OpenSSL when the test
// starts. Each server runs its own I/O threads; Handle, Requests,
// Connections, WaitClosed, SetIdleTimeout and AlpnOffered may be called from
// any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/harness/http_client.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::test {

struct ServerRequest {
  std::string method;
  std::string target;   // path and query as sent
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // wire order, names as sent
  std::string body;
  size_t connection = 0;      // which accepted connection it came on, from 1
  std::string local_address;  // the server address it was sent to

  std::string Header(
      std::string_view name) const;  // first value by case-insensitive name, "" when absent
  size_t HeaderCount(std::string_view name) const;
  std::string Path() const;
  std::optional<std::string> Query(std::string_view key) const;  // first value, percent-decoded
};

struct ServerResponse {
  int status = 200;
  std::string reason;  // "" means the standard phrase
  HeaderList headers;  // sent as given, repeats included
  std::string body;
  // Content-Length sent (unless `headers` has one); more than body.size()
  // with close_after makes a cut-off body.
  std::optional<size_t> declared_length;
  // A body made while it is sent, piece by piece until an empty piece, for
  // one too large to hold; `declared_length` gives its length.
  std::function<std::string()> body_source;
  bool close_after = false;
  // Real time: only for a test that needs time itself to pass; one that
  // needs an answer held until it has done something uses `hold`.
  std::chrono::milliseconds delay{0};  // before the status line
  // The answer waits until this gate opens: before its status line, or, with
  // hold_body, between its head and its body. A gate still shut after
  // kSafetyNet drops the connection, so a test that never opens it fails
  // rather than hangs. Waiting holds no server thread.
  std::shared_ptr<const Gate> hold;
  bool hold_body = false;
  // The request was read, but the connection closes without an answer (a
  // server that dropped an idle connection just as the request arrived).
  bool drop = false;
};

using ServerHandler = std::function<ServerResponse(const ServerRequest&)>;

// A CA and a leaf for `names` (DNS names, or IP addresses written as such),
// signed by the CA with P-256 keys. PEM texts.
struct TestCertificate {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  static TestCertificate Generate(const std::vector<std::string>& names);
};

// Canned routes (a handler of the same path wins):
//   /echo                        200, JSON {"method", "target", "version",
//                                "headers": [[name, value]...], "body"}
//   /redirect/<code>/<n>         n > 0: <code> to /redirect/<code>/<n-1> (relative;
//                                absolute with ?abs=1); n == 0: as /echo
//   /redirect-to?url=U&status=C  C (default 302) to U
//   /gzip?size=N                 N bytes (default 1000) of text, gzip-encoded
//                                whatever the request asked
//   /bytes/<n>                   n bytes of "x"
//   /cut/<declared>/<sent>       Content-Length <declared>, <sent> bytes, then the
//                                connection closes
//   /slow/<ms>                   "slow" after <ms> of real time
//   /status/<code>?reason=R      that status with reason phrase R
//   /cookies                     two Set-Cookie headers
class TestHttpServer {
 public:
  TestHttpServer();
  explicit TestHttpServer(const TestCertificate& tls);
  // Plain HTTP on each of these loopback addresses, all on one port.
  explicit TestHttpServer(const std::vector<std::string>& addresses);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string URL(std::string_view path = "/") const;

  void Handle(const std::string& path, ServerHandler handler);
  std::vector<ServerRequest> Requests() const;
  size_t RequestCount() const;
  // Connections accepted so far.
  size_t Connections() const;
  // True once `n` connections have ended, by either side (the server's
  // socket closed); false when `within` passed first.
  bool WaitClosed(size_t n, std::chrono::milliseconds within = kSafetyNet) const;
  // A kept-alive connection with no new request within `idle` is closed by
  // the server; zero (the default) keeps it open.
  void SetIdleTimeout(std::chrono::milliseconds idle);
  // The ALPN protocols the latest TLS client offered.
  std::vector<std::string> AlpnOffered() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

std::string Gzip(std::string_view data);

}  // namespace velquin::test
