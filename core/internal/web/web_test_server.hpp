// Test aids of the web package: a real engine serving on a loopback port in a
// thread of its own, and a log writer that keeps its lines. A TestServer is
// driven from the test thread; LogLines may be written from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/web/web.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::web::testing {

using namespace std::chrono_literals;

class LogLines {
 public:
  base::log::Sink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The first line containing `text`, or "".
  std::string Find(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return l;
    }
    return "";
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class TestServer {
 public:
  explicit TestServer(Engine& engine, ServerOptions options = {}) : engine_(engine) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1024) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen on loopback failed");
    }
    port_ = ntohs(addr.sin_port);
    served_ =
        std::async(std::launch::async, [this, fd, options] { return engine_.Serve(fd, options); });
  }
  ~TestServer() {
    if (!shut_) (void)Shutdown(5s);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::future<base::Status>& served() { return served_; }

  base::Status Shutdown(std::chrono::milliseconds grace) {
    shut_ = true;
    auto st = engine_.Shutdown(grace);
    if (served_.valid()) served_.wait();
    return st;
  }

 private:
  Engine& engine_;
  int port_ = 0;
  bool shut_ = false;
  std::future<base::Status> served_;
};

// Threads of this process right now.
inline int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

template <typename T>
bool Ready(std::future<T>& f, std::chrono::milliseconds within = test::kSafetyNet) {
  return f.wait_for(within) == std::future_status::ready;
}

}  // namespace velquin::web::testing
