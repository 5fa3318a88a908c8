/*
 * Gathers servers from resolve events until a deadline, keyed by full instance name, and only then
 * shortens the names. A failure to create the browser or start browsing is returned as the scan's
 * error.
 */
#include "desktop/src/server_discovery/scan.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace velquin::server_discovery {

base::Result<std::vector<records::DiscoveredServer>> scan_servers(uint64_t duration_secs,
                                                                  const BrowserOptions& options) {
  std::vector<records::DiscoveredServer> found;
  // Nothing to wait for: no sockets, no queries.
  if (duration_secs == 0) return found;

  auto browser = Browser::create(options);
  if (!browser) return base::fail(browser.error());
  if (auto started = (*browser)->browse(kServiceType); !started) {
    return base::fail(started.error());
  }

  // The cap is applied before the conversion, so 3600 becomes 60 and a huge count cannot overflow
  // the clock arithmetic.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(std::min(duration_secs, kMaxScanSecs));
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = (*browser)->wait(std::chrono::milliseconds(100));
    if (!event || event->kind != BrowserEvent::Kind::kServiceResolved) continue;
    const auto& s = event->service;
    // The first resolution of an instance wins.
    bool known = std::any_of(found.begin(), found.end(),
                             [&](const auto& f) { return f.name == s.fullname; });
    // An instance without addresses is not remembered, so a later event that carries one can still
    // add it.
    if (known || s.addresses.empty()) continue;
    found.push_back({s.fullname, s.addresses.front(), s.port, s.hostname});
  }

  // Cutting waits until here because the duplicate check compares full names.
  // "Lab._velquin._tcp.local." becomes "Lab"; "Odd.example.local." has no match and stays whole.
  for (auto& f : found) {
    auto cut = f.name.find("._velquin");
    if (cut != std::string::npos) f.name.resize(cut);
  }
  return found;
}

}  // namespace velquin::server_discovery
