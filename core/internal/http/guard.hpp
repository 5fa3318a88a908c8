// The private-target guard of the executor: looks a target host up once,
// refuses it when any address is private or reserved, and names the one
// checked address the connection is pinned to. Whether it is on is the
// client's option (client.hpp). Owned by
// the httpclient package. Pure functions and value types; thread-safe (the
// system resolver may run lookups on helper threads).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct sockaddr;

namespace velquin::httpclient {

struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address uses the first four

  static std::optional<IPAddress> Parse(std::string_view text);
  static std::optional<IPAddress> FromSockaddr(const sockaddr* sa);
  std::string String() const;
  // An IPv4-mapped IPv6 address as the IPv4 address it stands for.
  IPAddress Unmapped() const;
  friend bool operator==(const IPAddress& a, const IPAddress& b) {
    const IPAddress x = a.Unmapped(), y = b.Unmapped();
    return x.v6 == y.v6 && x.bytes == y.bytes;
  }
};

// Every address of a host. `budget` bounds the wait.
using Resolver = std::function<base::Result<std::vector<IPAddress>>(
    const std::string& host, std::chrono::milliseconds budget)>;

// getaddrinfo on a helper thread; a lookup past the budget fails.
Resolver SystemResolver();

// Loopback, private, link-local, unspecified and multicast addresses.
bool isPrivateOrReservedIP(const IPAddress& ip);

// An address range in CIDR form ("10.20.0.0/16", "fd00::/8"); a bare
// address is a range of one.
struct IPRange {
  IPAddress base;
  int prefix = 0;

  static std::optional<IPRange> Parse(std::string_view text);
  bool Contains(const IPAddress& ip) const;
};

struct DialTarget {
  IPAddress address;
  uint16_t port = 0;
};

// The guard's connection decision for one hop: one lookup (an address
// literal needs none), refused when ANY address is blocked, else the first
// address. The caller connects to exactly that address.
base::Result<DialTarget> secureDialContext(const std::string& host, std::string_view port,
                                           const Resolver& resolve,
                                           const std::function<bool(const IPAddress&)>& is_blocked,
                                           std::chrono::milliseconds budget);

}  // namespace velquin::httpclient
