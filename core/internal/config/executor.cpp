/*
 * Builds the HTTP client options for the request executor from the environment. For a team server
 * the guard against private targets is on regardless, and the listed ranges become a rule that
 * lets only them through. Otherwise the guard follows the deployment mode and the allow switch,
 * and no rule is set.
 */
#include "internal/config/executor.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "internal/config/address_ranges.hpp"
#include "internal/config/config.hpp"

namespace velquin::config {

using base::log::Printf;

namespace {

// The ranges a team server's executor may reach; none unless listed.
std::function<bool(const httpclient::IPAddress&)> serverRule() {
  const std::string list = getEnv(kAllowPrivateRequestRanges, "");
  AddressRanges parsed = ParseAddressRanges(list);
  for (const auto& piece : parsed.unparsed) {
    Printf("⚠️  {}: ignoring \"{}\", not an address or CIDR range", kAllowPrivateRequestRanges,
           piece);
  }
  // An empty function means no rule, also when every piece was unreadable.
  if (parsed.empty()) return {};
  Printf("✓ Private request targets allowed in: {}", list);
  // The ranges are moved into the closure, so the rule stays usable after this function returns.
  return [allowed = std::move(parsed.ranges)](const httpclient::IPAddress& ip) {
    // Public addresses pass whatever the list holds; it only decides about private and reserved
    // ones.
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
  // Unset, unreadable, zero and negative values all leave the limit the options start with.
  if (const int64_t limit = getEnvAsInt("MAX_RESPONSE_BODY_BYTES", 0); limit > 0)
    o.max_response_body_bytes = limit;
  return o;
}

}  // namespace velquin::config
