// The clipboard monitor's polling task: while the shared running flag is set
// it reads the system clipboard every 500 ms and stores each new text as a
// row of the local store's `clipboard_items`.
//
// Owner: the shell (desktop/src/clipboard). Started by the command
// `start_clipboard_monitor`; one polling task at a time per monitor.
//
// Thread safety: the pass runs on the run time's workers; the clipboard is
// read on the GTK main thread through `App::run_on_main`, and the task waits
// for that answer, and between ticks, without holding a worker or any lock.
// A pass takes the flag, the last text and the store one after another,
// never two at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/framework/app.hpp"
#include "desktop/framework/runtime.hpp"
#include "desktop/src/records/records.hpp"
#include "desktop/src/store/local_store.hpp"

namespace velquin::clipboard {

inline constexpr std::chrono::milliseconds kPollPeriod{500};

// The clipboard monitor's shared handle: copies see the same flag and text.
// `polling` says a polling task is alive; it is read and written only while
// `running` is locked, so one task runs at a time.
struct ClipboardMonitor {
  std::shared_ptr<store::LocalStore> store;
  std::shared_ptr<framework::AsyncMutex<bool>> running;
  std::shared_ptr<framework::AsyncMutex<std::optional<std::string>>> last_text;
  std::shared_ptr<bool> polling = std::make_shared<bool>(false);

  explicit ClipboardMonitor(std::shared_ptr<store::LocalStore> s)
      : store(std::move(s)),
        running(std::make_shared<framework::AsyncMutex<bool>>(false)),
        last_text(std::make_shared<framework::AsyncMutex<std::optional<std::string>>>()) {}
};

// The row stored for a captured text at `now` (Unix seconds).
records::ClipboardItem captured_item(const std::string& text, std::int64_t now);

// Sets the flag and starts the polling task unless one is alive; a start
// while it runs keeps that one task.
void start_monitor(framework::App& app, const ClipboardMonitor& monitor);
// Clears the flag; the task ends at its next tick.
void stop_monitor(const ClipboardMonitor& monitor);
bool monitor_running(const ClipboardMonitor& monitor);

// Polling tasks alive in this process, for tests and diagnostics.
int live_polling_tasks();

// The polling task itself; started by `start_monitor` with `polling` set.
void clipboard_monitor_loop(framework::App& app, ClipboardMonitor monitor);

}  // namespace velquin::clipboard
