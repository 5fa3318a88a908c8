#include "internal/api/middleware/host_check.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <string>

#include "base/ascii.hpp"

namespace velquin::middleware {

namespace {

// A port after the host: 1 to 5 digits, at most 65535.
bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), v);
  return r.ec == std::errc() && r.ptr == p.data() + p.size() && v <= 65535;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;  // what follows the name: "" or ":port"
  bool loopback = false;
  if (!name.empty() && name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    rest = name.substr(close + 1);
    const std::string literal(name.substr(1, close - 1));
    in6_addr a{};
    if (::inet_pton(AF_INET6, literal.c_str(), &a) != 1) return false;
    loopback = IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  } else {
    if (const auto colon = name.find(':'); colon != std::string_view::npos) {
      rest = name.substr(colon);
      name = name.substr(0, colon);
    }
    const std::string lower = base::ascii::ToLower(name);
    // inet_pton takes only the four-part dotted decimal form, without leading zeros.
    in_addr a{};
    loopback = lower == "localhost" ||
               (::inet_pton(AF_INET, lower.c_str(), &a) == 1 &&
                (ntohl(a.s_addr) >> 24) == 127);
  }
  if (!loopback) return false;
  return rest.empty() || (rest.front() == ':' && validPort(rest.substr(1)));
}

web::HandlerFunc HostCheck() {
  return [](web::Context& c) {
    // DNS rebinding: a page whose own name resolves to loopback must get no
    // answer at all, a preflight included. An absolute-form target names a
    // host of its own, which must be loopback as well.
    if (!IsLoopbackHost(c.GetHeader("Host")) || !IsLoopbackHost(c.Host())) {
      c.AbortWithStatusJSON(403, {{"error", "Host not allowed"}});
      return;
    }
    c.Next();
  };
}

}  // namespace velquin::middleware
