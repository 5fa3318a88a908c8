/*
 * Runs one blocking scan per call and passes its serialized result on as raw JSON; a missing or
 * wrongly typed duration is rejected before any browsing starts.
 */
#include "desktop/src/commands/discovery_command.hpp"

#include "desktop/src/records/records.hpp"
#include "desktop/src/server_discovery/scan.hpp"

namespace velquin::commands {

void scan_servers(framework::App& app, const framework::CommandCall& call) {
  auto duration = framework::arg<uint64_t>(call, "durationSecs");
  if (!duration) return call.reply.reject(duration.error());
  server_discovery::BrowserOptions options;
  // Having no registered options is normal here, so the defaults stay in force.
  if (auto configured = app.try_state<server_discovery::BrowserOptions>()) options = *configured;
  auto found = server_discovery::scan_servers(*duration, options);
  if (!found) return call.reply.reject(found.error().text());
  call.reply.resolve_raw(records::serialize_discovered_servers(*found));
}

}  // namespace velquin::commands
