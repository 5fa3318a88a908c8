/*
 * Answers mDNS questions from a list of services on a background thread. The constructor opens the
 * sockets and starts the thread, which polls them, parses each packet and multicasts a reply on
 * the socket the question came in on. Services, noise, question counts and the record of repeated
 * announcements are shared with the calling thread under one mutex. Destruction wakes the thread
 * through an eventfd and joins it before the descriptors are closed.
 */
#include "desktop/src/server_discovery/test_responder.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "desktop/src/server_discovery/dns_message.hpp"

namespace velquin::server_discovery::testing {
namespace {

// Returns a socket on port 5353 joined to the mDNS group on one interface; the caller owns it. The
// reuse options let it share the port with other mDNS sockets, such as the browser under test.
// Bind, join and outgoing interface are chained through rc, so the first failure skips the rest,
// closes the socket and throws.
int open_bound(int family, unsigned index) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1, zero = 0, ttl = 255;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreqn m{};
    ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    m.imr_ifindex = static_cast<int>(index);
    if (rc == 0) rc = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    // Joining a group governs receiving only; the outgoing interface has to be chosen separately.
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(index);
    if (rc == 0) rc = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(5353);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ipv6_mreq m{};
    ::inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
    m.ipv6mr_interface = index;
    if (rc == 0) rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    if (rc == 0) rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  }
  if (rc != 0) {
    ::close(fd);
    throw std::runtime_error("cannot join the mDNS group on the test interface");
  }
  return fd;
}

std::vector<uint8_t> raw_address(const std::string& text) {
  std::vector<uint8_t> out(16);
  if (::inet_pton(AF_INET, text.c_str(), out.data()) == 1) {
    out.resize(4);
  } else if (::inet_pton(AF_INET6, text.c_str(), out.data()) != 1) {
    throw std::runtime_error("bad test address " + text);
  }
  return out;
}

void add_addresses(MessageWriter& w, const Name& host, const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) {
    auto raw = raw_address(a);
    w.record(host, raw.size() == 4 ? kTypeA : kTypeAaaa, 120, raw, true);
  }
}

}  // namespace

TestResponder::TestResponder(const std::string& interface, bool v4, bool v6) {
  index_ = ::if_nametoindex(interface.c_str());
  if (index_ == 0) throw std::runtime_error("no interface " + interface);
  if (v4) sock4_ = open_bound(AF_INET, index_);
  if (v6) sock6_ = open_bound(AF_INET6, index_);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because run() reads the descriptors without the lock.
  thread_ = std::thread([this] { run(); });
}

TestResponder::~TestResponder() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // The join must come before the closes, or the thread could still be polling a descriptor whose
  // number has been reused.
  thread_.join();
  for (int fd : {sock4_, sock6_, wake_}) {
    if (fd >= 0) ::close(fd);
  }
}

void TestResponder::add(TestService service) {
  std::lock_guard l(mu_);
  services_.push_back(std::move(service));
}

void TestResponder::set_noise(std::vector<std::vector<uint8_t>> packets) {
  std::lock_guard l(mu_);
  noise_ = std::move(packets);
}

int TestResponder::questions_seen(uint16_t type) const {
  std::lock_guard l(mu_);
  // The mask keeps the index inside the 256 slots, so types that differ by a multiple of 256 share
  // a count: 257 is counted with 1.
  return seen_[type & 0xFF];
}

void TestResponder::send(int fd, const std::vector<uint8_t>& packet) {
  if (fd == sock4_) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(5353);
    // ff02::fb is link-local, so the address needs an interface index to say which link is meant.
    to.sin6_scope_id = index_;
    ::inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

// Handles one datagram. Malformed packets and responses are dropped, the latter including this
// responder's own multicasts when they loop back. The lock is held through the sends, so add() and
// set_noise() take effect between packets, never halfway through one.
void TestResponder::answer(int fd, const std::vector<uint8_t>& packet) {
  auto m = parse_message(packet);
  if (!m || m->response) return;
  std::lock_guard l(mu_);
  for (const auto& q : m->questions) {
    ++seen_[q.type & 0xFF];
    for (const auto& s : services_) {
      Name instance = Name::parse(s.instance), host = Name::parse(s.host);
      // Each matching service gets a writer and so a packet of its own; one PTR question with six
      // services yields at least six replies.
      MessageWriter w(true);
      bool any = false;
      if (q.type == kTypePtr && q.name.key() == Name::parse(s.type).key()) {
        w.record(Name::parse(s.type), kTypePtr, 4500, MessageWriter::ptr_data(instance));
        any = true;
        if (!s.ptr_only) {
          // Has to follow the PTR record, which belongs in the answer section; the records after
          // this call go to the additional section.
          w.set_next_section_additional();
          w.record(instance, kTypeSrv, 120, MessageWriter::srv_data(s.port, host), true);
          w.record(instance, kTypeTxt, 4500, MessageWriter::txt_data({"path=/"}), true);
          add_addresses(w, host, s.addresses);
        }
      } else if ((q.type == kTypeSrv || q.type == kTypeTxt) && q.name.key() == instance.key()) {
        if (q.type == kTypeSrv) {
          w.record(instance, kTypeSrv, 120, MessageWriter::srv_data(s.port, host), true);
        } else {
          w.record(instance, kTypeTxt, 4500, MessageWriter::txt_data({"path=/"}), true);
        }
        any = true;
      } else if ((q.type == kTypeA || q.type == kTypeAaaa) && q.name.key() == host.key()) {
        std::vector<std::string> of_type;
        for (const auto& a : s.addresses) {
          // Keeps an address when "is 4 bytes" agrees with "A was asked". A host with only
          // fe80::1234 gives an empty list for A, and that question gets no reply.
          if ((raw_address(a).size() == 4) == (q.type == kTypeA)) of_type.push_back(a);
        }
        add_addresses(w, host, of_type);
        any = !of_type.empty();
      }
      if (!any) continue;
      for (const auto& n : noise_) send(fd, n);
      send(fd, w.bytes());
      // Only a service with a nonzero second_port is announced again, and once per instance for
      // the responder's lifetime, however many PTR questions follow. The repeat goes out right
      // after the first answer: port 7001, then 7002.
      if (s.second_port != 0 && q.type == kTypePtr &&
          std::find(announced_twice_.begin(), announced_twice_.end(), s.instance) ==
              announced_twice_.end()) {
        announced_twice_.push_back(s.instance);
        MessageWriter again(true);
        again.record(Name::parse(s.type), kTypePtr, 4500, MessageWriter::ptr_data(instance));
        again.record(instance, kTypeSrv, 120, MessageWriter::srv_data(s.second_port, host), true);
        add_addresses(again, host, {s.second_address});
        send(fd, again.bytes());
      }
    }
  }
}

void TestResponder::run() {
  std::vector<uint8_t> buf(9000);
  for (;;) {
    // poll() skips negative descriptors, so a family that was not opened needs no special case.
    pollfd fds[3] = {{wake_, POLLIN, 0}, {sock4_, POLLIN, 0}, {sock6_, POLLIN, 0}};
    if (::poll(fds, 3, 1000) < 0) continue;
    // Checked before the sockets, so shutdown does not wait for queued packets to be answered.
    if (fds[0].revents & POLLIN) return;
    for (int i = 1; i < 3; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & POLLIN)) continue;
      ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      // Copies just the n bytes received, so the parser's end is the datagram's end and leftovers
      // of an earlier, longer packet stay out of reach.
      answer(fds[i].fd, std::vector<uint8_t>(buf.begin(), buf.begin() + n));
    }
  }
}

}  // namespace velquin::server_discovery::testing
