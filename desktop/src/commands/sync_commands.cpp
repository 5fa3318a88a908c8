/*
 * Runs the shell's sync commands against the one shared service and turns its status into JSON
 * text. Each command fetches the service, decodes the arguments it has, and rejects the call at
 * the first of these that fails. The token and the interval are set in place under the state lock
 * and answered straight away. A workspace switch and a forced cycle are handed to asynchronous
 * functions along with a callback, and that callback settles the call once the outcome is known.
 */
#include "desktop/src/commands/sync_commands.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "desktop/src/records/fields.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/store/queries.hpp"
#include "desktop/src/store/stdout_line.hpp"

namespace velquin::commands {

namespace fw = framework;
using fw::CommandCall;
using fw::Json;

// Status and message go through the JSON string writer because they may hold characters that need
// escaping; the numbers are appended as they are. Without a sync time or a message, and with a
// pending count of 2, the text ends in "lastSyncedAt":null,"pendingCount":2,"message":null}.
std::string serialize_sync_status(const SyncStatus& s) {
  std::string out = "{\"status\":";
  records::write_json_string(s.status, out);
  out += ",\"lastSyncedAt\":" + (s.last_synced_at ? std::to_string(*s.last_synced_at) : "null");
  out += ",\"pendingCount\":" + std::to_string(s.pending_count);
  out += ",\"message\":";
  if (s.message) {
    records::write_json_string(*s.message, out);
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

void set_active_workspace(fw::App& app, const CommandCall& call) {
  auto service = app.state<sync::SyncService>(call, "service");
  if (!service) return call.reply.reject(service.error());
  auto path = fw::arg<std::optional<std::string>>(call, "sqlitePath");
  if (!path) return call.reply.reject(path.error());
  auto api_url = fw::arg<std::optional<std::string>>(call, "apiUrl");
  if (!api_url) return call.reply.reject(api_url.error());
  auto enabled = fw::arg<bool>(call, "enabled");
  if (!enabled) return call.reply.reject(enabled.error());

  // Answered once the switch has taken effect; waiting for a running cycle
  // holds no worker.
  auto answer = [call](const base::Status& st) {
    // The callback owns a copy of the call, as it may run after the command function has returned.
    fw::guard_command(call, [&] {
      if (!st) return call.reply.reject(st.error().text());
      call.reply.resolve(nullptr);
    });
  };
  sync::set_workspace_async(app.runtime(), **service, std::move(*path), std::move(*api_url),
                            *enabled, std::move(answer));
}

void set_sync_token(fw::App& app, const CommandCall& call) {
  auto service = app.state<sync::SyncService>(call, "service");
  if (!service) return call.reply.reject(service.error());
  auto token = fw::arg<std::string>(call, "token");
  if (!token) return call.reply.reject(token.error());
  // Checked before the lock is taken, so a refused token leaves the client's present one in place.
  if (!sync::is_valid_token(*token)) {
    return call.reply.reject("Invalid sync token: it may not contain CR, LF or NUL");
  }
  {
    auto st = (*service)->state->lock();
    st->client.set_token(std::move(*token));
  }
  call.reply.resolve(nullptr);
}

void set_sync_interval(fw::App& app, const CommandCall& call) {
  auto service = app.state<sync::SyncService>(call, "service");
  if (!service) return call.reply.reject(service.error());
  auto secs = fw::arg<std::uint64_t>(call, "secs");
  if (!secs) return call.reply.reject(secs.error());
  {
    // The block ends the lock before the wake and the reply, so neither happens while the state is
    // held.
    auto st = (*service)->state->lock();
    // A period below the minimum is raised to it, not refused, and the caller still gets a
    // success.
    st->config.sync_interval_secs = std::max(*secs, sync::kMinSyncIntervalSecs);
  }
  (*service)->wake->wake();
  call.reply.resolve(nullptr);
}

void force_sync(fw::App& app, const CommandCall& call) {
  auto service = app.state<sync::SyncService>(call, "service");
  if (!service) return call.reply.reject(service.error());
  // A failed decision is answered here at once, without queueing behind a cycle.
  auto decision = sync::decide_cycle(**service);
  if (!decision) return call.reply.reject("Sync failed: " + decision.error().text());
  // Behind a running cycle this call waits as a queued continuation, not on a
  // worker; the decision is checked again once the cycle is its turn.
  auto answer = [call](const base::Status& st) {
    fw::guard_command(call, [&] {
      if (!st) return call.reply.reject("Sync failed: " + st.error().text());
      call.reply.resolve("Sync triggered successfully");
    });
  };
  sync::run_sync_cycle_async(app.runtime(), **service, std::move(*decision), std::move(answer));
}

void get_sync_status(fw::App& app, const CommandCall& call) {
  auto service = app.state<sync::SyncService>(call, "service");
  if (!service) return call.reply.reject(service.error());
  const SyncStatus status = sync::read_sync_status(**service);
  // The text is already complete JSON, hence resolve_raw.
  call.reply.resolve_raw(serialize_sync_status(status));
}

}  // namespace velquin::commands
