#include "internal/config/executor.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "internal/config/config.hpp"

namespace velquin::config {

using base::log::Printf;

namespace {

// The ranges a team server's executor may reach; none unless listed.
std::function<bool(const httpclient::IPAddress&)> serverRule() {
  std::vector<httpclient::IPRange> allowed;
  const std::string list = getEnv(kAllowPrivateRequestRanges, "");
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    const auto piece = base::TrimSpace(std::string_view(list).substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    if (auto range = httpclient::IPRange::Parse(piece)) {
      allowed.push_back(*range);
    } else {
      Printf("⚠️  {}: ignoring \"{}\", not an address or CIDR range",
             kAllowPrivateRequestRanges, piece);
    }
  }
  if (allowed.empty()) return {};
  Printf("✓ Private request targets allowed in: {}", list);
  return [allowed = std::move(allowed)](const httpclient::IPAddress& ip) {
    if (!httpclient::isPrivateOrReservedIP(ip)) return false;
    return std::none_of(allowed.begin(), allowed.end(),
                        [&](const httpclient::IPRange& r) { return r.Contains(ip); });
  };
}

}  // namespace

httpclient::ClientOptions LoadExecutorOptions(bool serverMode) {
  httpclient::ClientOptions o;
  const std::string allowAll = getEnv("ALLOW_PRIVATE_REQUEST_TARGETS", "");
  if (serverMode) {
    // A team server's users must not reach into its own network, whatever
    // the desktop's switch says.
    o.block_private_targets = true;
    if (!allowAll.empty()) {
      Printf(
          "⚠️  ALLOW_PRIVATE_REQUEST_TARGETS does not open a team server's executor; list the "
          "ranges it may reach in {}",
          kAllowPrivateRequestRanges);
    }
    o.is_blocked = serverRule();
  } else {
    o.block_private_targets =
        getEnv("DEPLOYMENT_MODE", "") == kModeServer && !base::ascii::EqualFold(allowAll, "true");
  }
  if (const int64_t limit = getEnvAsInt("MAX_RESPONSE_BODY_BYTES", 0); limit > 0)
    o.max_response_body_bytes = limit;
  return o;
}

}  // namespace velquin::config
