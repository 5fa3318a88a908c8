// The system endpoints over real HTTP: the database switch, diagnostics,
// set-up and its gating, the public configuration and the reset.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/api/router.hpp"
#include "internal/api/system_handler.hpp"
#include "internal/database/database.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::api {
namespace {

using nlohmann::json;
using test::HeaderList;
using test::ScopedEnv;

class Sidecar {
 public:
  explicit Sidecar(std::string mode = "desktop")
      : xdg_("XDG_CONFIG_HOME", tmp_.path()), cors_("CORS_ALLOWED_ORIGINS", std::nullopt) {
    cfg_ = {"sqlite", tmp_.file("main.db"), "", true};
    auto db = database::InitDatabase(cfg_);
    if (!db) throw std::runtime_error(db.error().text());
    mgr_.SetDB(*db, cfg_);
    router_ = SetupRouter(mgr_, {mode, false, false, true},
                          config::LoadAPIOptions(mode == config::kModeServer));
    router_->engine->SetLogWriter([](std::string_view) {});
    srv_ = std::make_unique<web::testing::TestServer>(*router_->engine);
  }
  test::HttpResponse Call(const std::string& method, const std::string& path, const json& body = nullptr,
                          HeaderList headers = {}) {
    return test::Request(srv_->port(), method, path, headers, body.is_null() ? "" : body.dump());
  }
  json Get(const std::string& path, HeaderList headers = {}) {
    auto r = Call("GET", path, nullptr, std::move(headers));
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body);
  }
  database::Manager& db() { return mgr_; }
  const std::string& dir() const { return tmp_.path(); }
  int port() const { return srv_->port(); }

 private:
  test::TempDir tmp_;
  ScopedEnv xdg_, cors_;
  database::Config cfg_;
  database::Manager mgr_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<web::testing::TestServer> srv_;
};

std::string error_of(const test::HttpResponse& r) { return json::parse(r.body).value("error", ""); }

TEST(SystemHandler, RedactPostgresURL) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"postgres://bob:s3cret@db.example:5432/app?sslmode=disable",
       "postgres://***:***@db.example:5432/app?sslmode=disable"},
      {"postgres://bob@db.example/app", "postgres://***:***@db.example/app"},
      {"postgres://db.example/app?user=bob&password=s3cret&sslmode=require",
       "postgres://db.example/app?user=bob&password=REDACTED&sslmode=require"},
      {"host=db user=bob password=s3cret dbname=app",
       "host=db user=bob password=REDACTED dbname=app"},
      {"host=db password = 'a b\\'c' sslpassword=k dbname=app",
       "host=db password = REDACTED sslpassword=REDACTED dbname=app"},
      {"postgres://u:p@ss@h/db", "postgres://***:***@h/db"},  // the last "@" ends the credentials
      {"no credentials here", "no credentials here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactPostgresURL(c.in), c.want) << c.in;
  EXPECT_EQ(buildPostgresURL("app_1", "disable", "db.example", 5432, "b@b", "p:w/d"),
            "postgres://b%40b:p%3Aw%2Fd@db.example:5432/app_1?sslmode=disable");
  EXPECT_EQ(buildPostgresURL("d", "require", "h", 1, "u", ""), "postgres://u:@h:1/d?sslmode=require");
}

TEST(SystemHandler, ConnectSwitchesAndAFailedConnectKeepsTheDatabase) {
  Sidecar s;
  struct Case {
    json body;
    int status;
    std::string error_prefix;
  } cases[] = {
      {json::object(), 400, "Key: 'ConnectDatabasePayload.Type' Error:Field validation for 'Type' failed on the 'required' tag"},
      {{{"type", 5}}, 400, "json: cannot unmarshal number into field ConnectDatabasePayload.type of type string"},
      {{{"type", "postgres"}}, 400, "postgresUrl is required for postgres type"},
      {{{"type", "oracle"}}, 500, "Failed to connect: failed to initialize new database connection: unsupported database type: oracle"},
      {{{"type", "sqlite"}, {"sqlitePath", std::string("a\0b", 3)}}, 400, "invalid sqlitePath"},
      {{{"type", "postgres"}, {"postgresUrl", "postgres://u:hunter22@127.0.0.1:1/x?sslmode=disable"}}, 500,
       "Failed to connect: failed to initialize new database connection: "},
  };
  for (const auto& c : cases) {
    auto r = s.Call("POST", "/api/v1/system/connect", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_TRUE(error_of(r).starts_with(c.error_prefix)) << error_of(r);
    EXPECT_EQ(r.body.find("hunter22"), std::string::npos) << r.body;
  }
  EXPECT_EQ(s.Get("/api/v1/system/diagnostics")["db_path"], s.dir() + "/main.db");

  // To another SQLite file, to PostgreSQL, and back; the legacy prefix serves too.
  const std::string other = s.dir() + "/other.db";
  auto r = s.Call("POST", "/api/system/connect", {{"type", "sqlite"}, {"sqlitePath", other}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Database connected successfully","type":"sqlite"})");
  EXPECT_EQ(s.Get("/api/v1/system/diagnostics")["db_path"], other);

  const std::string pg = test::CreatePostgresDatabase("connect");
  const std::string pg_with_password = "postgres://postgres:topsecret@" + pg.substr(pg.find('@') + 1);
  r = s.Call("POST", "/api/v1/system/connect", {{"type", "postgres"}, {"postgresUrl", pg_with_password}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto diag = s.Get("/api/v1/system/diagnostics", {{"Host", "localhost:4321"}});
  EXPECT_EQ(diag["db_type"], "postgres");
  EXPECT_EQ(diag["db_path"], "postgres://***:***@" + pg.substr(pg.find('@') + 1));
  EXPECT_EQ(diag["backend_port"], "4321");
  EXPECT_EQ(diag["api_base_url"], "http://localhost:4321/api/v1");
  EXPECT_TRUE(s.db().IsPostgres());

  r = s.Call("POST", "/api/v1/system/connect", {{"type", "sqlite"}});
  EXPECT_EQ(r.status, 200);
  diag = s.Get("/api/v1/system/diagnostics", {{"Host", "localhost"}});
  EXPECT_EQ(diag["db_path"], s.dir() + "/com.velquin.app/com.velquin.app.db");
  EXPECT_EQ(diag["backend_port"], "");
  EXPECT_EQ(diag["data_dir"], s.dir() + "/com.velquin.app");
  EXPECT_EQ(diag["log_path"], s.dir() + "/com.velquin.app/app.log");
}

// What a path names, as lstat sees it, and, for a link, what it points at.
struct FileState {
  bool exists = false;
  unsigned kind = 0;
  unsigned mode = 0;
  uid_t owner = 0;
  std::string target;  // the state of the file a link points at, as text
  bool operator==(const FileState&) const = default;
  friend void PrintTo(const FileState& f, std::ostream* os) {
    *os << (f.exists ? "kind " : "missing") << std::oct << (f.exists ? f.kind : 0) << " mode "
        << f.mode << std::dec << " owner " << f.owner << " target " << f.target;
  }
};

FileState stateOf(const std::string& path) {
  FileState f;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return f;
  f = {true, st.st_mode & S_IFMT, st.st_mode & 07777, st.st_uid, ""};
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0) {
    f.target = std::to_string(st.st_mode) + "/" + std::to_string(st.st_uid) + "/" +
               std::to_string(st.st_size);
  }
  return f;
}

unsigned modeOf(const std::string& path) { return stateOf(path).mode; }

std::string connectError(Sidecar& s, const std::string& path, int want_status) {
  auto r = s.Call("POST", "/api/v1/system/connect", {{"type", "sqlite"}, {"sqlitePath", path}});
  EXPECT_EQ(r.status, want_status) << path << ": " << r.body;
  return r.status == 200 ? "" : error_of(r);
}

// A workspace path may name anything. Only a regular file that holds a
// database, or one made for it, is opened; anything else is refused as the
// caller's mistake and left exactly as it was: no mode changed, nothing
// written, no journal beside it, and the current database still in use.
TEST(SystemHandler, ConnectRefusesWhatIsNoDatabaseFileAndLeavesItAsItWas) {
  Sidecar s;
  const std::string d = s.dir();
  const std::string notes = d + "/notes.txt";
  test::WriteFile(notes, std::string(4096, 'n'));
  ASSERT_EQ(::chmod(notes.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((d + "/folder").c_str(), 0755), 0);
  const std::string target = d + "/target.db";
  ASSERT_TRUE(database::InitDatabase({"sqlite", target, "", true}));
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), (d + "/link.db").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/nowhere.db").c_str(), (d + "/dangling.db").c_str()), 0);
  // A copy of /dev/null, where this user may make device nodes, is tried
  // before the real one.
  const bool device_copy = ::mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {notes, "holds something other than a database"},
      {d + "/pipe", "is a FIFO, not a database file"},
      {d + "/folder", "is a folder, not a database file"},
      {d + "/link.db", "is a symbolic link, not a database file"},
      {d + "/dangling.db", "is a symbolic link, not a database file"},
      {device_copy ? d + "/null" : "", "is a device, not a database file"},
  };
  for (const auto& c : cases) {
    if (c.path.empty()) continue;
    const FileState before = stateOf(c.path);
    const std::string err = connectError(s, c.path, 400);
    EXPECT_TRUE(err.starts_with("Failed to connect: ")) << err;
    EXPECT_NE(err.find(c.path + ": " + c.error), std::string::npos) << err;
    EXPECT_EQ(stateOf(c.path), before) << c.path;
    EXPECT_FALSE(stateOf(c.path + "-journal").exists) << c.path;
  }
  EXPECT_EQ(test::ReadFile(notes), std::string(4096, 'n'));
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_FALSE(stateOf(d + "/nowhere.db").exists);
  EXPECT_EQ(s.Get("/api/v1/system/diagnostics")["db_path"], d + "/main.db");

  // The machine's own devices only once nothing above was touched.
  ASSERT_FALSE(HasFailure());
  for (const std::string dev : {"/dev/null", "/dev/zero"}) {
    const FileState before = stateOf(dev);
    ASSERT_TRUE(before.exists) << dev;
    const std::string err = connectError(s, dev, 400);
    EXPECT_NE(err.find(dev + ": is a device, not a database file"), std::string::npos) << err;
    EXPECT_EQ(stateOf(dev), before) << dev;
  }
}

// Root may change any file: a link to another user's file is refused all
// the same, and that user's database, connected to directly, keeps its mode.
TEST(SystemHandler, ConnectLeavesFilesOfAnotherOwnerAsTheyWere) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  Sidecar s;
  const std::string theirs = s.dir() + "/theirs.db";
  ASSERT_TRUE(database::InitDatabase({"sqlite", theirs, "", true}));
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
  const std::string link = s.dir() + "/link.db";
  ASSERT_EQ(::symlink(theirs.c_str(), link.c_str()), 0);

  const std::string err = connectError(s, link, 400);
  EXPECT_NE(err.find(link + ": is a symbolic link, not a database file"), std::string::npos) << err;
  EXPECT_EQ(stateOf(theirs), (FileState{true, S_IFREG, 0644, nobody, ""}));

  (void)connectError(s, theirs, 200);
  EXPECT_EQ(s.Get("/api/v1/system/diagnostics")["db_path"], theirs);
  EXPECT_EQ(stateOf(theirs), (FileState{true, S_IFREG, 0644, nobody, ""}));
}

// A new file and the folders made for it are private from the start; an
// existing database of ours, and an empty file (an empty database), are
// tightened once they opened. A folder on the way may be a link.
TEST(SystemHandler, ConnectOpensNewAndExistingDatabasesAndMakesThemPrivate) {
  Sidecar s;
  const std::string nested = s.dir() + "/projects/team/ws.db";
  (void)connectError(s, nested, 200);
  EXPECT_EQ(modeOf(s.dir() + "/projects"), 0700u);
  EXPECT_EQ(modeOf(s.dir() + "/projects/team"), 0700u);
  EXPECT_EQ(modeOf(nested), 0600u);
  EXPECT_EQ(s.Get("/api/v1/system/diagnostics")["db_path"], nested);

  const std::string shared = s.dir() + "/shared.db";
  ASSERT_TRUE(database::InitDatabase({"sqlite", shared, "", true}));
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  const std::string empty = s.dir() + "/empty.db";
  test::WriteFile(empty, "");
  ASSERT_EQ(::chmod(empty.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(s.dir().c_str(), (s.dir() + "/linked").c_str()), 0);
  const std::string throughLink = s.dir() + "/linked/projects/team/ws.db";
  for (const auto& path : {shared, empty, throughLink}) {
    (void)connectError(s, path, 200);
    EXPECT_EQ(modeOf(path), 0600u) << path;
    EXPECT_EQ(s.Get("/api/v1/system/diagnostics")["db_path"], path);
    EXPECT_TRUE(s.db().QueryRow("SELECT COUNT(*) FROM collections")) << path;  // migrated
  }
}

// The workspace path flips between its database and a symbolic link to
// another file while connects run. Each connect either opens the database it
// checked or refuses; the link's target, a database or an empty file, keeps
// its exact bytes and is never what a 200 leaves in use.
TEST(SystemHandler, ConnectRacedAgainstALinkSwapOpensOnlyTheFileItChecked) {
  Sidecar s;
  const std::string d = s.dir();
  const std::string path = d + "/ws.db";
  const std::string kept = d + "/ws-kept.db";  // a second name of the workspace's file
  {
    auto db = database::InitDatabase({"sqlite", path, "", true});
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->Exec("CREATE TABLE workspace_marker (x INTEGER)"));
    (*db)->Close();
  }
  ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);

  const std::string otherDB = d + "/other.db";
  {
    auto db = database::InitDatabase({"sqlite", otherDB, "", false});
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(
        (*db)->Exec("CREATE TABLE other_data (x INTEGER); INSERT INTO other_data VALUES (7)"));
    (*db)->Close();
  }
  const std::string otherEmpty = d + "/other-empty.db";
  test::WriteFile(otherEmpty, "");

  for (const std::string& other : {otherDB, otherEmpty}) {
    const std::string before = test::ReadFile(other);
    // Each flip puts a new name in place of the path in one rename.
    std::atomic<bool> stop{false};
    std::jthread swapper([&] {
      const std::string next = d + "/next";
      for (int i = 0; i < 1'000'000 && !stop; ++i) {
        const int made = i % 2 == 0 ? ::symlink(other.c_str(), next.c_str())
                                    : ::link(kept.c_str(), next.c_str());
        if (made != 0 || ::rename(next.c_str(), path.c_str()) != 0) {
          ADD_FAILURE() << "flip " << i << ": " << std::strerror(errno);
          return;
        }
      }
    });
    // Also when an assertion below ends the test early.
    struct Stop {
      std::atomic<bool>& stop;
      ~Stop() { stop = true; }
    } stopAtEnd{stop};
    for (int i = 0; i < 300; ++i) {
      auto r = s.Call("POST", "/api/v1/system/connect", {{"type", "sqlite"}, {"sqlitePath", path}});
      if (r.status == 200) {
        auto marker =
            s.db().QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE name = 'workspace_marker'");
        ASSERT_TRUE(marker) << marker.error().text();
        ASSERT_EQ((*marker)[0].AsInt64(), 1)
            << other << ": connect " << i << " holds the link's target";
      } else {
        EXPECT_EQ(r.status, 400) << other << ": " << r.body;
        EXPECT_NE(error_of(r).find(": " + path + ": "), std::string::npos) << r.body;
      }
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(test::ReadFile(other) == before) << other << " was written";
    EXPECT_FALSE(stateOf(other + "-journal").exists) << other;

    // Left as the workspace's file, the path connects.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::link(kept.c_str(), path.c_str()), 0);
    (void)connectError(s, path, 200);
  }
}

TEST(SystemHandler, SetupDatabaseValidatesAndCreates) {
  Sidecar s;
  const json good = {{"host", "127.0.0.1"}, {"port", 5432}, {"database", "app_db"}, {"username", "postgres"}};
  struct Case {
    json patch;
    std::string error;
  } cases[] = {
      {{{"port", 0}}, "invalid database connection details"},
      {{{"port", 65536}}, "invalid database connection details"},
      {{{"host", ""}}, "invalid database connection details"},
      {{{"username", ""}}, "invalid database connection details"},
      {{{"database", "1abc"}}, "invalid database name"},
      {{{"database", "a-b"}}, "invalid database name"},
      {{{"database", "x\"; DROP DATABASE postgres; --"}}, "invalid database name"},
      {{{"port", "5432"}}, "json: cannot unmarshal string into field SetupDatabasePayload.port of type int"},
  };
  for (const auto& c : cases) {
    json body = good;
    body.update(c.patch);
    auto r = s.Call("POST", "/api/v1/setup/database", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(error_of(r), c.error) << body.dump();
  }

  // A database that does not exist yet is created on the test cluster, then connected.
  const std::string admin = test::PostgresAdminURL();
  const auto colon = admin.find(':', admin.find('@'));
  const int port = std::stoi(admin.substr(colon + 1));
  const std::string name = "setup_" + std::to_string(::getpid()) + "_" + std::to_string(port);
  auto r = s.Call("POST", "/api/v1/setup/database",
                  {{"host", "127.0.0.1"}, {"port", port}, {"database", name}, {"username", "postgres"}, {"ssl", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"Database setup successful","success":true})");
  EXPECT_TRUE(s.db().IsPostgres());
  EXPECT_TRUE(s.db().QueryRow("SELECT COUNT(*) FROM collections"));  // migrated

  auto bad = s.Call("POST", "/api/v1/setup/database",
                    {{"host", "127.0.0.1"}, {"port", 1}, {"database", "x"}, {"username", "postgres"}, {"password", "pw-9876"}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(error_of(bad).starts_with("Failed to connect and setup database: ")) << bad.body;
  EXPECT_EQ(bad.body.find("pw-9876"), std::string::npos);
  EXPECT_TRUE(s.db().IsPostgres());  // still on the database set up before
}

TEST(SystemHandler, CompleteSetupGatesTheSetupRoutes) {
  Sidecar s;
  EXPECT_EQ(s.Get("/api/v1/setup/check"), json({{"has_admin", false}, {"setup_completed", false}}));
  auto r = s.Call("POST", "/api/v1/setup/complete", json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "Key: 'CompleteSetupPayload.FirebaseToken' Error:Field validation for 'FirebaseToken' failed on the 'required' tag");

  // A failed provisioning leaves set-up open, so it can be completed later.
  ASSERT_TRUE(s.db().Exec("ALTER TABLE users RENAME TO users_away"));
  r = s.Call("POST", "/api/v1/setup/complete", {{"firebase_token", "anything"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "Failed to provision user: no such table: users");
  EXPECT_EQ(s.Get("/api/v1/setup/check")["setup_completed"], false);
  ASSERT_TRUE(s.db().Exec("ALTER TABLE users_away RENAME TO users"));

  r = s.Call("POST", "/api/v1/setup/firebase", {{"config", {{"project_id", "p"}, {"client_email", "e"}}}});
  EXPECT_EQ(r.status, 200);
  r = s.Call("POST", "/api/v1/setup/firebase", {{"config", {{"b", 2}, {"a", 1}}}});
  EXPECT_EQ(r.body, R"({"message":"Firebase configuration saved","success":true})");
  auto saved = s.db().QueryRow("SELECT config_value FROM system_config WHERE config_key = 'firebase_service_account'");
  EXPECT_EQ((*saved)[0].text(), R"({"a":1,"b":2})");

  r = s.Call("POST", "/api/v1/setup/complete", {{"firebase_token", "anything"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Setup completed successfully","success":true})");
  auto user = s.db().QueryRow("SELECT email, name, avatar_url FROM users WHERE id = $1", {kFixedUserID});
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)[1].text(), "Admin User");
  EXPECT_EQ(s.Get("/api/v1/setup/check"), json({{"has_admin", true}, {"setup_completed", true}}));

  for (std::string path : {"/api/v1/setup/database", "/api/v1/setup/firebase", "/api/v1/setup/complete"}) {
    auto again = s.Call("POST", path, {{"firebase_token", "x"}, {"config", json::object()}});
    EXPECT_EQ(again.status, 403) << path;
    EXPECT_EQ(error_of(again), "Setup is already completed") << path;
  }
}

TEST(SystemHandler, SetupRoutesNeedPermissionOutsideDesktopMode) {
  for (std::optional<std::string> allow : {std::optional<std::string>(), std::optional<std::string>("true")}) {
    ScopedEnv env("ALLOW_SYSTEM_SETUP", allow);
    ScopedEnv rate("RATE_LIMIT_REQUESTS", std::nullopt);
    Sidecar s("server");
    const int want = allow ? 400 : 404;
    EXPECT_EQ(s.Call("POST", "/api/v1/setup/database", json::object()).status, allow ? 400 : 404);
    EXPECT_EQ(s.Call("POST", "/api/v1/setup/firebase", json::object()).status, want);
    EXPECT_EQ(s.Call("POST", "/api/v1/setup/complete", json::object()).status, want);
    EXPECT_EQ(s.Call("POST", "/api/v1/system/reset").status, allow ? 200 : 404);
    EXPECT_EQ(s.Call("GET", "/api/v1/setup/check").status, 200);
  }
}

TEST(SystemHandler, PublicConfig) {
  ScopedEnv fb("FIREBASE_CONFIG", R"({"apiKey":"k"})");
  Sidecar s;
  auto cfg = s.Get("/api/v1/public/config", {{"Host", "127.0.0.1:9"}});
  EXPECT_EQ(cfg, json({{"api_url", "http://127.0.0.1:9"}, {"db_configured", true}, {"db_type", "sqlite"},
                       {"firebase_config", R"({"apiKey":"k"})"}}));
  EXPECT_EQ(s.Get("/api/public/config", {{"X-Forwarded-Proto", "https"}, {"Host", "localhost"}})["api_url"],
            "https://localhost");
  // A stored row wins over the environment, even when it is empty.
  ASSERT_TRUE(s.db().Exec("INSERT INTO system_config (config_key, config_value) VALUES ('firebase_config', '')"));
  EXPECT_EQ(s.Get("/api/v1/public/config")["firebase_config"], "");
}

TEST(SystemHandler, ResetClearsTheUserTables) {
  Sidecar s;
  auto& db = s.db();
  const char* seed[] = {
      "INSERT INTO users (id, email) VALUES ('u1', 'a@b')",
      "INSERT INTO collections (id, user_id, name) VALUES ('c1', 'u1', 'C')",
      "INSERT INTO requests (id, collection_id, user_id, name, method, url) VALUES ('r1', 'c1', 'u1', 'R', 'GET', 'http://x')",
      "INSERT INTO projects (id, user_id, name) VALUES ('p1', 'u1', 'P')",
      "INSERT INTO tasks (id, project_id, user_id, title) VALUES ('t1', 'p1', 'u1', 'T')",
      "INSERT INTO teams (id, name, owner_id) VALUES ('tm1', 'Team', 'u1')",
      "INSERT INTO workspaces (id, user_id, name, type) VALUES ('w1', 'u1', 'W', 'personal')",
      "INSERT INTO system_config (config_key, config_value) VALUES ('setup_completed', 'true')",
      "INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o1', 'Org', 'org', 'u1')",
      "INSERT INTO organizations (id, name, slug) VALUES ('o2', 'Ownerless', 'org2')",
  };
  for (const char* q : seed) ASSERT_TRUE(db.Exec(q)) << q;
  ASSERT_TRUE(db.Exec("DROP TABLE task_comments"));  // a file that lacks a table still resets

  auto count = [&](const char* table) { return db.QueryRow(std::string("SELECT COUNT(*) FROM ") + table)->values[0].integer(); };
  auto r = s.Call("POST", "/api/v1/system/reset");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"All data has been reset","success":true})");
  for (const char* t : {"users", "collections", "requests", "projects", "tasks", "teams"}) EXPECT_EQ(count(t), 0) << t;
  EXPECT_EQ(count("workspaces"), 1);
  EXPECT_EQ(count("system_config"), 1);
  EXPECT_EQ(count("sync_metadata"), 3);
  // The users delete cascades: an organization its owner owned goes with it.
  EXPECT_EQ(count("organizations"), 1);
  EXPECT_EQ(s.Get("/api/v1/setup/check"), json({{"has_admin", false}, {"setup_completed", true}}));

  // A reference without delete action refuses the reset, which then changes nothing.
  for (const char* q : seed) (void)db.Exec(q);
  ASSERT_TRUE(db.Exec("INSERT INTO organization_access_keys (id, organization_id, name, token, created_by) "
                      "VALUES ('k1', 'o2', 'key', 'atk_1', 'u1')"));
  r = s.Call("POST", "/api/v1/system/reset");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "Failed to clear users: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(count("collections"), 1);
  EXPECT_EQ(count("requests"), 1);
  EXPECT_EQ(count("tasks"), 1);

  // The shell's full-text table and triggers on clipboard_items do not stop a reset.
  ASSERT_TRUE(db.Exec("DELETE FROM organization_access_keys"));
  ASSERT_TRUE(db.Exec("CREATE VIRTUAL TABLE clipboard_search USING fts5(id UNINDEXED, content_text);"
                      "CREATE TRIGGER clipboard_ad AFTER DELETE ON clipboard_items BEGIN "
                      "DELETE FROM clipboard_search WHERE id = old.id; END;"));
  ASSERT_TRUE(db.Exec("INSERT INTO clipboard_items (id, user_id, organization_id, content_type) VALUES ('cb', 'u1', 'tm1', 'text')"));
  r = s.Call("POST", "/api/v1/system/reset");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("clipboard_items"), 0);
}

}  // namespace
}  // namespace velquin::api
