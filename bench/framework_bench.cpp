// The framework beside a bare GTK + WebKit window, each measured in the same
// run: start (exec to the page's load event), the page's command round trip,
// and the idle resident memory of the process with its web processes.
//
//   framework_bench            runs the series and prints the rows (needs a display)
//   framework_bench demo VELQUIN   the application window with a real sidecar, until killed
//
// BENCH_ROUNDTRIP_DUMP=FILE makes app-invoke append each round trip (us) to
// FILE and the window's draws (start after the first timed call, length, us)
// to FILE.draws, to see what slow calls wait on.
//
// The other modes are the children the series starts: app, app-invoke,
// bare FILE, bare-echo FILE, sidecar, shell. Each prints "LOADED" once its page has loaded;
// the round-trip modes then print "ROUNDTRIP median_us p99_us".
//
// When the sidecar `velquin` sits beside this program, a second table sets the
// whole desktop (the shell's own builder and set-up, as `desktop` runs them,
// with its sidecar) beside the bare window plus the sidecar started alone:
// start until the start page shows the sidecar healthy, and idle memory of
// all processes together.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/framework/app.hpp"
#include "desktop/framework/assets.hpp"
#include "desktop/framework/context.hpp"
#include "desktop/src/app/app_context.hpp"
#include "desktop/src/shell/shell.hpp"

namespace fw = velquin::framework;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 1000;
// Idle memory: read this long after the page is up, the median of this many runs.
constexpr auto kIdleSettle = std::chrono::seconds(5);
constexpr int kIdleRuns = 7;
constexpr int kRoundTripRuns = 3;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::pair<double, double> median_p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.99)};
}

// ---- children -------------------------------------------------------------------

void on_loaded(WebKitWebView* view, std::function<void(WebKitWebView*)> then) {
  auto* fn = new std::function<void(WebKitWebView*)>(std::move(then));
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
        if (e != WEBKIT_LOAD_FINISHED) return;
        auto* f = static_cast<std::function<void(WebKitWebView*)>*>(data);
        if (*f) {
          auto call = std::move(*f);
          *f = nullptr;
          call(v);
        }
      }),
      fn,
      [](gpointer data, GClosure*) {
        delete static_cast<std::function<void(WebKitWebView*)>*>(data);
      },
      GConnectFlags(0));
}

// The page calls one after the other; the time between two arrivals in the
// UI process is one full round trip (answer to the page, the next call back).
// The page's own clock is too coarse for this.
//
// The start page pulses while it waits for the sidecar, and while a page
// animates its calls wait on frames (tens of ms each under a virtual
// display), so the calls are timed once the page rests, as the bare page does.
// Even at rest, the page's last frames after load (its new status drawn)
// hold the UI's main loop for 35..50 ms each, up to a second after the load
// event; both pages are given that second before their calls are timed.
constexpr int kRestMs = 1000;
const char* kInvokeLoop = R"JS(
  const status = document.getElementById('status');
  for (let i = 0; i < 500 && status && status.dataset.state === 'waiting'; i++)
    await new Promise((r) => setTimeout(r, 10));
  await new Promise((r) => setTimeout(r, REST));
  const inv = window.__VELQUIN__.core.invoke;
  for (let i = 0; i < 100; i++) await inv('bench_warm', {i});
  for (let i = 0; i <= COUNT; i++) await inv('bench_echo', {i});
  return true;
)JS";

std::vector<std::pair<Clock::time_point, Clock::time_point>>& draws() {
  static std::vector<std::pair<Clock::time_point, Clock::time_point>> v;
  return v;
}

int run_app(bool time_invokes, const char* sidecar) {
  std::optional<int> port;
  pid_t sidecar_pid = 0;
  if (sidecar) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    sidecar_pid = fork();
    if (sidecar_pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      setenv("PORT", "0", 1);
      execl(sidecar, sidecar, nullptr);
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[256];
    while (fgets(line, sizeof line, out)) {
      if (std::strncmp(line, "PORT: ", 6) == 0) {
        port = std::atoi(line + 6);
        break;
      }
    }
  }
  // A sidecar the driver started: the page finds it healthy and rests, as
  // the bare page rests on its own message, so neither keeps animating.
  if (!port) {
    if (const char* given = std::getenv("BENCH_SIDECAR_PORT")) port = std::atoi(given);
  }
  std::vector<Clock::time_point> arrivals;
  fw::Builder b;
  b.invoke_handler([&](fw::App&, const fw::CommandCall& call) {
    if (call.name == "bench_echo") {
      arrivals.push_back(Clock::now());
      call.reply.resolve(call.args);
    } else if (call.name == "bench_warm") {
      call.reply.resolve(call.args);
    } else if (call.name == "get_server_port") {
      port ? call.reply.resolve(*port) : call.reply.reject("no sidecar in this run");
    } else {
      return false;
    }
    return true;
  });
  b.setup([&](fw::App& app) -> velquin::base::Status {
    void* data = &arrivals;
    if (std::getenv("BENCH_ROUNDTRIP_DUMP")) {
      GtkWidget* top = GTK_WIDGET(app.window("main")->gtk_window());
      g_signal_connect(top, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                         draws().push_back({Clock::now(), Clock::now()});
                         return FALSE;
                       }),
                       nullptr);
      g_signal_connect_after(top, "draw",
                             G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                               draws().back().second = Clock::now();
                               return FALSE;
                             }),
                             nullptr);
    }
    on_loaded(app.window("main")->web_view(), [time_invokes, data, &arrivals](WebKitWebView* v) {
      say("LOADED");
      if (!time_invokes) return;
      arrivals.clear();
      std::string body = kInvokeLoop;
      body.replace(body.find("COUNT"), 5, std::to_string(kCalls));
      body.replace(body.find("REST"), 4, std::to_string(kRestMs));
      webkit_web_view_call_async_javascript_function(
          v, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* obj, GAsyncResult* res, gpointer data) {
            auto& at = *static_cast<std::vector<Clock::time_point>*>(data);
            JSCValue* val = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(obj), res, nullptr);
            if (val) g_object_unref(val);
            if (!val || at.size() != std::size_t(kCalls) + 1) {
              say("ROUNDTRIP failed");
              return;
            }
            std::vector<double> t;
            for (std::size_t i = 1; i < at.size(); ++i)
              t.push_back(std::chrono::duration<double, std::micro>(at[i] - at[i - 1]).count());
            if (const char* dump = std::getenv("BENCH_ROUNDTRIP_DUMP")) {
              std::ofstream f(dump, std::ios::app);
              for (double us : t) f << us << "\n";
              std::ofstream d(std::string(dump) + ".draws", std::ios::app);
              for (auto& [a, b] : draws())
                d << std::chrono::duration<double, std::micro>(a - at[0]).count() << " "
                  << std::chrono::duration<double, std::micro>(b - a).count() << "\n";
            }
            auto [med, p99] = median_p99(t);
            say("ROUNDTRIP " + std::to_string(med) + " " + std::to_string(p99));
          },
          data);
    });
    return {};
  });
  auto app = b.build(velquin::app::build_app_context());
  if (!app) {
    std::fprintf(stderr, "framework_bench: %s\n", app.error().text().c_str());
    return 1;
  }
  auto rc = (*app)->run();
  if (sidecar_pid > 0) kill(sidecar_pid, SIGTERM);
  return rc ? *rc : 1;
}

// The desktop as `desktop` runs it, plus a probe that prints "HEALTHY" once
// the start page reports the sidecar healthy. The probe is a page script that
// marks the page's title when the status turns healthy, and a watch on the
// title: nothing is evaluated from the UI process, since any script run
// from there (even one whose result is dropped) starts a JavaScript engine in
// the UI process, some 6 MiB that the shell itself never needs.
int run_shell() {
  auto state = std::make_shared<velquin::sidecar::SharedSidecarState>();
  auto ctx = velquin::app::build_app_context();
  auto builder = velquin::shell::make_builder(state, ctx);
  builder.setup([settings =
                     velquin::app::read_shell_settings()](fw::App& app) -> velquin::base::Status {
    auto st = velquin::shell::setup_app(app, settings);
    if (!st) return st;
    WebKitWebView* view = app.window("main")->web_view();
    g_signal_connect(view, "notify::title",
                     G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                       static bool said = false;
                       const char* title = webkit_web_view_get_title(v);
                       if (!said && title && std::strstr(title, "[healthy]")) {
                         said = true;
                         say("HEALTHY");
                       }
                     }),
                     nullptr);
    WebKitUserScript* probe = webkit_user_script_new(
        R"JS((function () {
          const s = document.getElementById('status');
          if (!s) return;
          const mark = () => {
            if (s.dataset.state === 'healthy' && !document.title.endsWith('[healthy]'))
              document.title += ' [healthy]';
          };
          new MutationObserver(mark).observe(s, { attributes: true, attributeFilter: ['data-state'] });
          mark();
        })();)JS",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), probe);
    webkit_user_script_unref(probe);
    return {};
  });
  auto app = builder.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "framework_bench: %s\n", app.error().text().c_str());
    return 1;
  }
  auto rc = (*app)->run();
  velquin::shell::stop_sidecar(*state);
  return rc ? *rc : 1;
}

int run_bare(const std::string& file, bool time_echo) {
  gtk_init(nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1400, 900);
  GtkWidget* view = webkit_web_view_new();
  // From a file, the page's module script is a load of another origin and is
  // refused; without this the bare page would never run its script (nor start
  // JavaScript in its web process) and would keep its waiting animation, so
  // it would neither cost nor rest as the application's page does.
  webkit_settings_set_allow_file_access_from_file_urls(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  on_loaded(WEBKIT_WEB_VIEW(view), [time_echo](WebKitWebView* v) {
    say("LOADED");
    if (!time_echo) return;
    // C++ -> page -> C++, one after the other, as the page's calls go.
    struct Loop {
      WebKitWebView* v;
      int i = 0;
      Clock::time_point start;
      std::vector<double> t;
      void next() {
        start = Clock::now();
        webkit_web_view_evaluate_javascript(
            v, "1", -1, nullptr, nullptr, nullptr,
            [](GObject* obj, GAsyncResult* res, gpointer data) {
              auto* l = static_cast<Loop*>(data);
              JSCValue* val =
                  webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
              if (val) g_object_unref(val);
              if (l->i++ >= 100)
                l->t.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - l->start).count());
              if (int(l->t.size()) < kCalls) return l->next();
              auto [med, p99] = median_p99(l->t);
              say("ROUNDTRIP " + std::to_string(med) + " " + std::to_string(p99));
            },
            this);
      }
    };
    g_timeout_add(
        kRestMs,
        +[](gpointer loop) -> gboolean {
          static_cast<Loop*>(loop)->next();
          return G_SOURCE_REMOVE;
        },
        new Loop{v, 0, {}, {}});
  });
  std::string uri = "file://" + file;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

// ---- the driver -------------------------------------------------------------------

struct Child {
  pid_t pid = 0;
  FILE* out = nullptr;
};

Child start(const std::vector<std::string>& args, const char* exe = "/proc/self/exe") {
  int fds[2];
  if (pipe(fds) != 0) std::exit(2);
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe, argv.data());
    _exit(127);
  }
  close(fds[1]);
  c.out = fdopen(fds[0], "r");
  return c;
}

std::string read_line(Child& c) {
  char line[512];
  if (!fgets(line, sizeof line, c.out)) return "";
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Skips lines (the shell echoes its sidecar's output) until one starts with
// `prefix`; "" at the end of the output.
std::string read_until(Child& c, const std::string& prefix) {
  for (;;) {
    std::string s = read_line(c);
    if (s.empty() && feof(c.out)) return "";
    if (s.starts_with(prefix)) return s;
  }
}

void stop(Child& c) {
  kill(c.pid, SIGTERM);
  int status = 0;
  waitpid(c.pid, &status, 0);
  fclose(c.out);
}

std::map<int, int> parents() {
  std::map<int, int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  return out;
}

long rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long v = 0;
  while (f >> key) {
    if (key == "VmRSS:") {
      f >> v;
      return v;
    }
    std::string rest;
    std::getline(f, rest);
  }
  return 0;
}

// The process and every descendant (the web and network processes).
long tree_rss_kib(int root) {
  auto par = parents();
  std::vector<int> todo{root};
  long sum = 0;
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    sum += rss_kib(p);
    for (const auto& [child, parent] : par)
      if (parent == p) todo.push_back(child);
  }
  return sum;
}

void row(const std::string& name, const std::string& ours, const std::string& base,
         const std::string& ratio, const std::string& target, bool pass) {
  std::printf("%-36s %13s %13s %8s %15s  %s\n", name.c_str(), ours.c_str(), base.c_str(),
              ratio.c_str(), target.c_str(), pass ? "PASS" : "MISS");
}

std::string fmt(double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, unit);
  return buf;
}
std::string ratio(double a, double b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", b > 0 ? a / b : 0.0);
  return buf;
}

// The start page's files on disk, for the bare window: the same bytes, with
// root links made relative so they resolve from a folder.
std::string write_bare_page(const std::string& dir) {
  const fw::AssetTable& table = fw::dist_assets();
  for (const auto& a : table.entries()) {
    auto bytes = table.get(a.path);
    if (!bytes) continue;
    std::string rel(a.path.substr(1));
    if (rel == "index.html") {
      for (std::string from : {"\"/assets/", "\"/favicon"}) {
        for (std::size_t at; (at = bytes->find(from)) != std::string::npos;)
          bytes->erase(at + 1, 1);
      }
    }
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel, std::ios::binary) << *bytes;
  }
  return dir + "/index.html";
}

int driver() {
  const int runs =
      std::getenv("BENCH_FRAMEWORK_RUNS") ? std::atoi(std::getenv("BENCH_FRAMEWORK_RUNS")) : 10;
  char tmpl[] = "/tmp/framework-bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string page = write_bare_page(dir);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);  // nothing of the user's is touched
  setenv("XDG_CACHE_HOME", dir.c_str(), 1);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);

  std::string sidecar =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velquin").string();
  bool with_desktop = access(sidecar.c_str(), X_OK) == 0;
  setenv("DISABLE_MDNS", "true", 1);  // as the shell starts it
  Child resting_sidecar;
  if (with_desktop) {
    resting_sidecar = start({sidecar}, sidecar.c_str());
    std::string line = read_until(resting_sidecar, "PORT: ");
    if (line.empty()) {
      std::fprintf(stderr, "framework_bench: the sidecar printed no port\n");
      return 1;
    }
    setenv("BENCH_SIDECAR_PORT", line.substr(6).c_str(), 1);
  }

  auto time_start = [&](const std::vector<std::string>& args) {
    auto t0 = Clock::now();
    Child c = start(args);
    std::string line = read_line(c);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    stop(c);
    if (line != "LOADED") {
      std::fprintf(stderr, "framework_bench: %s did not load (%s)\n", args[1].c_str(),
                   line.c_str());
      std::exit(1);
    }
    return ms;
  };
  // Warm the caches once each, then alternate so drift hits both alike.
  time_start({"framework_bench", "bare", page});
  time_start({"framework_bench", "app"});
  std::vector<double> app_ms, bare_ms;
  for (int i = 0; i < runs; ++i) {
    bare_ms.push_back(time_start({"framework_bench", "bare", page}));
    app_ms.push_back(time_start({"framework_bench", "app"}));
  }
  double app_start = median_p99(app_ms).first, bare_start = median_p99(bare_ms).first;

  auto roundtrip = [&](const std::vector<std::string>& args) {
    Child c = start(args);
    read_line(c);
    std::string line = read_line(c);
    stop(c);
    double med = 0, p99 = 0;
    if (std::sscanf(line.c_str(), "ROUNDTRIP %lf %lf", &med, &p99) != 2) {
      std::fprintf(stderr, "framework_bench: %s: %s\n", args[1].c_str(), line.c_str());
      std::exit(1);
    }
    return std::pair{med, p99};
  };
  // Now and then a whole window's run is slowed to the display's frame rate
  // (about 32 ms a call): three windows each, alternating, and the median of
  // their medians and of their 99th percentiles.
  std::vector<double> inv_meds, inv_p99s, echo_meds, echo_p99s;
  for (int i = 0; i < kRoundTripRuns; ++i) {
    auto [im, ip] = roundtrip({"framework_bench", "app-invoke"});
    auto [em, ep] = roundtrip({"framework_bench", "bare-echo", page});
    inv_meds.push_back(im), inv_p99s.push_back(ip), echo_meds.push_back(em),
        echo_p99s.push_back(ep);
  }
  double inv_med = median_p99(inv_meds).first, inv_p99 = median_p99(inv_p99s).first;
  double echo_med = median_p99(echo_meds).first, echo_p99 = median_p99(echo_p99s).first;

  // The UI process's own share is read apart: it holds steady from run to
  // run, while the web process's swings by several MiB with its heap and
  // compositing buffers.
  auto idle_rss = [&](const std::vector<std::string>& args, std::vector<double>& ui) {
    Child c = start(args);
    read_line(c);
    std::this_thread::sleep_for(kIdleSettle);
    long kib = tree_rss_kib(c.pid);
    ui.push_back(double(rss_kib(c.pid)) / 1024.0);
    stop(c);
    return double(kib) / 1024.0;
  };
  // Resident memory moves with the collector's timing: the median of several each.
  std::vector<double> app_rss, bare_rss, app_ui, bare_ui;
  for (int i = 0; i < kIdleRuns; ++i) {
    app_rss.push_back(idle_rss({"framework_bench", "app"}, app_ui));
    bare_rss.push_back(idle_rss({"framework_bench", "bare", page}, bare_ui));
  }
  double app_mib = median_p99(app_rss).first, bare_mib = median_p99(bare_rss).first;
  if (with_desktop) {
    stop(resting_sidecar);
    unsetenv("BENCH_SIDECAR_PORT");
  }
  // The whole desktop, when the sidecar sits beside this program.
  double shell_start = 0, sidecar_start = 0, shell_mib = 0, sidecar_mib = 0;
  std::vector<double> shell_ms, sidecar_ms, shell_rss, sidecar_rss;
  if (with_desktop) {
    auto time_until = [&](const std::vector<std::string>& args, const char* exe,
                          const std::string& prefix) {
      auto t0 = Clock::now();
      Child c = start(args, exe);
      std::string line = read_until(c, prefix);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      stop(c);
      if (line.empty()) {
        std::fprintf(stderr, "framework_bench: %s never printed %s\n", args[0].c_str(),
                     prefix.c_str());
        std::exit(1);
      }
      return ms;
    };
    // The first start makes the local store and the sidecar's database; a
    // user's later starts find them, as these do.
    time_until({"framework_bench", "shell"}, "/proc/self/exe", "HEALTHY");
    time_until({sidecar}, sidecar.c_str(), "PORT: ");
    for (int i = 0; i < runs; ++i) {
      sidecar_ms.push_back(time_until({sidecar}, sidecar.c_str(), "PORT: "));
      shell_ms.push_back(time_until({"framework_bench", "shell"}, "/proc/self/exe", "HEALTHY"));
    }
    shell_start = median_p99(shell_ms).first;
    sidecar_start = median_p99(sidecar_ms).first;
    auto idle_tree = [&](const std::vector<std::string>& args, const char* exe,
                         const std::string& prefix) {
      Child c = start(args, exe);
      read_until(c, prefix);
      std::this_thread::sleep_for(kIdleSettle);
      long kib = tree_rss_kib(c.pid);
      stop(c);
      return double(kib) / 1024.0;
    };
    for (int i = 0; i < kIdleRuns; ++i) {
      shell_rss.push_back(idle_tree({"framework_bench", "shell"}, "/proc/self/exe", "HEALTHY"));
      sidecar_rss.push_back(idle_tree({sidecar}, sidecar.c_str(), "PORT: "));
    }
    shell_mib = median_p99(shell_rss).first;
    sidecar_mib = median_p99(sidecar_rss).first;
  }
  std::filesystem::remove_all(dir);

  std::printf("%-36s %13s %13s %8s %15s  %s\n", "framework benchmark", "ours", "baseline", "ratio",
              "target", "result");
  row("start: exec to load (median)", fmt(app_start, "ms"), fmt(bare_start, "ms"),
      ratio(app_start, bare_start), "<= 1.30x", app_start <= 1.3 * bare_start);
  row("invoke round trip (median)", fmt(inv_med / 1000, "ms"), fmt(echo_med / 1000, "ms"),
      ratio(inv_med, echo_med), "< 0.3 ms", inv_med < 300);
  row("invoke round trip (p99)", fmt(inv_p99 / 1000, "ms"), fmt(echo_p99 / 1000, "ms"),
      ratio(inv_p99, echo_p99), "< 2 ms", inv_p99 < 2000);
  row("idle RSS with web processes", fmt(app_mib, "MiB"), fmt(bare_mib, "MiB"),
      ratio(app_mib, bare_mib), "<= +15 MiB", app_mib <= bare_mib + 15);
  auto span = [](const std::vector<double>& v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f..%.1f", *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return std::string(buf);
  };
  std::printf(
      "  note: start over %d runs each (app %s ms, bare %s ms); %d invokes after 100 warm-up "
      "calls in each of %d windows (medians: app %s us, bare %s us); baseline round trip is "
      "evaluate_javascript(\"1\") from the UI process\n",
      runs, span(app_ms).c_str(), span(bare_ms).c_str(), kCalls, kRoundTripRuns,
      span(inv_meds).c_str(), span(echo_meds).c_str());
  std::printf("  note: idle RSS after %lld s, median of %d (app %s MiB, bare %s MiB)%s\n",
              static_cast<long long>(kIdleSettle.count()), kIdleRuns, span(app_rss).c_str(),
              span(bare_rss).c_str(),
              with_desktop ? "; the app's page rests on a sidecar outside the sum" : "");
  std::printf("  note: of which the UI process alone (median): app %.1f MiB, bare %.1f MiB\n",
              median_p99(app_ui).first, median_p99(bare_ui).first);
  if (!with_desktop) {
    std::printf("  note: no sidecar beside this program, so the desktop rows are left out\n");
    return 0;
  }
  double base_start = bare_start + sidecar_start, base_mib = bare_mib + sidecar_mib;
  std::printf("\n%-36s %13s %13s %8s %15s  %s\n", "desktop benchmark", "ours", "bare+sidecar",
              "ratio", "target", "result");
  row("start: exec to sidecar healthy", fmt(shell_start, "ms"), fmt(base_start, "ms"),
      ratio(shell_start, base_start), "<= 1.30x", shell_start <= 1.3 * base_start);
  row("idle RSS, all processes", fmt(shell_mib, "MiB"), fmt(base_mib, "MiB"),
      ratio(shell_mib, base_mib), "<= +20 MiB", shell_mib <= base_mib + 20);
  std::printf(
      "  note: desktop start is the shell's builder and set-up as `desktop` runs them, until "
      "the start page shows the sidecar healthy; baseline is the bare window's start (%.0f ms) "
      "plus the sidecar's exec to its PORT line (%.0f ms, %s ms)\n",
      bare_start, sidecar_start, span(sidecar_ms).c_str());
  std::printf(
      "  note: desktop %s ms over %d runs; idle RSS median of %d (desktop %s MiB, sidecar "
      "alone %s MiB)\n",
      span(shell_ms).c_str(), runs, kIdleRuns, span(shell_rss).c_str(), span(sidecar_rss).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode.empty()) return driver();
  if (mode == "app") return run_app(false, nullptr);
  if (mode == "shell") return run_shell();
  if (mode == "app-invoke") return run_app(true, nullptr);
  if (mode == "demo" && argc > 2) return run_app(false, argv[2]);
  if ((mode == "bare" || mode == "bare-echo") && argc > 2)
    return run_bare(argv[2], mode == "bare-echo");
  std::fprintf(stderr,
               "usage: framework_bench [demo VELQUIN | app | app-invoke | shell | bare FILE | "
               "bare-echo FILE]\n");
  return 2;
}
