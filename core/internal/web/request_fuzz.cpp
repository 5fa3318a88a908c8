// Bytes from anyone who reaches the port, fed to a connection of a real
// engine on loopback: whatever they are (requests, pipelined ones, chunked
// bodies with trailers, a websocket upgrade and its frames), the server
// answers or closes that connection and goes on serving. It must not crash,
// and it must close the connection once the client has stopped sending: a
// connection still open after that is a hang. Where the input holds
// kPause, the bytes before it go first and the rest only once the server
// has answered something (a client waits for the upgrade's answer before
// its first frame).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/web/web.hpp"
#include "internal/web/web_test_server.hpp"

namespace {

using namespace velquin;

// Small bounds, so that inputs of a few KiB reach the limits.
web::ServerOptions Options() {
  web::ServerOptions o;
  o.max_header_bytes = 2048;
  o.max_body_bytes = 1024;
  o.io_threads = 2;
  return o;
}

struct Served {
  web::Engine engine;
  std::unique_ptr<web::testing::TestServer> server;

  Served() {
    engine.SetLogWriter([](std::string_view) {});
    // Loopback is a trusted proxy, so X-Forwarded-For is read for every request.
    engine.SetTrustedProxies([](std::string_view a) { return a == "127.0.0.1" || a == "::1"; });
    engine.GET("/health", [](web::Context& c) { c.String(200, "ok " + c.ClientIP()); });
    engine.POST("/echo", [](web::Context& c) {
      auto body = c.Body();
      if (!body) return c.String(400, body.error().text());
      c.Data(200, "application/octet-stream", *body);
    });
    engine.GET("/pieces", [](web::Context& c) {
      auto& w = c.BeginBody(200, "text/plain");
      w.LimitUnsent(c.Query("q").size());
      for (int i = 0; i < 3; ++i) {
        w.Buffer() += c.Query("q") + "\n";
        if (!w.Flush(0)) return;
      }
    });
    engine.GET("/ws", [](web::Context& c) {
      web::WebSocketOptions o;
      o.read_limit = 1024;
      (void)c.UpgradeWebSocket(o, [](std::shared_ptr<web::WebSocket> ws) {
        std::weak_ptr<web::WebSocket> weak = ws;
        ws->OnMessage([weak](std::string_view m, bool) {
          if (auto s = weak.lock()) s->SendText(m);
        });
      });
    });
    server = std::make_unique<web::testing::TestServer>(engine, Options());
  }
};

// The fuzzer's own timer signals interrupt calls now and then: each call
// here goes on after one.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    std::abort();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINTR) {
    // The connection goes on being made; wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc != 0) {
    std::perror("connect");
    std::abort();
  }
  return fd;
}

constexpr std::string_view kPause = "<<pause>>";

// Only a hang takes this long: the server closes at once when the client
// has finished sending.
constexpr auto kHang = std::chrono::seconds(20);
// How long the bytes after kPause wait for an answer; a part that is no
// whole request gets none, and the rest then goes anyway.
constexpr auto kPauseFor = std::chrono::milliseconds(20);

// Reads what the server sends and drops it: until it closes, or with
// `once`, until the first bytes or kPauseFor. False when it closed.
bool Drain(int fd, bool once) {
  const auto until = std::chrono::steady_clock::now() + (once ? kPauseFor : kHang);
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (once) return true;
      std::fprintf(stderr, "the server kept the connection open after the client finished\n");
      std::abort();
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // closed, or reset
    if (once) return true;
  }
}

// False once the server stopped taking bytes: what it read was enough.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Served* served = new Served();  // lives until the process ends
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest;
  if (auto at = input.find(kPause); at != std::string_view::npos) {
    rest = input.substr(at + kPause.size());
    input = input.substr(0, at);
  }
  const int fd = Connect(served->server->port());
  bool open = SendAll(fd, input);
  if (open && !rest.empty()) open = Drain(fd, true) && SendAll(fd, rest);
  ::shutdown(fd, SHUT_WR);
  if (open) Drain(fd, false);
  ::close(fd);
  return 0;
}
