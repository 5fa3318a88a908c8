/*
 * Turns a host and port into one numeric address to connect to, or refuses the target.
 * secureDialContext checks the port, takes a literal address directly or asks the given resolver,
 * and runs the caller's test over the resulting addresses before it returns the first.
 * isPrivateOrReservedIP and IPRange supply rules such a test can use; both reduce an IPv4-mapped
 * IPv6 address to plain IPv4 first, so one host cannot be judged differently by its spelling. The
 * caller must connect to the returned address, since resolving the name again could give one that
 * was not checked.
 */
#include "internal/http/guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace velquin::httpclient {

namespace {

// Blocks until the system resolver answers. Asking for stream sockets avoids one entry per socket
// type; remaining duplicates are dropped and the resolver's order is kept.
base::Result<std::vector<IPAddress>> lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return base::fail("lookup " + host + ": " +
                      (rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc)));
  }
  // Takes ownership only after the error check, because the list is valid only on success.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  std::vector<IPAddress> out;
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    auto ip = IPAddress::FromSockaddr(p->ai_addr);
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  return out;
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  IPAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

// The bytes stay in network order, so bytes[0] is the first octet, as the range checks expect.
std::optional<IPAddress> IPAddress::FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IPAddress ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

IPAddress IPAddress::Unmapped() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!v6 || std::memcmp(bytes.data(), kMapped, 12) != 0) return *this;
  IPAddress v4;
  std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
  return v4;
}

bool isPrivateOrReservedIP(const IPAddress& addr) {
  const IPAddress ip = addr.Unmapped();
  const auto& b = ip.bytes;
  if (!ip.v6) {
    return b[0] == 127 ||                                         // loopback
           b[0] == 10 ||                                          // private
           (b[0] == 172 && (b[1] & 0xf0) == 16) ||                // private
           (b[0] == 192 && b[1] == 168) ||                        // private
           (b[0] == 169 && b[1] == 254) ||                        // link-local
           (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) ||  // unspecified
           (b[0] & 0xf0) == 224;  // multicast, link-local multicast included
  }
  const bool zero_head = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  return (zero_head && (b[15] == 1 || b[15] == 0)) ||  // loopback, unspecified
         (b[0] & 0xfe) == 0xfc ||                      // unique local
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||    // link-local
         b[0] == 0xff;                                 // multicast
}

std::optional<IPRange> IPRange::Parse(std::string_view text) {
  const auto slash = text.find('/');
  auto base = IPAddress::Parse(text.substr(0, slash));
  if (!base) return std::nullopt;
  IPRange r{base->Unmapped(), 0};
  const int width = r.base.v6 ? 128 : 32;
  r.prefix = width;
  if (slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), r.prefix);
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || r.prefix < 0 ||
        r.prefix > width) {
      return std::nullopt;
    }
  }
  return r;
}

bool IPRange::Contains(const IPAddress& addr) const {
  const IPAddress ip = addr.Unmapped();
  if (ip.v6 != base.v6) return false;
  const int full = prefix / 8, rest = prefix % 8;
  if (std::memcmp(ip.bytes.data(), base.bytes.data(), static_cast<size_t>(full)) != 0) return false;
  // Also keeps a full-width prefix from reading past the address: /128 would index byte 16.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[static_cast<size_t>(full)] & mask) ==
         (base.bytes[static_cast<size_t>(full)] & mask);
}

Resolver SystemResolver() {
  return [](const std::string& host,
            std::chrono::milliseconds budget) -> base::Result<std::vector<IPAddress>> {
    // getaddrinfo cannot be cancelled; a lookup that outlives the budget
    // finishes on its own thread and its answer is dropped.
    auto done = std::make_shared<std::promise<base::Result<std::vector<IPAddress>>>>();
    auto answer = done->get_future();
    // The thread holds its own copies of the promise and the host name, so both survive if the
    // caller has given up waiting.
    std::thread([done, host] { done->set_value(lookup(host)); }).detach();
    if (answer.wait_for(budget) != std::future_status::ready) {
      return base::fail("lookup " + host + ": i/o timeout", base::ErrorKind::kTimeout);
    }
    return answer.get();
  };
}

base::Result<DialTarget> secureDialContext(const std::string& host, std::string_view port,
                                           const Resolver& resolve,
                                           const std::function<bool(const IPAddress&)>& is_blocked,
                                           std::chrono::milliseconds budget) {
  DialTarget target;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty()) return base::fail("invalid target address: missing host in address");
  // Unread characters, as in "80x", overflow, zero and values above 65535 all count as an invalid
  // port.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return base::fail("invalid target address: invalid port \"" + std::string(port) + "\"");
  }
  target.port = static_cast<uint16_t>(value);

  std::vector<IPAddress> addrs;
  if (auto literal = IPAddress::Parse(host)) {
    addrs.push_back(*literal);
  } else {
    auto found = resolve(host, budget);
    if (!found) return base::fail_wrap("failed to resolve target host", found.error());
    addrs = std::move(*found);
  }
  if (addrs.empty()) return base::fail("target host did not resolve");
  // One blocked address refuses the whole host, even if the first address would have passed.
  for (const auto& a : addrs) {
    if (is_blocked(a)) return base::fail("private or reserved network targets are blocked");
  }
  target.address = addrs.front();
  return target;
}

}  // namespace velquin::httpclient
