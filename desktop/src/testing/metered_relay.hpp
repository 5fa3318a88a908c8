// Test aid: a TCP relay on loopback between a desktop and its team server
// whose link the test controls. Requests pass to the server as they come.
// Answers pass freely until the desktop sends a request that begins with the
// test's marker (say "GET /api/v1/sync/pull"); from then on the server's bytes
// pass only as the test allows them (`allow`), so the test holds a transfer,
// or paces it, for as long as it needs, and the server's side waits on a full
// socket as it would behind a slow link. `open` lets everything pass.
//
// One thread accepts; each connection has a thread a direction. All members
// may be called from any thread; the destructor opens the link, cuts every
// connection and joins the threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velquin::testing {

class MeteredRelay {
 public:
  explicit MeteredRelay(int server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("the relay cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~MeteredRelay() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  MeteredRelay(const MeteredRelay&) = delete;
  MeteredRelay& operator=(const MeteredRelay&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers are metered from the first request that begins with `marker` on.
  void meter_from(std::string marker) {
    std::lock_guard lock(mu_);
    marker_ = std::move(marker);
  }
  // `bytes` more of the metered answers may pass.
  void allow(size_t bytes) {
    {
      std::lock_guard lock(mu_);
      allowed_ += bytes;
    }
    cv_.notify_all();
  }
  // Everything passes, now and from then on.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool metering() const {
    std::lock_guard lock(mu_);
    return metering_;
  }
  // Bytes of the server's answers passed since the metering began.
  size_t metered() const {
    std::lock_guard lock(mu_);
    return metered_;
  }
  size_t allowed() const {
    std::lock_guard lock(mu_);
    return allowed_;
  }
  // Requests whose line began with `start` (a method and path: "GET /api/v1/sync/pull").
  size_t requests(const std::string& start) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(request_lines_.begin(), request_lines_.end(),
                                             [&](const auto& l) { return l.starts_with(start); }));
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  static bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void accept_loop() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = loopback(server_port_);
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      if (stopping_ || server < 0 ||
          ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::shutdown(client, SHUT_RDWR);
        if (stopping_) return;
        continue;
      }
      threads_.emplace_back([this, client, server] { upstream(client, server); });
      threads_.emplace_back([this, client, server] { downstream(server, client); });
    }
  }

  // Desktop to server: everything, noting the request lines and where the
  // metering begins. A request line is seen before the bytes that end it go
  // on, so nothing of its answer passes unmetered.
  void upstream(int client, int server) {
    char buf[16384];
    std::string line;  // the current line's start
    for (;;) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != '\n') {
            if (line.size() < 4096) line.push_back(buf[i]);
            continue;
          }
          if (line.find(" HTTP/1.") != std::string::npos && line.find(' ') < 8) {
            request_lines_.push_back(line);
            if (!marker_.empty() && line.starts_with(marker_)) metering_ = true;
          }
          line.clear();
        }
      }
      if (!write_all(server, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(server, SHUT_WR);
  }

  // Server to desktop: read only what may pass, so a held link leaves the
  // server's bytes in its own socket. Whether they may pass is decided and
  // the bytes read under one lock, so none read before the metering began
  // can belong to the marked request's answer.
  void downstream(int server, int client) {
    std::vector<char> buf(65536);
    for (;;) {
      pollfd ready{server, POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
      ssize_t n = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || open_ || !metering_ || metered_ < allowed_; });
        if (stopping_) break;
        size_t room = buf.size();
        if (metering_ && !open_) room = std::min(room, allowed_ - metered_);
        n = ::recv(server, buf.data(), room, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) break;
        if (metering_) metered_ += static_cast<size_t>(n);
      }
      if (!write_all(client, buf.data(), static_cast<size_t>(n))) break;
    }
    ::shutdown(client, SHUT_WR);
  }

  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
  std::vector<std::string> request_lines_;  // as sent, on every connection
  std::string marker_;
  bool metering_ = false;
  bool open_ = false;
  bool stopping_ = false;
  size_t allowed_ = 0;
  size_t metered_ = 0;
};

}  // namespace velquin::testing
