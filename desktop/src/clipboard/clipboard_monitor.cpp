/*
 * Polls the clipboard as a chain of short tasks instead of a blocking loop. start_monitor spawns
 * the chain; each tick checks the flag and asks the main thread for the text, and after_read
 * stores it and schedules the next tick. The chain ends when a tick finds the flag cleared.
 */
#include "desktop/src/clipboard/clipboard_monitor.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "base/uuid.hpp"
#include "desktop/src/clipboard/clipboard_reader.hpp"
#include "desktop/src/store/queries.hpp"

namespace velquin::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_live_tasks{0};

// Kept alive only by the callbacks that capture it, so it is destroyed once none is pending. app
// is held by reference and must outlive the chain.
struct Loop : std::enable_shared_from_this<Loop> {
  framework::App& app;
  ClipboardMonitor monitor;
  Clock::time_point due;

  Loop(framework::App& a, ClipboardMonitor m) : app(a), monitor(std::move(m)) {
    ++g_live_tasks;
  }
  ~Loop() { --g_live_tasks; }

  // One pass: the flag, then the clipboard on the main thread; the answer
  // comes back as a new task.
  void tick() {
    {
      // polling is cleared under the same lock that start_monitor takes: a start just before keeps
      // this task going, and one just after spawns a new task.
      auto running = monitor.running->lock();
      if (!*running) {
        *monitor.polling = false;
        return;
      }
    }
    auto self = shared_from_this();
    app.run_on_main([self] {
      read_clipboard_text([self](std::optional<std::string> text) {
        self->app.runtime().spawn(
            [self, text = std::move(text)]() mutable { self->after_read(std::move(text)); });
      });
    });
  }

  void after_read(std::optional<std::string> text) {
    if (text) capture(*text);
    // Ticks that fell due during a long pass follow at once.
    due += kPollPeriod;
    // Counting from due, not from now, keeps the rhythm steady: a pass of 120 ms is followed by a
    // wait of 380 ms.
    auto wait = due - Clock::now();
    if (wait < Clock::duration::zero()) wait = Clock::duration::zero();
    auto self = shared_from_this();
    app.runtime().delay(wait, [self] { self->tick(); });
  }

  void capture(const std::string& text) {
    {
      auto last = monitor.last_text->lock();
      // Only the latest text is compared, so copying A, B, A stores three rows. The memory is
      // shared through the monitor and survives a stop and restart.
      if (text.empty() || (*last && **last == text)) return;
      *last = text;
    }
    auto item = captured_item(text, static_cast<std::int64_t>(std::time(nullptr)));
    base::Status st;
    {
      auto db = monitor.store->lock();
      st = store::insert_clipboard_item(db.conn(), item);
    }
    if (!st)
      std::fprintf(stderr, "Failed to store clipboard item: %s\n", st.error().text().c_str());
  }
};

}  // namespace

int live_polling_tasks() { return g_live_tasks.load(); }

records::ClipboardItem captured_item(const std::string& text, std::int64_t now) {
  records::ClipboardItem item;
  item.id = base::NewUUID();
  item.user_id = std::string(store::kLocalOwner);
  item.organization_id = std::string(store::kLocalOwner);
  item.content_type = "text/plain";
  item.content_text = text;
  item.title = store::clipboard_title(text);
  item.is_favorite = false;
  item.is_pinned = false;
  item.sync_status = "pending";
  item.created_at = now;
  item.updated_at = now;
  item.accessed_at = now;
  return item;
}

void clipboard_monitor_loop(framework::App& app, ClipboardMonitor monitor) {
  auto loop = std::make_shared<Loop>(app, std::move(monitor));
  // Must be set before tick, since after_read adds each period to it.
  loop->due = Clock::now();  // the first tick at once
  loop->tick();
}

void start_monitor(framework::App& app, const ClipboardMonitor& monitor) {
  bool spawn = false;
  {
    auto running = monitor.running->lock();
    *running = true;
    // After a stop and a quick start the old task may still be alive; it then simply carries on.
    if (!*monitor.polling) {
      *monitor.polling = true;
      spawn = true;
    }
  }
  if (spawn) {
    // Copies the handle, whose shared pointers keep the state alive for the task.
    app.runtime().spawn([&app, monitor] { clipboard_monitor_loop(app, monitor); });
  }
}

void stop_monitor(const ClipboardMonitor& monitor) {
  auto running = monitor.running->lock();
  *running = false;
}

bool monitor_running(const ClipboardMonitor& monitor) {
  auto running = monitor.running->lock();
  return *running;
}

}  // namespace velquin::clipboard
