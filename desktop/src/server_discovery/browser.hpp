// A DNS-SD browser over multicast DNS: it browses one service type on the
// local links and reports the instances it resolves through an event queue.
// No daemon is involved: the browser opens its own sockets on port 5353,
// joins 224.0.0.251 and ff02::fb on every interface that is up and has
// multicast (or on the interfaces its options name), asks for the type's PTR
// records, follows each instance to its SRV and TXT records and the host's A
// and AAAA records, from the same packet or by further queries, and reports
// an instance as resolved once it has a host, a port and an address.
//
// It only listens for answers and sends queries to the multicast groups; it
// never answers anyone. Packets are untrusted: a malformed one is dropped,
// and the numbers of instances, hosts and addresses it keeps are bounded.
//
// Thread safety: a Browser is made and released by one owner; `wait` may be
// called from one thread at a time while the browser's own worker thread
// reads the network. Releasing the browser stops the worker and closes the
// sockets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace velquin::server_discovery {

struct BrowserOptions {
  // The interface names to use; empty means every interface that is up and
  // has multicast.
  std::vector<std::string> interfaces;
};

struct ResolvedService {
  std::string fullname;  // "Lab._velquin._tcp.local."
  std::string hostname;  // the SRV target, "lab.local."
  uint16_t port = 0;
  // Text forms, IPv4 first; a link-local IPv6 address carries "%" and the
  // index of the interface it was heard on.
  std::vector<std::string> addresses;
};

struct BrowserEvent {
  enum class Kind { kSearchStarted, kServiceFound, kServiceResolved, kServiceRemoved };
  Kind kind = Kind::kSearchStarted;
  ResolvedService service;  // the full name alone for found and removed
};

class Browser {
 public:
  // Opens the sockets and joins the groups; fails when no interface can be
  // joined.
  static base::Result<std::unique_ptr<Browser>> create(const BrowserOptions& options = {});
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Starts the worker browsing `service_type` ("_velquin._tcp.local."). Once.
  base::Status browse(const std::string& service_type);

  // The next event, waiting at most `limit`.
  std::optional<BrowserEvent> wait(std::chrono::milliseconds limit);

  struct Interface {
    std::string name;
    unsigned index = 0;
    bool v4 = false;  // joined on IPv4
    bool v6 = false;  // joined on IPv6
  };

 private:
  Browser() = default;
  void run(std::string service_type);
  void post(BrowserEvent event);

  int sock4_ = -1;
  int sock6_ = -1;
  int wake_ = -1;  // eventfd that ends the worker
  std::vector<Interface> interfaces_;
  std::thread worker_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BrowserEvent> events_;  // guarded by mu_
};

}  // namespace velquin::server_discovery
