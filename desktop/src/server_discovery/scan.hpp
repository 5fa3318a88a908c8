// The LAN server scan behind the `scan_servers` command: one browser of its
// own for "_velquin._tcp.local." for the asked number of seconds, the
// instances in the order they first resolved, one address each.
//
// Thread safety: each call makes and releases its own browser; calls may run
// at the same time on different threads. A call blocks its thread for the
// scan's length (plus at most one 100 ms wait).
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "desktop/src/records/records.hpp"
#include "desktop/src/server_discovery/browser.hpp"

namespace velquin::server_discovery {

inline constexpr const char* kServiceType = "_velquin._tcp.local.";
// Longer scans are cut to this length: a page cannot hold a worker for long.
inline constexpr uint64_t kMaxScanSecs = 60;

base::Result<std::vector<records::DiscoveredServer>> scan_servers(
    uint64_t duration_secs, const BrowserOptions& options = {});

}  // namespace velquin::server_discovery
