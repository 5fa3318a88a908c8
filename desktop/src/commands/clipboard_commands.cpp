/*
 * Connects page calls to the clipboard monitor and the local store, and turns each outcome into a
 * reply. A handler first fetches its arguments and managed state and rejects at the first that
 * fails, so a bad call switches, reads or deletes nothing. The history handlers hold the store's
 * lock just for their query and reply after releasing it.
 */
#include "desktop/src/commands/clipboard_commands.hpp"

#include <cstdint>
#include <string>

#include "desktop/src/clipboard/clipboard_monitor.hpp"
#include "desktop/src/records/records.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/store/queries.hpp"

namespace velquin::commands {

namespace fw = framework;
using fw::CommandCall;
using fw::Json;

void start_clipboard_monitor(fw::App& app, const CommandCall& call) {
  auto monitor = app.state<clipboard::ClipboardMonitor>(call, "monitor");
  if (!monitor) return call.reply.reject(monitor.error());
  clipboard::start_monitor(app, **monitor);
  call.reply.resolve("Clipboard monitoring started");
}

void stop_clipboard_monitor(fw::App& app, const CommandCall& call) {
  auto monitor = app.state<clipboard::ClipboardMonitor>(call, "monitor");
  if (!monitor) return call.reply.reject(monitor.error());
  clipboard::stop_monitor(**monitor);
  call.reply.resolve("Clipboard monitoring stopped");
}

void get_clipboard_monitor_status(fw::App& app, const CommandCall& call) {
  auto monitor = app.state<clipboard::ClipboardMonitor>(call, "monitor");
  if (!monitor) return call.reply.reject(monitor.error());
  call.reply.resolve(clipboard::monitor_running(**monitor));
}

// Both numbers go to the query unchecked, negatives included: the tests expect limit -1 to give
// all rows and offset -3 to act as 0.
void get_clipboard_history(fw::App& app, const CommandCall& call) {
  auto limit = fw::arg<std::int32_t>(call, "limit");
  if (!limit) return call.reply.reject(limit.error());
  auto offset = fw::arg<std::int32_t>(call, "offset");
  if (!offset) return call.reply.reject(offset.error());
  auto db = app.state<store::LocalStore>(call, "db");
  if (!db) return call.reply.reject(db.error());
  base::Result<std::vector<records::ClipboardItem>> items;
  {
    // The inner scope ends the lock before the rows are serialized, so a long page does not keep
    // the store from other users.
    auto held = (*db)->lock();
    items = store::list_clipboard_items(held.conn(), *limit, *offset);
  }
  if (!items) return call.reply.reject(items.error().text());
  std::string out;
  records::serialize_clipboard_items(*items, out);
  call.reply.resolve_raw(std::move(out));
}

void delete_clipboard_item(fw::App& app, const CommandCall& call) {
  auto id = fw::arg<std::string>(call, "id");
  if (!id) return call.reply.reject(id.error());
  auto db = app.state<store::LocalStore>(call, "db");
  if (!db) return call.reply.reject(db.error());
  base::Status st;
  {
    auto held = (*db)->lock();
    // An id without a row counts as success, so repeating a delete answers null again.
    st = store::delete_clipboard_item_row(held.conn(), *id);
  }
  if (!st) return call.reply.reject(st.error().text());
  call.reply.resolve(nullptr);
}

}  // namespace velquin::commands
