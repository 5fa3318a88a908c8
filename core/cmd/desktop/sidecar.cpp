#include "sidecar.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/datadir.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/redact.hpp"
#include "internal/api/middleware/auth.hpp"
#include "internal/api/router.hpp"
#include "internal/appconfig/appconfig.hpp"
#include "internal/config/config.hpp"
#include "internal/database/database.hpp"
#include "internal/database/manager.hpp"
#include "internal/repository/import_write.hpp"
#include "internal/repository/sync_store.hpp"
#include "internal/script/workers.hpp"
#include "internal/web/web.hpp"
#include "open_files.hpp"

namespace velquin::sidecar {

using base::log::Printf;

void rotateLogFileIfNeeded(const std::string& log_path) {
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0) return;
  if (st.st_size <= kMaxLogBytes) return;
  const std::string old = log_path + ".old";
  ::unlink(old.c_str());
  ::rename(log_path.c_str(), old.c_str());
}

base::Result<int> setupLogging(const std::string& data_dir) {
  return openLogFile(appconfig::LogPath(data_dir));
}

base::Result<int> openLogFile(const std::string& path) {
  rotateLogFileIfNeeded(path);
  // A log left with a wider mode (and the previous log beside it) is
  // tightened as well.
  auto opened = base::OpenPrivate(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!opened) return base::fail(opened.error());
  const int fd = *opened;
  (void)base::MakePrivate(path + ".old");
  base::log::SetSinks({base::log::StdoutSink(), base::log::FdSink(fd)});
  return fd;
}

base::Result<Listener> BindTCP(const std::string& host, const std::string& port_text) {
  const std::string addr = host + ":" + port_text;
  int port = -1;
  {
    const char* b = port_text.data();
    const char* e = b + port_text.size();
    auto r = std::from_chars(b, e, port);
    if (port_text.empty() || r.ec != std::errc() || r.ptr != e || port < 0 || port > 65535) {
      return base::fail("listen tcp " + addr + ": unknown port");
    }
  }
  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_pton(AF_INET, bare.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    ss_len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    ss_len = sizeof(sockaddr_in6);
  } else {
    return base::fail("listen tcp " + addr + ": invalid address");
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail("listen tcp " + addr + ": socket: " + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return base::fail("listen tcp " + addr + ": bind: " + err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return base::fail("listen tcp " + addr + ": listen: " + err);
  }
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const uint16_t bound = ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
  return Listener{fd, ntohs(bound)};
}

std::string HostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

base::Result<Listener> ChooseListener(const std::string& port_text, const Binder& bind) {
  const std::string host = "127.0.0.1";
  if (port_text != "0") {
    auto l = bind(host, port_text);
    if (l) return l;
    Printf("Port {} is already in use ({}). Falling back to a dynamic port...",
           host + ":" + port_text, l.error().text());
  }
  for (;;) {
    auto l = bind(host, "0");
    if (!l) return base::fail(l.error());
    if (l->port >= 8000 && l->port <= 8999) {
      Printf("OS allocated port {} (starts with 8). Retrying for a different port...", l->port);
      if (l->fd >= 0) ::close(l->fd);
      continue;
    }
    return l;
  }
}

base::Status writePortFile(const std::string& data_dir, int port) {
  return base::WritePrivateFile(base::JoinPath(data_dir, ".port"), std::to_string(port));
}

namespace {

// Read once, as the interpreter starts, so set before any thread starts
// (setenv is not safe beside another thread's getenv); script workers inherit
// them, and set them again when started alone.
void SetInterpreterOptions() {
  // The interpreter collects the small heaps of scripts with less work on one
  // marking thread than with a helper per core, whose hand-offs cost more than
  // the marking itself. A value the user set stays.
  ::setenv("JSC_numberOfGCMarkers", "1", 0);
  // Code of the interpreter's top tier checks the time limit only with
  // polling traps: without them a loop it compiled (an empty `for (;;)`
  // after a warm-up, say) is a jump to itself that no limit stops.
  ::setenv("JSC_usePollingTraps", "true", 1);
}

sigset_t PrepareProcess(std::initializer_list<int> stop_signals) {
  SetInterpreterOptions();
  base::LimitRetainedMemory();
  // Signals are taken by sigwait; block them before any thread starts so
  // none of the server's threads is picked to run a default handler.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int sig : stop_signals) sigaddset(&sigs, sig);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return sigs;
}

// Scripts run in worker processes of this program, each bounded in memory
// and in what it brings back, a bounded number at once.
void StartScriptWorkers() {
  script::UseWorkers({"/proc/self/exe", config::LoadScriptMemoryLimitMiB(),
                      config::LoadScriptResultsLimitMiB(), config::LoadScriptMaxWorkers()});
}

web::ServerOptions ServerOptionsFor(const api::Router& router) {
  web::ServerOptions options;  // 10 s header, 30 s request, 120 s idle, 1 MiB headers
  options.max_body_bytes = router.max_body_bytes;
  // One I/O thread per core up to four: handlers run on the worker pool, so
  // more would only add hand-offs.
  options.io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  return options;
}

// The database both starts serve from: opened and handed to a manager.
// `redact` hides a password in the error text of a connection that failed.
struct OpenedDatabase {
  database::Handle startup_db;
  std::unique_ptr<database::Manager> manager;
};

OpenedDatabase OpenDatabase(const database::Config& db_cfg, bool redact) {
  auto db = database::InitDatabase(db_cfg);
  if (!db) {
    const std::string why = db.error().text();
    base::log::Fatalf("Failed to initialize database: {}", redact ? base::RedactText(why) : why);
  }
  OpenedDatabase opened{*db, database::NewManager()};
  opened.manager->SetDB(*db, db_cfg);
  Printf("Database initialized: {}", db_cfg.Type);
  return opened;
}

// Takes back what imports of an earlier run left unfinished, once the
// program listens: a big one takes seconds, and the shell waits for the port
// line only briefly. Requests meanwhile wait for the connection as they wait
// behind any write. A file another program holds locked is tried again until
// it is free or the program stops. Start and Stop are called from the
// start-up's threads, once each; Stop waits for the sweep to end.
class ImportSweep {
 public:
  explicit ImportSweep(database::Manager& db) : db_(db), thread_([this] { run(); }) {}
  ~ImportSweep() { Stop(); }
  ImportSweep(const ImportSweep&) = delete;
  ImportSweep& operator=(const ImportSweep&) = delete;

  void Start() { set(started_); }
  void Stop() {
    set(stopped_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void set(bool& flag) {
    {
      std::lock_guard lock(mu_);
      flag = true;
    }
    cv_.notify_all();
  }

  void run() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return started_ || stopped_; });
      if (stopped_) return;
    }
    bool told = false;
    for (;;) {
      auto swept = repository::SweepAbandonedImports(db_);
      if (swept) {
        if (*swept > 0) Printf("Removed what {} unfinished import(s) had stored", *swept);
        return;
      }
      if (!swept.error().is(base::ErrorKind::kBusy)) {
        Printf("Failed to remove unfinished imports: {}", swept.error().text());
        return;
      }
      if (!told) Printf("Unfinished imports wait for the database file: {}", swept.error().text());
      told = true;
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopped_; })) return;
    }
  }

  database::Manager& db_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, stopped_ = false;
  std::thread thread_;  // last: it runs on the members above
};

// Lets the requests in flight finish (five seconds at most), then puts in
// the rows the handlers still hold back (history) before the database closes.
void Drain(api::Router& router, std::thread& listener, OpenedDatabase& db) {
  if (auto st = router.engine->Shutdown(std::chrono::seconds(5)); !st) {
    base::log::Fatalf("Server forced to shutdown: {}", st.error().text());
  }
  listener.join();
  db.manager->FlushPending();
}

// What APP_ENV puts in force: only "development" is a development server
// (the development tokens need it); anything else is production.
std::string EnvironmentInForce(const std::string& app_env) {
  if (app_env.empty()) return "production (APP_ENV unset)";
  if (app_env == "development") return app_env;
  return "production (APP_ENV=" + app_env + ")";
}

// The credentials the bearer step will take, as the start-up line names them.
std::string AcceptedCredentials(const config::AuthOptions& auth) {
  const bool firebase = middleware::IsFirebaseEnabled();
  std::vector<std::string> dev;
  if (!auth.DevAuthToken.empty()) dev.push_back("DEV_AUTH_TOKEN");
  if (!auth.DevAuthTokenAlt.empty()) dev.push_back("DEV_AUTH_TOKEN_ALT");
  const bool dev_on = !dev.empty() && auth.DevelopmentTokensAllowed && !firebase;
  std::string dev_names;
  for (const auto& d : dev) dev_names += (dev_names.empty() ? "" : " and ") + d;

  std::string out =
      firebase ? "Firebase ID tokens and organization access keys" : "organization access keys";
  if (dev_on) {
    out += dev.size() == 1 ? " and the development token of " : " and the development tokens of ";
    out += dev_names;
  } else if (!firebase) {
    out += " only";
  }
  if (!firebase) out += "; Firebase ID tokens are off without credentials";
  if (!dev.empty() && !dev_on) {
    out += "; " + dev_names + (dev.size() == 1 ? " is" : " are") + " ignored " +
           (firebase ? "while Firebase ID tokens are on" : "unless APP_ENV=development");
  }
  return out;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "serve") {
    if (argc > 2) {
      std::fprintf(stderr, "usage: velquin serve (settings come from the environment)\n");
      return 2;
    }
    return RunServe();
  }
  if (argc == 2 && std::string_view(argv[1]) == "script-worker") {
    SetInterpreterOptions();
    base::LimitRetainedMemory();
    return script::WorkerMain(3);
  }
  return Run();
}

int Run() {
  sigset_t sigs = PrepareProcess({SIGINT, SIGTERM});

  std::string data_dir;
  if (auto d = appconfig::DataDir(config::LoadUserDirs()); d) {
    data_dir = *d;
  } else {
    Printf("Failed to get data dir: {}", d.error().text());
    data_dir = ".";
  }

  int log_fd = -1;
  if (auto fd = setupLogging(data_dir); fd) {
    log_fd = *fd;
  } else {
    base::log::PrintLine("Failed to setup logging: " + fd.error().text());
  }
  RaiseOpenFileLimit();

  Printf("Starting Velquin Desktop Sidecar...");
  Printf("Data Directory: {}", data_dir);

  auto cfg = config::Load();
  if (!cfg) base::log::Fatalf("Failed to load configuration: {}", cfg.error().text());

  // The desktop sidecar is always the desktop: `velquin serve` is the team server.
  config::ModeConfig mode = config::LoadModeConfig();
  mode.Mode = config::kModeDesktop;
  mode.EnableMDNS = false;
  mode.EnableAuth = false;
  Printf("Deployment Mode: {}", mode.Mode);
  Printf("Environment: {}", cfg->AppEnv);

  std::string db_path = cfg->SQLitePath;
  if (db_path.empty()) db_path = appconfig::SQLitePath(data_dir);
  Printf("Database Path: {}", db_path);
  OpenedDatabase db = OpenDatabase({"sqlite", db_path, "", true}, false);
  ImportSweep sweep(*db.manager);
  StartScriptWorkers();
  auto router = api::SetupRouter(*db.manager, mode, config::LoadAPIOptions(false));
  if (log_fd >= 0) router->engine->SetLogWriter(base::log::FdSink(log_fd));

  const std::string& port_text = cfg->SidecarPort;
  const std::string address = "127.0.0.1:" + port_text;
  const web::ServerOptions options = ServerOptionsFor(*router);

  std::thread listener([&] {
    auto l = ChooseListener(port_text, BindTCP);
    if (!l) base::log::Fatalf("Failed to listen on dynamic port: {}", l.error().text());
    const std::string port_file = base::JoinPath(data_dir, ".port");
    if (auto st = writePortFile(data_dir, l->port); st) {
      Printf("Wrote actual port {} to {}", l->port, port_file);
    } else {
      Printf("Failed to write port file: {}", st.error().text());
    }
    // The shell reads this line through a pipe: out at once, whole.
    base::log::PrintLine("PORT: " + std::to_string(l->port));
    Printf("Desktop sidecar starting on {} (Actual Port: {})", address, l->port);
    Printf("⚠️  Desktop Mode: Firebase auth DISABLED, mDNS DISABLED");
    sweep.Start();
    auto st = router->engine->Serve(l->fd, options);
    if (!st && !st.error().is(base::ErrorKind::kClosed)) {
      base::log::Fatalf("Failed to start server: {}", st.error().text());
    }
  });

  int sig = 0;
  sigwait(&sigs, &sig);

  Printf("Shutting down desktop sidecar...");
  ::unlink(base::JoinPath(data_dir, ".port").c_str());
  sweep.Stop();
  Drain(*router, listener, db);
  Printf("Desktop sidecar exited");
  db.startup_db->Close();
  if (log_fd >= 0) {
    base::log::SetSinks({base::log::StdoutSink()});
    ::close(log_fd);
  }
  return 0;
}

int RunServe() {
  // A closed terminal (SIGHUP) ends the server as cleanly as a stop does.
  sigset_t sigs = PrepareProcess({SIGINT, SIGTERM, SIGHUP});
  // Until the log folder is known, lines go to standard error.
  auto cfg = config::Load();
  if (!cfg) base::log::Fatalf("Failed to load configuration: {}", cfg.error().text());
  auto serve = config::LoadServeConfig(*cfg);
  if (!serve) base::log::Fatalf("Cannot start the team server: {}", serve.error().text());
  const config::ModeConfig mode = config::ServerModeConfig();
  if (!mode.EnableAuth) {
    base::log::Fatalf(
        "Cannot start the team server: it always checks who calls; unset ENABLE_AUTH=false");
  }

  if (auto st = base::MakeDirs(serve->LogDir, 0700); !st) {
    base::log::Fatalf("Failed to create the log folder: {}", st.error().text());
  }
  const std::string log_path = base::JoinPath(serve->LogDir, "server.log");
  auto log = openLogFile(log_path);
  if (!log) base::log::Fatalf("Failed to open the log: {}", log.error().text());
  const int log_fd = *log;
  RaiseOpenFileLimit();

  Printf("Starting Velquin team server...");
  Printf("Deployment Mode: {}", mode.Mode);
  Printf("Environment: {}", EnvironmentInForce(serve->AppEnv));
  Printf("Log File: {}", log_path);
  Printf("Database: PostgreSQL at {}", base::RedactText(serve->DatabaseURL));

  OpenedDatabase db = OpenDatabase(
      {"postgres", "", serve->DatabaseURL, true, std::chrono::seconds(serve->PoolWaitSeconds),
       database::kServerLockWait},
      true);
  // Says at once what the pull cursor cannot watch in this database.
  if (auto cursor = repository::pullCursor(*db.startup_db); !cursor) {
    Printf("[sync] {}", cursor.error().text());
  }
  const config::APIOptions api_options = config::LoadAPIOptions(true);
  StartScriptWorkers();
  auto router = api::SetupRouter(*db.manager, mode, api_options);
  router->engine->SetLogWriter(base::log::FdSink(log_fd));
  Printf("Authentication: on ({})", AcceptedCredentials(api_options.Auth));
  if (!serve->TrustedProxies.empty()) {
    router->engine->SetTrustedProxies(
        [proxies = serve->TrustedProxies](std::string_view ip) { return proxies.Contains(ip); });
    Printf("✓ Trusted proxies, whose X-Forwarded-For names the client: {}",
           serve->TrustedProxies.String());
  }

  // The address is the one asked for, or the start fails: a team server
  // that moved to another port would be found by no desktop.
  auto l = BindTCP(serve->Host, std::to_string(serve->Port));
  if (!l) base::log::Fatalf("Failed to listen: {}", l.error().text());
  Printf("Team server listening on http://{}", HostPort(serve->Host, l->port));

  const web::ServerOptions options = ServerOptionsFor(*router);
  std::thread listener([&] {
    auto st = router->engine->Serve(l->fd, options);
    if (!st && !st.error().is(base::ErrorKind::kClosed)) {
      base::log::Fatalf("Failed to start server: {}", st.error().text());
    }
  });

  int sig = 0;
  sigwait(&sigs, &sig);

  Printf("Shutting down team server...");
  Drain(*router, listener, db);
  Printf("Team server exited");
  db.startup_db->Close();
  base::log::SetSinks({base::log::StdoutSink()});
  ::close(log_fd);
  return 0;
}

}  // namespace velquin::sidecar
