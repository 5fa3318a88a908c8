/*
 * Runs the settings loaders against the real process environment and working folder and compares
 * what they return with expected values. The tests are mostly tables: a row's variables are put in
 * place with ScopedEnv, where nullopt means unset and "" means set but empty, then the loader is
 * called and its fields are checked. The loaders read the environment when called, so the guards
 * have to be alive before the call. Environment and working folder belong to the whole process, so
 * a test clears the variables its result depends on instead of relying on the machine it runs on.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/config/address_ranges.hpp"
#include "internal/config/api_options.hpp"
#include "internal/config/config.hpp"
#include "internal/config/executor.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::config {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// Moves the process into a folder for one scope, since the `.env` lookup starts from the working
// folder. Declare it after the TempDir it enters: locals are destroyed in reverse order, so the
// process leaves the folder before the TempDir's destructor runs.
struct ScopedCwd {
  // The member initializer runs before the constructor body, so this holds the folder from before
  // the change.
  std::string old = fs::current_path().string();
  explicit ScopedCwd(const std::string& dir) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old); }
};

// One file holds a line for each form the reader accepts, and the results are read back with
// getenv, because LoadEnvFile returns only a status and delivers its values through the
// environment.
TEST(DotEnv, ParsesTheCommonForm) {
  TempDir tmp;
  // The C++ escapes are one level above the file's own: "\\n" here is a backslash and an n in the
  // file, while "\n" is a real line end. VQ_EXPORTED ends in "\r\n" to cover files with Windows
  // line ends, and VQ_MULTI has a real line end inside its quotes.
  test::WriteFile(tmp.file(".env"),
                  "# comment\n"
                  "VQ_PLAIN=value with spaces   # trailing comment\n"
                  "export VQ_EXPORTED=yes\r\n"
                  "VQ_DOUBLE=\"a\\nb \\\"q\\\" # not a comment\"\n"
                  "VQ_SINGLE='raw \\n $HOME'\n"
                  "VQ_MULTI=\"line1\nline2\"\n"
                  "VQ_EMPTY=\n"
                  "VQ_SET_EMPTY=from-file\n"
                  "VQ_SET=from-file\n");
  // These two are in the environment before the load, so the file's "from-file" must not reach
  // them.
  ScopedEnv set("VQ_SET", "from-env");
  ScopedEnv set_empty("VQ_SET_EMPTY", "");
  // The other keys have to be absent, since a value left in the environment would win over the
  // file and hide what the parser did.
  ScopedEnv a("VQ_PLAIN", std::nullopt), b("VQ_EXPORTED", std::nullopt), c("VQ_DOUBLE", std::nullopt),
      d("VQ_SINGLE", std::nullopt), e("VQ_MULTI", std::nullopt), f("VQ_EMPTY", std::nullopt);
  ASSERT_TRUE(LoadEnvFile(tmp.file(".env")));
  // The value is cut at the " #", which leaves two blanks at its end, and the trim takes those
  // off. The blanks between the words stay.
  EXPECT_STREQ(std::getenv("VQ_PLAIN"), "value with spaces");
  EXPECT_STREQ(std::getenv("VQ_EXPORTED"), "yes");
  // Double quotes turn the backslash pairs into a line end and plain quotes, and keep the "#" that
  // would end an unquoted value.
  EXPECT_STREQ(std::getenv("VQ_DOUBLE"), "a\nb \"q\" # not a comment");
  // Single quotes keep the backslash and the n as two characters, and $HOME is not replaced by the
  // variable's value.
  EXPECT_STREQ(std::getenv("VQ_SINGLE"), "raw \\n $HOME");
  EXPECT_STREQ(std::getenv("VQ_MULTI"), "line1\nline2");
  // A key with nothing after "=" is set to an empty value, not left unset; getenv would give a
  // null pointer then and this check would fail.
  EXPECT_STREQ(std::getenv("VQ_EMPTY"), "");
  // The process environment wins, also when it holds an empty value.
  EXPECT_STREQ(std::getenv("VQ_SET"), "from-env");
  EXPECT_STREQ(std::getenv("VQ_SET_EMPTY"), "");

  // The first line is well formed and the second has neither "=" nor ":", so the parse fails after
  // VQ_OK was already read.
  test::WriteFile(tmp.file("bad.env"), "VQ_OK=1\nthis line has no separator\n");
  ScopedEnv ok("VQ_OK", std::nullopt);
  EXPECT_FALSE(LoadEnvFile(tmp.file("bad.env")));
  EXPECT_EQ(std::getenv("VQ_OK"), nullptr);  // nothing of a broken file applies
}

// The nearest folder wins, and within one folder ".env" comes before "core/.env". The second case
// shows which rule is stronger: "core/.env" in the working folder beats a plain ".env" one folder
// up.
TEST(DotEnv, SearchOrder) {
  // The working folder is root/a/b/c/d/e; each case places .env files.
  struct Case {
    std::vector<std::string> files;  // relative to root, each holding VQ_FROM=<path>
    std::string want;                // "" when nothing is loaded
  } cases[] = {
      {{"a/b/c/d/e/.env", "a/b/c/d/e/core/.env"}, "a/b/c/d/e/.env"},
      {{"a/b/c/d/e/core/.env", "a/b/c/d/.env"}, "a/b/c/d/e/core/.env"},
      {{"a/b/c/d/core/.env"}, "a/b/c/d/core/.env"},
      {{"a/b/c/d/.env", "a/b/c/d/core/.env"}, "a/b/c/d/.env"},
      {{"a/.env"}, "a/.env"},  // four folders up
      {{".env"}, ""},          // five up: beyond the search
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // Made for each case, as most cases place no file in the deepest folder, which must still
    // exist to be entered.
    fs::create_directories(tmp.file("a/b/c/d/e"));
    for (const auto& f : c.files) {
      fs::create_directories(fs::path(tmp.file(f)).parent_path());
      // Each file holds its own relative path, so the value found afterwards tells which file was
      // loaded.
      test::WriteFile(tmp.file(f), "VQ_FROM=" + f + "\n");
    }
    // Without this, the value loaded for one case could stay set and keep the next case's file
    // from applying.
    ScopedEnv from("VQ_FROM", std::nullopt);
    ScopedCwd cwd(tmp.file("a/b/c/d/e"));
    LoadDotEnv();
    const char* got = std::getenv("VQ_FROM");
    // A null pointer from getenv counts as "", which is what the case beyond the search expects.
    EXPECT_EQ(got ? std::string(got) : "", c.want) << c.files.front();
  }
}

// Covers the defaults with nothing set, the numbers that fall back, and the one combination that
// makes Load fail: DB_TYPE "postgres" with neither a password nor a URL.
TEST(Config, LoadDefaultsAndThePostgresCheck) {
  TempDir tmp;
  // Load fills the environment from a `.env` file first, so the test moves to an empty folder to
  // keep a developer's own file out of the result.
  ScopedCwd cwd(tmp.path());
  // The guards are made in a loop but have to last to the end of the test, so the vector owns
  // them.
  std::vector<std::unique_ptr<ScopedEnv>> clear;
  for (const char* k : {"DB_HOST", "DB_PORT", "DB_TYPE", "DB_PASSWORD", "DATABASE_URL", "APP_PORT",
                        "APP_ENV", "SYNC_INTERVAL_SECONDS"}) {
    clear.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
  }
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DBHost, "localhost");
  EXPECT_EQ(cfg->DBPort, 5432);
  EXPECT_EQ(cfg->DBName, "velquin_db");
  EXPECT_EQ(cfg->ServerPort, 8080);
  EXPECT_EQ(cfg->AppEnv, "development");
  EXPECT_EQ(cfg->SyncIntervalSeconds, 30);
  {
    // Load is lenient: text that is no number gives the default, and a leading plus is accepted,
    // so "+9090" is 9090. LoadServeConfig is the one that refuses a bad port.
    ScopedEnv port("DB_PORT", "not-a-number"), app("APP_PORT", "+9090");
    EXPECT_EQ(Load()->DBPort, 5432);
    EXPECT_EQ(Load()->ServerPort, 9090);
  }
  {
    ScopedEnv type("DB_TYPE", "postgres");
    auto bad = Load();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "DB_PASSWORD is required for PostgreSQL");
    // The password is still unset here; the URL alone satisfies the check.
    ScopedEnv url("DATABASE_URL", "postgres://x@h/db");
    EXPECT_TRUE(Load());
  }
  // The URL's guard ended with the block above, so there is again no URL and no password. Load
  // succeeds because the type is compared with its case, and "Postgres" does not start the check.
  ScopedEnv capital("DB_TYPE", "Postgres");
  EXPECT_TRUE(Load());
}

// In desktop mode mDNS and auth stay off whatever their variables say, and only ENABLE_SYNC
// counts. In other modes sync stays on even with "0", and the other two default to on. A word that
// is no boolean gives the default: "maybe" leaves sync on and "nah" leaves mDNS on.
TEST(Config, ModeSwitches) {
  struct Case {
    // Optional, so that a row can leave a variable unset.
    std::optional<std::string> mode, mdns, auth, sync;
    std::string want_mode;
    bool want_mdns, want_auth, want_sync;
  } cases[] = {
      {std::nullopt, "true", "true", std::nullopt, "desktop", false, false, true},
      {"desktop", std::nullopt, std::nullopt, "F", "desktop", false, false, false},
      {"desktop", std::nullopt, std::nullopt, "maybe", "desktop", false, false, true},
      {"server", std::nullopt, std::nullopt, "0", "server", true, true, true},
      {"server", "False", "0", std::nullopt, "server", false, false, true},
      {"Desktop", "nah", "TRUE", std::nullopt, "Desktop", true, true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv m("DEPLOYMENT_MODE", c.mode), d("ENABLE_MDNS", c.mdns), a("ENABLE_AUTH", c.auth),
        s("ENABLE_SYNC", c.sync);
    ModeConfig mc = LoadModeConfig();
    EXPECT_EQ(mc.Mode, c.want_mode);
    EXPECT_EQ(mc.EnableMDNS, c.want_mdns) << c.want_mode;
    EXPECT_EQ(mc.EnableAuth, c.want_auth) << c.want_mode;
    EXPECT_EQ(mc.EnableSync, c.want_sync) << c.want_mode;
    // For "Desktop" both predicates are false: the mode is kept as given and compared with its
    // case, yet its switches follow the server's rules.
    EXPECT_EQ(mc.IsDesktopMode(), c.want_mode == "desktop");
    EXPECT_EQ(mc.IsServerMode(), c.want_mode == "server");
  }
}

// Text values stand in single quotes and the port is written bare. Quoting keeps a value with a
// blank, such as "velquin db", from ending at the blank.
TEST(Config, ConnectionTextQuotesEveryValue) {
  Config c;
  c.DBHost = "db.internal";
  c.DBPort = 6543;
  c.DBUser = "team";
  c.DBName = "velquin db";
  c.DBSSLMode = "require";
  // No password: none is written, so "dbname=..." is never read as one.
  EXPECT_EQ(c.GetDSN(),
            "host='db.internal' port=6543 user='team' dbname='velquin db' sslmode='require'");
  // The quote and the backslash each get a backslash in front, while the blank needs only the
  // surrounding quotes. So p w'x\y becomes p w\'x\\y.
  c.DBPassword = R"(p w'x\y)";
  EXPECT_EQ(
      c.GetDSN(),
      R"(host='db.internal' port=6543 user='team' password='p w\'x\\y' dbname='velquin db' sslmode='require')");
}

// Runs both steps of the team server's start, Load and then LoadServeConfig on its result. The
// rows cover which source wins for the database and the log folder, and the texts of the refusals.
TEST(Config, ServeSettings) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  // Every one of these is cleared before a row is applied, HOME included, so a row has to give
  // whatever its log folder is found from. A variable that a row sets must be listed here too, or
  // its value could come from the machine running the test.
  const char* keys[] = {
      "DATABASE_URL",   "DB_TYPE",        "DB_HOST",    "DB_PORT",         "DB_USER",
      "DB_PASSWORD",    "DB_NAME",        "DB_SSLMODE", "APP_HOST",        "APP_PORT",
      "SERVER_LOG_DIR", "XDG_STATE_HOME", "HOME",       "TRUSTED_PROXIES", "DB_POOL_WAIT_SECONDS"};
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    // Compared as the beginning of the text, so a row may give only the part that matters, as the
    // "80 " row does.
    std::string error;  // "" when it loads
    // The defaults let a row stop early: refusal rows give the error alone, and others leave out
    // the port, proxies and wait when these stay at 8080, none and 10 seconds.
    std::string url = "", host = "", log_dir = "";
    int64_t port = 8080;
    std::string proxies = "";  // as the start-up line shows them
    int64_t pool_wait = 10;
  } cases[] = {
      {{{"DATABASE_URL", "postgres://u@h/d"}, {"HOME", "/home/u"}},
       "",
       "postgres://u@h/d",
       "0.0.0.0",
       "/home/u/.local/state/velquin-server"},
      // The URL wins over the keys.
      {{{"DATABASE_URL", "postgres://u@h/d"},
        {"DB_HOST", "other"},
        {"SERVER_LOG_DIR", "/var/log/vq"}},
       "",
       "postgres://u@h/d",
       "0.0.0.0",
       "/var/log/vq"},
      {{{"DB_HOST", "db"},
        {"APP_HOST", "127.0.0.1"},
        {"APP_PORT", "0"},
        {"XDG_STATE_HOME", "/st"},
        {"HOME", "/home/u"}},
       "",
       "host='db' port=5432 user='postgres' dbname='velquin_db' sslmode='disable'",
       "127.0.0.1",
       "/st/velquin-server",
       0},
      // A relative XDG_STATE_HOME is not taken.
      {{{"DB_NAME", "n"}, {"XDG_STATE_HOME", "st"}, {"HOME", "/h"}},
       "",
       "host='localhost' port=5432 user='postgres' dbname='n' sslmode='disable'",
       "0.0.0.0",
       "/h/.local/state/velquin-server"},
      {{{"HOME", "/h"}}, "no database given: set DATABASE_URL", "", "", ""},
      {{{"DB_TYPE", "postgres"}, {"DB_PASSWORD", "pw"}, {"HOME", "/h"}},
       "",
       "host='localhost' port=5432 user='postgres' password='pw' dbname='velquin_db' "
       "sslmode='disable'",
       "0.0.0.0",
       "/h/.local/state/velquin-server"},
      {{{"DATABASE_URL", "postgres://u@h/d"}, {"DB_TYPE", "sqlite"}, {"HOME", "/h"}},
       "the team server runs on PostgreSQL only; DB_TYPE is \"sqlite\"",
       "",
       "",
       ""},
      {{{"DB_PORT", "+6543"}, {"APP_PORT", "+9090"}, {"HOME", "/h"}},
       "",
       "host='localhost' port=6543 user='postgres' dbname='velquin_db' sslmode='disable'",
       "0.0.0.0",
       "/h/.local/state/velquin-server",
       9090},
      // A port that is no port stops the start, naming what was given.
      {{{"DATABASE_URL", "postgres://u@h/d"}, {"APP_PORT", "65536"}, {"HOME", "/h"}},
       "APP_PORT is \"65536\"; it must be a whole number from 0 to 65535"},
      {{{"DATABASE_URL", "postgres://u@h/d"}, {"APP_PORT", "-1"}, {"HOME", "/h"}},
       "APP_PORT is \"-1\"; it must be a whole number from 0 to 65535"},
      {{{"DATABASE_URL", "postgres://u@h/d"}, {"APP_PORT", "abc"}, {"HOME", "/h"}},
       "APP_PORT is \"abc\"; it must be a whole number from 0 to 65535"},
      {{{"DATABASE_URL", "postgres://u@h/d"}, {"APP_PORT", "80 "}, {"HOME", "/h"}},
       "APP_PORT is \"80 \""},
      {{{"DB_HOST", "db"}, {"DB_PORT", "x"}, {"HOME", "/h"}},
       "DB_PORT is \"x\"; it must be a whole number from 1 to 65535"},
      {{{"DATABASE_URL", "postgres://u@h/d"}, {"DB_PORT", "0"}, {"HOME", "/h"}},
       "DB_PORT is \"0\"; it must be a whole number from 1 to 65535"},
      {{{"DATABASE_URL", "postgres://u@h/d"}, {"DB_POOL_WAIT_SECONDS", "30"}, {"HOME", "/h"}},
       "",
       "postgres://u@h/d",
       "0.0.0.0",
       "/h/.local/state/velquin-server",
       8080,
       "",
       30},
      {{{"DATABASE_URL", "postgres://u@h/d"}, {"DB_POOL_WAIT_SECONDS", "0"}, {"HOME", "/h"}},
       "DB_POOL_WAIT_SECONDS is \"0\"; it must be a whole number from 1 to 3600"},
      {{{"DATABASE_URL", "postgres://u@h/d"}, {"DB_POOL_WAIT_SECONDS", "1.5"}, {"HOME", "/h"}},
       "DB_POOL_WAIT_SECONDS is \"1.5\"; it must be a whole number from 1 to 3600"},
      {{{"DATABASE_URL", "postgres://u@h/d"},
        {"TRUSTED_PROXIES", " 10.0.0.0/8,, 127.0.0.1 ,::ffff:192.0.2.1, fd00::/8"},
        {"HOME", "/h"}},
       "",
       "postgres://u@h/d",
       "0.0.0.0",
       "/h/.local/state/velquin-server",
       8080,
       "10.0.0.0/8, 127.0.0.1/32, 192.0.2.1/32, fd00::/8"},
      {{{"DATABASE_URL", "postgres://u@h/d"},
        {"TRUSTED_PROXIES", "127.0.0.1, proxy.internal"},
        {"HOME", "/h"}},
       "TRUSTED_PROXIES: \"proxy.internal\" is not an address or CIDR range"},
      {{{"DATABASE_URL", "postgres://u@h/d"}, {"TRUSTED_PROXIES", "10.0.0.0/33"}, {"HOME", "/h"}},
       "TRUSTED_PROXIES: \"10.0.0.0/33\" is not an address or CIDR range"},
      {{{"DATABASE_URL", "postgres://u@h/d"}}, "no log folder: set SERVER_LOG_DIR", "", "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // The clearing comes first and the row's values second; the other way round the row would be
    // wiped out before the load.
    for (const char* k : keys) env.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    // A refusal row has no URL, so its error text names it in a failure message.
    const std::string label = c.error.empty() ? c.url : c.error;
    auto cfg = Load();
    // Load has to succeed for refusal rows as well. With DB_PORT "x" it falls back to the default,
    // and the refusal comes from LoadServeConfig.
    ASSERT_TRUE(cfg) << label;
    auto s = LoadServeConfig(*cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << label;
      EXPECT_TRUE(s.error().text().starts_with(c.error)) << s.error().text();
      // A refused result holds no settings, so the checks below do not apply.
      continue;
    }
    ASSERT_TRUE(s) << label << ": " << s.error().text();
    EXPECT_EQ(s->DatabaseURL, c.url);
    EXPECT_EQ(s->Host, c.host) << label;
    EXPECT_EQ(s->Port, c.port) << label;
    EXPECT_EQ(s->LogDir, c.log_dir) << label;
    EXPECT_EQ(s->TrustedProxies.String(), c.proxies) << label;
    EXPECT_EQ(s->PoolWaitSeconds, c.pool_wait) << label;
  }
}

TEST(Config, TrustedProxiesAreAddressesAndRanges) {
  const AddressRanges proxies = ParseAddressRanges("10.1.0.0/16, 2001:db8::1, ::ffff:192.0.2.1");
  struct Case {
    const char* address;
    bool want;
  } cases[] = {{"10.1.200.3", true},   {"10.2.0.1", false},       {"2001:db8::1", true},
               {"2001:db8::2", false}, {"192.0.2.1", true},       {"::ffff:10.1.0.9", true},
               {"10.1.0.0/16", false}, {"not-an-address", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(proxies.Contains(c.address), c.want) << c.address;
  // Blanks and commas alone give an empty list.
  EXPECT_TRUE(ParseAddressRanges(" , ").empty());
}

// The data folder's values as given: base::DataDir decides which one counts.
TEST(Config, UserDirsAsGiven) {
  {
    // A relative folder is handed on unchanged; it is not dropped or made absolute at this step.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
    test::ScopedEnv home("HOME", "/home/someone");
    auto dirs = LoadUserDirs();
    EXPECT_EQ(dirs.xdg_config_home, "relative");
    EXPECT_EQ(dirs.home, "/home/someone");
  }
  // Unset variables arrive as empty strings, so the caller cannot tell unset from empty.
  test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv home("HOME", std::nullopt);
  auto dirs = LoadUserDirs();
  EXPECT_EQ(dirs.xdg_config_home, "");
  EXPECT_EQ(dirs.home, "");
}

// DEPLOYMENT_MODE "desktop" changes neither the mode nor the auth default. ENABLE_AUTH still turns
// auth off with "false" or "0", and a word that is no boolean, such as "maybe", leaves it on.
TEST(Config, ServerModeWhateverTheDeploymentModeSays) {
  struct Case {
    std::optional<std::string> mode, auth;
    bool want_auth;
  } cases[] = {{std::nullopt, std::nullopt, true},
               {"desktop", std::nullopt, true},
               {"desktop", "false", false},
               {"server", "0", false},
               {std::nullopt, "maybe", true}};
  for (const auto& c : cases) {
    ScopedEnv m("DEPLOYMENT_MODE", c.mode), a("ENABLE_AUTH", c.auth);
    ModeConfig mc = ServerModeConfig();
    EXPECT_TRUE(mc.IsServerMode());
    EXPECT_EQ(mc.EnableAuth, c.want_auth) << c.mode.value_or("-") << " " << c.auth.value_or("-");
    EXPECT_TRUE(mc.EnableSync);
  }
}

// The guard outside a team server follows the desktop's two settings; a
// team server has it on whatever they say.
TEST(ExecutorOptions, WhenTheGuardIsOn) {
  // The mode is compared exactly, so "Server" leaves the guard off, while the switch takes "true"
  // in any case and nothing else: "yes" and "" keep the guard on. In the last row the switch is
  // "true" and the guard stays on because serverMode is set.
  struct Case {
    bool serverMode;
    std::optional<std::string> mode, allow;
    bool want;
  } cases[] = {
      {false, "server", std::nullopt, true},
      {false, "server", "yes", true},
      {false, "server", "", true},
      {false, "server", "true", false},
      {false, "server", "TRUE", false},
      {false, "server", "True", false},
      {false, "Server", std::nullopt, false},
      {false, "desktop", std::nullopt, false},
      {false, std::nullopt, std::nullopt, false},
      {true, std::nullopt, std::nullopt, true},
      {true, "server", "true", true},
  };
  for (const auto& c : cases) {
    ScopedEnv mode("DEPLOYMENT_MODE", c.mode);
    ScopedEnv allow("ALLOW_PRIVATE_REQUEST_TARGETS", c.allow);
    // Unset, so that the team server rows build no range rule and only the switch is looked at.
    ScopedEnv ranges(kAllowPrivateRequestRanges, std::nullopt);
    EXPECT_EQ(LoadExecutorOptions(c.serverMode).block_private_targets, c.want)
        << c.serverMode << " " << c.mode.value_or("-") << "/" << c.allow.value_or("-");
  }
}

// 10485760 is the limit the options start with, 10 * 1024 * 1024. It stays for zero, for negative
// values and for text that is not wholly a number, so "12x" is not read as 12.
TEST(ExecutorOptions, ResponseBodyLimit) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {{std::nullopt, 10485760}, {"0", 10485760}, {"-1", 10485760}, {"lots", 10485760},
               {"12x", 10485760},        {"", 10485760},  {"100", 100},     {"+5", 5}};
  for (const auto& c : cases) {
    ScopedEnv v("MAX_RESPONSE_BODY_BYTES", c.value);
    EXPECT_EQ(LoadExecutorOptions(false).max_response_body_bytes, c.want)
        << c.value.value_or("(unset)");
  }
}

// Only a team server lets listed private ranges through.
TEST(ExecutorOptions, TeamServerRanges) {
  // Dereferences the parse result at once, so pass it only well-formed addresses.
  const auto ip = [](const char* text) { return *httpclient::IPAddress::Parse(text); };
  // The blanks around the first range are dropped, and the piece that is no range is skipped
  // without losing the one before it.
  ScopedEnv ranges(kAllowPrivateRequestRanges, " 127.0.0.0/8 , not-a-range");
  const auto server = LoadExecutorOptions(true);
  // Stops the test when no rule was set, as calling an empty std::function throws.
  ASSERT_TRUE(server.is_blocked);
  EXPECT_FALSE(server.is_blocked(ip("127.0.0.5")));
  EXPECT_TRUE(server.is_blocked(ip("10.0.0.5")));
  EXPECT_FALSE(server.is_blocked(ip("203.0.113.7")));   // public stays public
  EXPECT_FALSE(LoadExecutorOptions(false).is_blocked);  // the client's own rule

  // With no list even a team server gets no rule of its own, and block_private_targets works
  // alone.
  ScopedEnv none(kAllowPrivateRequestRanges, std::nullopt);
  EXPECT_FALSE(LoadExecutorOptions(true).is_blocked);
}

// Stricter than the other number settings: "+5" is refused here, though MAX_RESPONSE_BODY_BYTES
// takes it. Anything but plain digits above zero gives no value.
TEST(APIOptions, ScriptTimeout) {
  struct Case {
    std::optional<std::string> env;
    std::optional<int64_t> want;  // nullopt: the engine's own bound
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},   {"0", std::nullopt}, {"-5", std::nullopt},
      {"+5", std::nullopt},         {"5x", std::nullopt}, {"250", 250},
      // A bound past any deadline the clock can hold is a year.
      {"10000000000000", int64_t{365} * 24 * 3600 * 1000}};
  for (const auto& c : cases) {
    ScopedEnv e("SCRIPT_TIMEOUT_MS", c.env);
    const auto got = LoadScriptTimeout();
    // Asserted first, so that inside the branch below both optionals are known to hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.env.value_or("<unset>");
    if (got) {
      EXPECT_EQ(got->count(), *c.want);
    }
  }
}

// ENABLE_AUTH turns Firebase off only as the exact text "false"; "FALSE" and "0" leave it on,
// unlike in LoadModeConfig. An empty path counts as unset. ALLOW_SYSTEM_SETUP "true" permits
// development tokens even in production, "yes" does not, and APP_ENV "Development" with a capital
// does not either. With everything unset they are refused, although Config::AppEnv then says
// "development".
TEST(APIOptions, SignInSettings) {
  struct Case {
    std::optional<std::string> enableAuth, path, allowSetup, appEnv;
    bool disabled;
    std::string wantPath;
    bool devAllowed;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, "./firebase-admin-key.json",
       false},
      {"false", "", "true", "production", true, "./firebase-admin-key.json", true},
      {"FALSE", "/k.json", "TRUE", "development", false, "/k.json", true},
      {"0", "/k.json", "yes", "Development", false, "/k.json", false},
  };
  for (const auto& c : cases) {
    ScopedEnv a("ENABLE_AUTH", c.enableAuth), p("FIREBASE_CREDENTIALS_PATH", c.path),
        s("ALLOW_SYSTEM_SETUP", c.allowSetup), e("APP_ENV", c.appEnv);
    const AuthOptions o = LoadAuthOptions();
    EXPECT_EQ(o.FirebaseDisabled, c.disabled) << c.enableAuth.value_or("<unset>");
    EXPECT_EQ(o.FirebaseCredentialsPath, c.wantPath);
    EXPECT_EQ(o.DevelopmentTokensAllowed, c.devAllowed) << c.appEnv.value_or("<unset>");
  }
}

}  // namespace
}  // namespace velquin::config
