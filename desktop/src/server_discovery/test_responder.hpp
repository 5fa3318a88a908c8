// Test aid: a small mDNS responder bound to one interface (the loopback
// interface, or a veth inside a test's own network namespace). It answers
// the browser's PTR, SRV/TXT and A/AAAA questions for the services it holds,
// and can send raw packets (malformed ones) before each answer. It sends only
// to the multicast groups on its own interface. Used by one test at a time;
// its answering thread is its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velquin::server_discovery::testing {

struct TestService {
  std::string instance;  // "Lab._velquin._tcp.local."
  std::string host;      // "lab.local."
  uint16_t port = 0;
  std::vector<std::string> addresses;  // "127.0.0.2", "fe80::1"
  // Answer the PTR alone; the browser must ask again for SRV/TXT and then
  // for the addresses.
  bool ptr_only = false;
  // After the first answer, announce again with this port and address.
  uint16_t second_port = 0;
  std::string second_address;
  std::string type = "_velquin._tcp.local.";
};

class TestResponder {
 public:
  // Throws std::runtime_error when the interface cannot be joined.
  TestResponder(const std::string& interface, bool v4, bool v6);
  ~TestResponder();
  TestResponder(const TestResponder&) = delete;
  TestResponder& operator=(const TestResponder&) = delete;

  void add(TestService service);
  // Packets sent before every answer.
  void set_noise(std::vector<std::vector<uint8_t>> packets);
  int questions_seen(uint16_t type) const;

 private:
  void run();
  void send(int fd, const std::vector<uint8_t>& packet);
  void answer(int fd, const std::vector<uint8_t>& packet);

  unsigned index_ = 0;
  int sock4_ = -1, sock6_ = -1, wake_ = -1;
  mutable std::mutex mu_;
  std::vector<TestService> services_;              // guarded by mu_
  std::vector<std::vector<uint8_t>> noise_;        // guarded by mu_
  std::vector<int> seen_ = std::vector<int>(256);  // guarded by mu_
  std::vector<std::string> announced_twice_;       // guarded by mu_
  std::thread thread_;
};

}  // namespace velquin::server_discovery::testing
