/*
 * Routes a page call by name through a constant table to a body, and runs that body at once or as
 * a task. Bodies answer through the call they are given, so the handler's return value tells
 * whether the name was known, not whether the command succeeded. Tasks and delayed looks carry
 * their own copy of the call but refer to the app, which must therefore outlive them.
 */
#include "desktop/src/commands/invoke_handler.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "desktop/src/commands/discovery_command.hpp"
#include "desktop/src/commands/logs_memory_files.hpp"
#include "desktop/src/commands/clipboard_commands.hpp"
#include "desktop/src/commands/preference_commands.hpp"
#include "desktop/src/commands/sync_commands.hpp"
#include "desktop/src/secure_items/secure_items.hpp"
#include "desktop/src/sidecar/sidecar_output.hpp"
#include "desktop/src/sidecar/sidecar_state.hpp"

namespace velquin::commands {
namespace {

namespace fw = framework;
using fw::CommandCall;
using fw::Json;

// Answers the call with a body's result: a JSON value or its error text.
template <class T>
void answer(const CommandCall& call, const base::Result<T>& result) {
  if (result) {
    call.reply.resolve(Json(*result));
  } else {
    call.reply.reject(result.error().text());
  }
}
// A status carries no value, so success is answered as null.
void answer_status(const CommandCall& call, const base::Status& status) {
  if (status) {
    call.reply.resolve(nullptr);
  } else {
    call.reply.reject(status.error().text());
  }
}

// ---- on the main thread ----------------------------------------------------

void get_secure_item(fw::App&, const CommandCall& call) {
  auto key = fw::arg<std::string>(call, "key");
  if (!key) return call.reply.reject(key.error());
  auto value = secure_items::get_secure_item(*key);
  if (!value) return call.reply.reject(value.error().text());
  // Two layers are unwrapped: the outer result was checked above, and the inner optional is empty
  // when the key has no item. The page gets null for that, and can tell it from a failed lookup,
  // which is rejected.
  call.reply.resolve(*value ? Json(**value) : Json(nullptr));
}

void store_secure_item(fw::App&, const CommandCall& call) {
  auto key = fw::arg<std::string>(call, "key");
  if (!key) return call.reply.reject(key.error());
  auto value = fw::arg<std::string>(call, "value");
  if (!value) return call.reply.reject(value.error());
  answer_status(call, secure_items::store_secure_item(*key, *value));
}

void delete_secure_item(fw::App&, const CommandCall& call) {
  auto key = fw::arg<std::string>(call, "key");
  if (!key) return call.reply.reject(key.error());
  answer_status(call, secure_items::delete_secure_item(*key));
}

// ---- as tasks ----------------------------------------------------------------

// The port wait looks at once and then every 100 ms for 5 s; between looks it
// holds no worker, so many waiting pages cannot starve the run time.
void get_server_port(fw::App& app, const CommandCall& call) {
  auto state = app.state<sidecar::SharedSidecarState>(call, "state");
  if (!state) return call.reply.reject(state.error());
  // Bound before `*state` is moved into the delay callback below; `keep` then holds on to the
  // state for as long as that callback exists.
  auto& held = **state;
  // The deadline is one fixed point on the steady clock, so repeated looks cannot extend it and a
  // change of the wall clock cannot shift it.
  sidecar::wait_for_sidecar_port(
      held, std::chrono::steady_clock::now() + sidecar::kPortWaitLimit,
      [] { return std::chrono::steady_clock::now(); },
      [&app, call, keep = std::move(*state)](std::chrono::steady_clock::duration d,
                                             std::function<void()> look) {
        // A delayed look runs after the command body has returned, outside the guard that covered
        // the first look, so it needs a guard of its own.
        app.runtime().delay(d, [call, look = std::move(look)] { fw::guard_command(call, look); });
      },
      [call](base::Result<uint16_t> port) { answer(call, port); });
}

void check_backend_health(fw::App& app, const CommandCall& call) {
  auto state = app.state<sidecar::SharedSidecarState>(call, "state");
  if (!state) return call.reply.reject(state.error());
  // Unlike the port wait, this runs to its end inside the task and occupies its worker until the
  // result is in.
  answer(call, sidecar::check_backend_health(**state));
}

// Decides where a body may spend its time: a kMain body holds up the main loop until it returns,
// so anything that waits or does longer file or database work belongs under kTask.
enum class Runs { kMain, kTask };
// A row holds a plain function pointer, which lets the table be constexpr; a new command needs a
// body with exactly this signature.
struct Command {
  std::string_view name;
  Runs runs;
  void (*body)(fw::App&, const CommandCall&);
};

// The commands the shell answers today; the others of its table join as
// their bodies are built, and until then the page gets "Command NAME not found".
constexpr Command kCommands[] = {
    {"get_server_port", Runs::kTask, get_server_port},
    {"check_backend_health", Runs::kTask, check_backend_health},
    {"get_secure_item", Runs::kMain, get_secure_item},
    {"store_secure_item", Runs::kMain, store_secure_item},
    {"delete_secure_item", Runs::kMain, delete_secure_item},
    {"get_app_logs", Runs::kTask, commands::get_app_logs},
    {"get_memory_usage", Runs::kTask, commands::get_memory_usage},
    {"write_text_file", Runs::kTask, commands::write_text_file},
    {"scan_servers", Runs::kTask, commands::scan_servers},
    {"start_clipboard_monitor", Runs::kTask, start_clipboard_monitor},
    {"stop_clipboard_monitor", Runs::kTask, stop_clipboard_monitor},
    {"get_clipboard_monitor_status", Runs::kTask, get_clipboard_monitor_status},
    {"get_clipboard_history", Runs::kTask, get_clipboard_history},
    {"delete_clipboard_item", Runs::kTask, delete_clipboard_item},
    {"get_user_preferences", Runs::kTask, get_user_preferences},
    {"save_user_preferences", Runs::kTask, save_user_preferences},
    {"set_active_workspace", Runs::kTask, set_active_workspace},
    {"set_sync_token", Runs::kTask, set_sync_token},
    {"set_sync_interval", Runs::kTask, set_sync_interval},
    {"force_sync", Runs::kTask, force_sync},
    {"get_sync_status", Runs::kTask, get_sync_status},
};

}  // namespace

bool invoke_handler(fw::App& app, const CommandCall& call) {
  for (const auto& command : kCommands) {
    if (call.name != command.name) continue;
    if (command.runs == Runs::kMain) {
      command.body(app, call);  // the framework guards the main-thread dispatch
    } else {
      // The task may start after this function has returned, so the call and the body pointer are
      // copied into it.
      app.run_task(
          [&app, call, body = command.body] { fw::guard_command(call, [&] { body(app, call); }); });
    }
    // True means the call was taken: a task may still be waiting to run and will answer later.
    return true;
  }
  // No reply has been made at this point; false hands that duty back to the framework.
  return false;
}

}  // namespace velquin::commands
