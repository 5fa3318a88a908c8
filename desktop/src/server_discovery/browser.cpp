/*
 * Sets up multicast DNS sockets, then runs one worker thread that sends queries, reads answers and
 * turns them into queued events. `create` does the fallible setup and fixes the socket and
 * interface list before `browse` starts the thread, so the worker reads them without a lock. In
 * `run`, each pass sends due queries, polls, and hands parsed packets to `handle`, which moves an
 * instance from PTR to SRV to address in a cache local to the thread. Only the event queue is
 * shared afterwards: `post` fills it and `wait` empties it under `mu_`.
 */
#include "desktop/src/server_discovery/browser.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "desktop/src/server_discovery/dns_message.hpp"

namespace velquin::server_discovery {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kGroup4 = "224.0.0.251";
constexpr const char* kGroup6 = "ff02::fb";

// What one browser keeps at most; anything beyond is ignored.
constexpr std::size_t kMaxInstances = 256;
constexpr std::size_t kMaxHosts = 256;
constexpr std::size_t kMaxAddresses = 8;  // a host
constexpr std::size_t kMaxEvents = 1024;  // queued, unread
// Counted for each instance while its SRV is missing and for each host while its address is
// missing, so a silent name costs at most four queries of each kind.
constexpr int kMaxFollowUps = 4;          // SRV or address queries for one name
constexpr auto kFollowUpGap = std::chrono::milliseconds(1000);
constexpr auto kFirstBrowseGap = std::chrono::milliseconds(1000);
constexpr auto kMaxBrowseGap = std::chrono::seconds(60);

// Reads `errno`, so call it before anything else that may change it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The result is there for callers that care; `open_socket` ignores it, so a kernel that refuses
// one option still gets a socket, and only a failed `bind` is fatal there.
bool set_int(int fd, int level, int opt, int value) {
  return ::setsockopt(fd, level, opt, &value, sizeof value) == 0;
}

// A socket bound to the mDNS port beside other listeners on it.
base::Result<int> open_socket(int family) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(errno_text("Failed to open an mDNS socket"));
  // Both reuse options must be set before `bind`, or a resolver already holding port 5353 would
  // make the bind fail.
  set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMdnsPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Only the groups this socket joins, on the interfaces it joins them.
    set_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    // Asks the kernel to attach the arrival interface to each datagram. `receive` reads it, and
    // `run` drops datagrams whose interface it can't match.
    set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
    set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
    set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kMdnsPort);
    a.sin6_addr = in6addr_any;
    // Keeps IPv4 traffic off this socket, so it can share the port number with the separate IPv4
    // socket and no datagram is handled as both.
    set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
#ifdef IPV6_MULTICAST_ALL
    set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
#endif
    set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
    set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // The text is built before `close`, which may overwrite `errno`.
    auto err = errno_text("Failed to bind the mDNS port 5353");
    ::close(fd);
    return base::fail(err);
  }
  return fd;
}

// Membership belongs to one interface, so `create` calls this once for each index. A false result
// only drops IPv4 on that interface.
bool join4(int fd, unsigned index) {
  ip_mreqn m{};
  ::inet_pton(AF_INET, kGroup4, &m.imr_multiaddr);
  m.imr_ifindex = static_cast<int>(index);
  return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

bool join6(int fd, unsigned index) {
  ipv6_mreq m{};
  ::inet_pton(AF_INET6, kGroup6, &m.ipv6mr_multiaddr);
  m.ipv6mr_interface = index;
  return ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0;
}

// The outgoing interface is a setting of the socket, not of the packet, so it is set again before
// each send. With two joined links, one query goes out twice for each address family they share.
void send_to_groups(int sock4, int sock6, const std::vector<Browser::Interface>& interfaces,
                    const std::vector<uint8_t>& packet) {
  for (const auto& itf : interfaces) {
    // A failed send on one link (no route, link down) leaves the others.
    if (itf.v4 && sock4 >= 0) {
      ip_mreqn m{};
      m.imr_ifindex = static_cast<int>(itf.index);
      ::setsockopt(sock4, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kMdnsPort);
      ::inet_pton(AF_INET, kGroup4, &to.sin_addr);
      ::sendto(sock4, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
    if (itf.v6 && sock6 >= 0) {
      unsigned index = itf.index;
      ::setsockopt(sock6, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(kMdnsPort);
      // ff02::fb is link-local and exists on every link, so the address needs the interface index
      // to be complete.
      to.sin6_scope_id = itf.index;
      ::inet_pton(AF_INET6, kGroup6, &to.sin6_addr);
      ::sendto(sock6, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
  }
}

// `ifindex` stays 0 when the kernel supplied no packet info. `create` keeps no interface with
// index 0, so such a datagram matches none and is dropped.
struct Datagram {
  std::size_t size = 0;
  unsigned ifindex = 0;
  uint16_t source_port = 0;
};

// One datagram with the interface it arrived on; nullopt when none is waiting.
std::optional<Datagram> receive(int fd, std::array<uint8_t, kMaxPacketBytes + 1>& buf) {
  sockaddr_storage from{};
  iovec iov{buf.data(), buf.size()};
  // Control messages are read through `cmsghdr` pointers, so the raw bytes need that type's
  // alignment.
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  // Errors end up here as well as an empty queue; either way the caller stops draining this socket
  // until the next poll.
  if (n < 0) return std::nullopt;
  Datagram d;
  d.size = static_cast<std::size_t>(n);
  // The buffer is one byte larger than `kMaxPacketBytes`, so this size is always over the limit
  // that `run` checks, and a cut-off packet never reaches the parser.
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) d.size = buf.size();  // refused below
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out because the payload of a control message need not be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.ifindex = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.ifindex = info.ipi6_ifindex;
    }
  }
  if (from.ss_family == AF_INET) {
    d.source_port = ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
  } else if (from.ss_family == AF_INET6) {
    d.source_port = ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
  }
  return d;
}

// `raw` must hold 4 or 16 bytes; `parse_message` refuses address records of other lengths. For
// fe80::1 heard on interface 3, the bytes 0xfe and 0x80 pass the link-local test and the result is
// "fe80::1%3".
std::string address_text(const std::vector<uint8_t>& raw, unsigned ifindex) {
  char text[INET6_ADDRSTRLEN] = {};
  if (raw.size() == 4) {
    ::inet_ntop(AF_INET, raw.data(), text, sizeof text);
    return text;
  }
  ::inet_ntop(AF_INET6, raw.data(), text, sizeof text);
  std::string s = text;
  // A link-local address means nothing without its link.
  bool link_local = raw[0] == 0xfe && (raw[1] & 0xc0) == 0x80;
  if (link_local && ifindex != 0) s += "%" + std::to_string(ifindex);
  return s;
}

// What the worker knows; touched by the worker thread alone.
struct Cache {
  // Starts with a PTR record and gains `host` and `port` from an SRV record. `host` and `port`
  // mean something only while `have_srv` is true.
  struct Instance {
    Name name;
    bool have_srv = false;
    Name host;
    uint16_t port = 0;
    bool resolved = false;
    int follow_ups = 0;
    Clock::time_point next_follow_up{};
  };
  // Created only for a name that some SRV record points to. Several instances may share one host,
  // and with it the addresses and the query count.
  struct Host {
    std::vector<std::string> v4, v6;
    int follow_ups = 0;
    Clock::time_point next_follow_up{};
  };
  std::map<std::string, Instance> instances;  // by name key
  // Must hold exactly the keys of `instances`: the loops over it use `instances[key]`, which would
  // create an empty instance for a stale key.
  std::vector<std::string> order;             // instance keys as first heard
  std::map<std::string, Host> hosts;          // by name key
};

}  // namespace

base::Result<std::unique_ptr<Browser>> Browser::create(const BrowserOptions& options) {
  std::unique_ptr<Browser> b(new Browser());

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::fail(errno_text("Failed to list network interfaces"));
  std::map<std::string, Interface> found;
  // The list has one entry for each address, so an interface can appear several times; the map by
  // name merges them and gathers both family flags.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_MULTICAST) == 0) continue;
    std::string name = a->ifa_name;
    if (!options.interfaces.empty() &&
        std::find(options.interfaces.begin(), options.interfaces.end(), name) ==
            options.interfaces.end()) {
      continue;
    }
    auto& itf = found[name];
    itf.name = name;
    itf.index = ::if_nametoindex(a->ifa_name);
    if (a->ifa_addr->sa_family == AF_INET) itf.v4 = true;
    if (a->ifa_addr->sa_family == AF_INET6) itf.v6 = true;
  }
  ::freeifaddrs(list);

  bool want4 = false, want6 = false;
  for (auto& [name, itf] : found) {
    want4 = want4 || itf.v4;
    want6 = want6 || itf.v6;
  }
  if (want4) {
    auto fd = open_socket(AF_INET);
    // Returning early leaks nothing: the destructor of `b` closes whatever descriptors it already
    // holds.
    if (!fd) return base::fail(fd.error());
    b->sock4_ = *fd;
  }
  if (want6) {
    auto fd = open_socket(AF_INET6);
    if (fd) b->sock6_ = *fd;  // IPv6 may be off; IPv4 alone still browses
  }
  for (auto& [name, itf] : found) {
    // `if_nametoindex` gives 0 when the interface vanished since it was listed. An index of 0
    // would also let the kernel choose the interface for a join.
    if (itf.index == 0) continue;
    // The flags change meaning here, from "has an address of this family" to "joined the group",
    // which is what `send_to_groups` relies on.
    itf.v4 = itf.v4 && b->sock4_ >= 0 && join4(b->sock4_, itf.index);
    itf.v6 = itf.v6 && b->sock6_ >= 0 && join6(b->sock6_, itf.index);
    if (itf.v4 || itf.v6) b->interfaces_.push_back(itf);
  }
  if (b->interfaces_.empty()) {
    return base::fail("No network interface with multicast is available for mDNS");
  }
  b->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (b->wake_ < 0) return base::fail(errno_text("Failed to create the mDNS browser"));
  return b;
}

// The worker must be joined before the descriptors are closed, since it polls and reads them until
// it sees the wake event.
Browser::~Browser() {
  if (worker_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    worker_.join();
  }
  for (int fd : {sock4_, sock6_, wake_}) {
    if (fd >= 0) ::close(fd);
  }
}

base::Status Browser::browse(const std::string& service_type) {
  if (worker_.joinable()) return base::fail("The mDNS browser is already browsing");
  // Posted before the thread exists, so it precedes every event the worker produces.
  post({BrowserEvent::Kind::kSearchStarted, {service_type, {}, 0, {}}});
  worker_ = std::thread([this, service_type] { run(service_type); });
  return {};
}

std::optional<BrowserEvent> Browser::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups and events queued before the call; those return at once,
  // even with a limit of zero.
  if (!cv_.wait_for(lock, limit, [&] { return !events_.empty(); })) return std::nullopt;
  BrowserEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void Browser::post(BrowserEvent event) {
  {
    std::lock_guard lock(mu_);
    // When the reader falls behind, the new event is dropped and the older ones keep their order;
    // the worker never blocks on a slow reader.
    if (events_.size() >= kMaxEvents) return;
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
}

void Browser::run(std::string service_type) {
  const Name type = Name::parse(service_type);
  const std::string type_key = type.key();
  Cache cache;
  std::array<uint8_t, kMaxPacketBytes + 1> buf;

  // Puts one question for each type into a single packet, so SRV and TXT, or A and AAAA, are asked
  // together.
  auto send_query = [&](const Name& name, std::initializer_list<uint16_t> types) {
    MessageWriter w(false);
    for (uint16_t t : types) w.question(name, t);
    send_to_groups(sock4_, sock6_, interfaces_, w.bytes());
  };

  Clock::duration browse_gap = kFirstBrowseGap;
  auto next_browse = Clock::now();

  // Reports an instance once it has an SRV record and its host has at least one address. The event
  // is a snapshot: addresses that arrive later are cached for the host but not reported for this
  // instance again.
  auto try_resolve = [&](Cache::Instance& inst) {
    if (inst.resolved || !inst.have_srv) return;
    auto host = cache.hosts.find(inst.host.key());
    if (host == cache.hosts.end() || (host->second.v4.empty() && host->second.v6.empty())) return;
    ResolvedService s{inst.name.text(), inst.host.text(), inst.port, host->second.v4};
    s.addresses.insert(s.addresses.end(), host->second.v6.begin(), host->second.v6.end());
    inst.resolved = true;
    post({BrowserEvent::Kind::kServiceResolved, std::move(s)});
  };

  auto handle = [&](const Message& m, unsigned ifindex) {
    if (!m.response || m.opcode != 0 || m.rcode != 0) return;
    auto now = Clock::now();
    // Pointers first, then the instances' records, then addresses: a packet
    // may carry them in any order.
    for (const auto& r : m.records) {
      // The parser has cleared the top bit of the class, so records with the cache-flush bit match
      // `kClassIn` too. Keys are compared rather than text, so letter case does not matter.
      if (r.type != kTypePtr || r.klass != kClassIn || r.name.key() != type_key) continue;
      auto key = r.target.key();
      auto it = cache.instances.find(key);
      // A TTL of zero is a goodbye. The event copies the name before the entry is erased, and
      // `order` is trimmed with the map to keep the two in step.
      if (r.ttl == 0) {
        if (it != cache.instances.end()) {
          post({BrowserEvent::Kind::kServiceRemoved, {it->second.name.text(), {}, 0, {}}});
          cache.instances.erase(it);
          std::erase(cache.order, key);
        }
        continue;
      }
      // A repeated PTR for a known instance changes nothing, so periodic announcements produce no
      // second found event.
      if (it != cache.instances.end() || cache.instances.size() >= kMaxInstances) continue;
      Cache::Instance inst;
      inst.name = r.target;
      inst.next_follow_up = now + std::chrono::milliseconds(200);  // let the answer's records land
      cache.instances.emplace(key, std::move(inst));
      cache.order.push_back(key);
      post({BrowserEvent::Kind::kServiceFound, {r.target.text(), {}, 0, {}}});
    }
    for (const auto& r : m.records) {
      if (r.type != kTypeSrv || r.klass != kClassIn) continue;
      auto it = cache.instances.find(r.name.key());
      // SRV records for other services are common on the link; only instances introduced by a PTR,
      // perhaps earlier in this same packet, are followed.
      if (it == cache.instances.end()) continue;
      auto& inst = it->second;
      if (r.ttl == 0) {
        inst.have_srv = false;
        continue;
      }
      // While an SRV is held, later ones are ignored. A goodbye clears the flag and lets the next
      // one in.
      if (inst.have_srv) continue;
      inst.have_srv = true;
      inst.host = r.target;
      inst.port = r.port;
      auto host_key = r.target.key();
      // A host that is already known keeps its addresses, so a second instance on it can resolve
      // without another query.
      if (!cache.hosts.contains(host_key) && cache.hosts.size() < kMaxHosts) {
        Cache::Host h;
        h.next_follow_up = now + std::chrono::milliseconds(200);
        cache.hosts.emplace(host_key, std::move(h));
      }
    }
    for (const auto& r : m.records) {
      if ((r.type != kTypeA && r.type != kTypeAaaa) || r.klass != kClassIn) continue;
      auto it = cache.hosts.find(r.name.key());
      if (it == cache.hosts.end()) continue;
      auto& list = r.type == kTypeA ? it->second.v4 : it->second.v6;
      auto text = address_text(r.address, ifindex);
      // Compared as text, which includes the interface suffix: the same link-local address heard
      // on two links counts as two entries, and a goodbye removes only the one for its own link.
      auto at = std::find(list.begin(), list.end(), text);
      if (r.ttl == 0) {
        if (at != list.end()) list.erase(at);
      } else if (at == list.end() && list.size() < kMaxAddresses) {
        list.push_back(std::move(text));
      }
    }
    // Runs over all instances, since an address in this packet may complete one whose SRV came in
    // an earlier packet.
    for (const auto& key : cache.order) try_resolve(cache.instances[key]);
  };

  // Asks for whatever an unresolved instance lacks next. With no answer, the SRV queries go out
  // about 0.2, 1.2, 2.2 and 3.2 seconds after the instance was found, then stop.
  auto follow_up = [&](Clock::time_point now) {
    for (const auto& key : cache.order) {
      auto& inst = cache.instances[key];
      if (inst.resolved) continue;
      if (!inst.have_srv) {
        if (inst.follow_ups < kMaxFollowUps && now >= inst.next_follow_up) {
          send_query(inst.name, {kTypeSrv, kTypeTxt});
          ++inst.follow_ups;
          inst.next_follow_up = now + kFollowUpGap;
        }
        continue;
      }
      auto host = cache.hosts.find(inst.host.key());
      if (host == cache.hosts.end()) continue;
      auto& h = host->second;
      // The timer sits on the host, so when two instances wait for the same host, the first one's
      // query moves the timer and the second sends nothing.
      if (h.follow_ups < kMaxFollowUps && now >= h.next_follow_up) {
        send_query(inst.host, {kTypeA, kTypeAaaa});
        ++h.follow_ups;
        h.next_follow_up = now + kFollowUpGap;
      }
    }
  };

  for (;;) {
    auto now = Clock::now();
    if (now >= next_browse) {
      send_query(type, {kTypePtr});
      // The gap is applied before it is doubled, so the waits are 1, 2, 4, 8, 16, 32 and then 60
      // seconds.
      next_browse = now + browse_gap;
      browse_gap = std::min<Clock::duration>(browse_gap * 2, kMaxBrowseGap);
    }
    follow_up(now);

    // `poll` ignores negative descriptors, so a missing IPv4 or IPv6 socket needs no special case.
    // With `revents` starting at zero, an interrupted poll passes as one with nothing to read.
    pollfd fds[3] = {{wake_, POLLIN, 0}, {sock4_, POLLIN, 0}, {sock6_, POLLIN, 0}};
    // Wake at least every 100 ms for follow-up queries.
    int rc = ::poll(fds, 3, 100);
    if (rc < 0 && errno != EINTR) return;
    // Checked before the sockets, so pending traffic does not delay shutdown.
    if ((fds[0].revents & POLLIN) != 0) return;
    for (int i = 1; i < 3; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & POLLIN) == 0) continue;
      // Drain what is waiting, a bounded number at a time.
      for (int n = 0; n < 64; ++n) {
        auto d = receive(fds[i].fd, buf);
        if (!d) break;
        // Only mDNS responses (source port 5353), only complete packets, and
        // only from the links this browser joined.
        if (d->source_port != kMdnsPort || d->size > kMaxPacketBytes) continue;
        bool ours = std::any_of(interfaces_.begin(), interfaces_.end(),
                                [&](const Interface& itf) { return itf.index == d->ifindex; });
        if (!ours) continue;
        auto m = parse_message(std::span<const uint8_t>(buf.data(), d->size));
        if (m) handle(*m, d->ifindex);
      }
    }
  }
}

}  // namespace velquin::server_discovery
