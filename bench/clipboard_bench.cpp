// The clipboard monitor's idle cost: CPU time of the shell's process (a
// window with its page, the command table and the local store) over a
// stretch with the monitor running and the clipboard unchanged, beside the
// same stretch with the monitor off, in the same run. Rounds alternate off
// and on so drift in the machine's load falls on both.
//
//   clipboard_bench   (needs a display and xclip; BENCH_CLIPBOARD_SECS per
//                      stretch, default 60, split over two rounds)
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "desktop/framework/app.hpp"
#include "desktop/framework/testing/page_harness.hpp"
#include "desktop/src/clipboard/clipboard_monitor.hpp"
#include "desktop/src/commands/invoke_handler.hpp"
#include "desktop/src/store/migrations.hpp"
#include "desktop/src/store/queries.hpp"

namespace fw = velquin::framework;
namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs the main loop for `ms` without spinning.
void run_loop_for(unsigned ms) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      ms,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

int64_t rows(velquin::store::LocalStore& db) {
  auto held = db.lock();
  auto items = velquin::store::list_clipboard_items(held.conn(), -1, 0);
  return items ? int64_t(items->size()) : -1;
}

}  // namespace

int main() {
  const char* secs_env = std::getenv("BENCH_CLIPBOARD_SECS");
  double secs = secs_env ? std::atof(secs_env) : 60.0;
  if (secs <= 0) secs = 60.0;
  const unsigned half_ms = unsigned(secs * 1000 / 2);

  auto dir = std::filesystem::temp_directory_path() / "velquin-clipboard-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto conn = velquin::store::Connection::open((dir / "shell.db").string());
  if (!conn || !velquin::store::run_migrations(**conn)) {
    std::fprintf(stderr, "clipboard_bench: cannot open the store\n");
    return 2;
  }
  auto db = std::make_shared<velquin::store::LocalStore>(std::move(*conn));
  auto monitor = std::make_shared<velquin::clipboard::ClipboardMonitor>(db);

  // The unchanged clipboard, owned by xclip in the background.
  {
    std::ofstream(dir / "clip.txt") << "an unchanged clipboard text";
    std::string cmd = "xclip -selection clipboard -i " + (dir / "clip.txt").string() +
                      " </dev/null >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "clipboard_bench: xclip failed\n");
      return 2;
    }
  }

  fw::Builder builder;
  builder.manage(db).manage(monitor).invoke_handler(velquin::commands::invoke_handler);
  auto built = builder.build(velquin::testing::page_context("com.velquin.bench"));
  if (!built) {
    std::fprintf(stderr, "clipboard_bench: %s\n", built.error().text().c_str());
    return 2;
  }
  fw::App& app = **built;
  struct Result {
    double off = 0, on = 0;
    int64_t rows = -1;
  } result;
  struct Job {
    fw::App* app;
    velquin::clipboard::ClipboardMonitor* monitor;
    velquin::store::LocalStore* db;
    unsigned half_ms;
    Result* result;
  } job{&app, monitor.get(), db.get(), half_ms, &result};
  g_timeout_add(
      3000,  // the page and its web process settle first
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        // A first start takes the clipboard's text; after that it is unchanged.
        velquin::clipboard::start_monitor(*j->app, *j->monitor);
        run_loop_for(1500);
        velquin::clipboard::stop_monitor(*j->monitor);
        run_loop_for(1500);
        for (int round = 0; round < 2; ++round) {
          double t0 = cpu_seconds();
          run_loop_for(j->half_ms);
          j->result->off += cpu_seconds() - t0;
          velquin::clipboard::start_monitor(*j->app, *j->monitor);
          double t1 = cpu_seconds();
          run_loop_for(j->half_ms);
          j->result->on += cpu_seconds() - t1;
          velquin::clipboard::stop_monitor(*j->monitor);
          run_loop_for(1000);
        }
        j->result->rows = rows(*j->db);
        j->app->exit(0);
        return G_SOURCE_REMOVE;
      },
      &job);
  auto rc = app.run();
  std::filesystem::remove_all(dir);
  if (!rc) {
    std::fprintf(stderr, "clipboard_bench: %s\n", rc.error().text().c_str());
    return 2;
  }
  double wall = 2 * half_ms / 1000.0;
  double on_pct = 100.0 * result.on / wall;
  double off_pct = 100.0 * result.off / wall;
  double added = on_pct - off_pct;
  std::printf("%-36s %13s %13s %8s %15s  %s\n", "benchmark", "ours", "baseline", "added", "target",
              "result");
  char ours[32], base[32], add[32];
  std::snprintf(ours, sizeof ours, "%.3f%%", on_pct);
  std::snprintf(base, sizeof base, "%.3f%%", off_pct);
  std::snprintf(add, sizeof add, "%+.3f", added);
  std::printf("%-36s %13s %13s %8s %15s  %s\n", "clipboard monitor idle CPU (vs off)", ours, base,
              add, "<= +1% core", added <= 1.0 && result.rows == 1 ? "PASS" : "MISS");
  std::printf(
      "  note: %.0f s monitored, %.0f s not, in two alternating rounds; shell process CPU "
      "(%.3f s vs %.3f s); rows stored: %lld (1 expected)\n",
      wall, wall, result.on, result.off, static_cast<long long>(result.rows));
  return 0;
}
