#include "internal/config/config.hpp"

#include <charconv>
#include <cstdlib>

namespace velquin::config {

std::string getEnv(const char* key, std::string_view fallback) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

int64_t getEnvAsInt(const char* key, int64_t fallback) {
  const std::string v = getEnv(key, "");
  if (v.empty()) return fallback;
  const char* b = v.data();
  const char* e = v.data() + v.size();
  if (*b == '+') ++b;  // a leading plus sign is a valid decimal integer
  int64_t out = 0;
  auto r = std::from_chars(b, e, out);
  if (r.ec != std::errc() || r.ptr != e || b == e) return fallback;
  return out;
}

bool getEnvBool(const char* key, bool fallback) {
  const std::string v = getEnv(key, "");
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return fallback;
}

namespace {

// A connection-text value in single quotes, so blanks, quotes and an "="
// inside it stay part of it.
std::string quoted(std::string_view v) {
  std::string out = "'";
  for (char ch : v) {
    if (ch == '\\' || ch == '\'') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

std::string Config::GetDSN() const {
  std::string dsn =
      "host=" + quoted(DBHost) + " port=" + std::to_string(DBPort) + " user=" + quoted(DBUser);
  if (!DBPassword.empty()) dsn += " password=" + quoted(DBPassword);
  dsn += " dbname=" + quoted(DBName) + " sslmode=" + quoted(DBSSLMode);
  return dsn;
}

base::UserDirs LoadUserDirs() {
  return {.xdg_config_home = getEnv("XDG_CONFIG_HOME", ""), .home = getEnv("HOME", "")};
}

base::Result<Config> Load() {
  LoadDotEnv();
  Config c;
  c.DBHost = getEnv("DB_HOST", "localhost");
  c.DBPort = getEnvAsInt("DB_PORT", 5432);
  c.DBUser = getEnv("DB_USER", "postgres");
  c.DBPassword = getEnv("DB_PASSWORD", "");
  c.DBName = getEnv("DB_NAME", "velquin_db");
  c.DBSSLMode = getEnv("DB_SSLMODE", "disable");
  c.DatabaseURL = getEnv("DATABASE_URL", "");
  c.ServerPort = getEnvAsInt("APP_PORT", 8080);
  c.AppEnv = getEnv("APP_ENV", "development");
  c.LogLevel = getEnv("LOG_LEVEL", "info");
  c.JWTSecret = getEnv("JWT_SECRET", "");
  c.EncryptionKey = getEnv("ENCRYPTION_KEY", "");
  c.SyncIntervalSeconds = getEnvAsInt("SYNC_INTERVAL_SECONDS", 30);
  c.SQLitePath = getEnv("SQLITE_PATH", "");
  c.SidecarPort = getEnv("PORT", "0");
  if (getEnv("DB_TYPE", "") == "postgres" && c.DatabaseURL.empty() && c.DBPassword.empty()) {
    return base::fail("DB_PASSWORD is required for PostgreSQL");
  }
  return c;
}

ModeConfig LoadModeConfig() {
  ModeConfig m;
  m.Mode = getEnv("DEPLOYMENT_MODE", kModeDesktop);
  if (m.Mode == kModeDesktop) {
    m.EnableMDNS = false;
    m.EnableAuth = false;
    m.EnableSync = getEnvBool("ENABLE_SYNC", true);
  } else {
    m.EnableMDNS = getEnvBool("ENABLE_MDNS", true);
    m.EnableAuth = getEnvBool("ENABLE_AUTH", true);
    m.EnableSync = true;
  }
  return m;
}

ModeConfig ServerModeConfig() {
  ModeConfig m;
  m.Mode = kModeServer;
  m.EnableMDNS = getEnvBool("ENABLE_MDNS", true);
  m.EnableAuth = getEnvBool("ENABLE_AUTH", true);
  m.EnableSync = true;
  return m;
}

namespace {

// A whole-number key of the team server: the default when unset or empty,
// else a whole number from `min` to `max`. A value that is no such number
// stops the start: a server on some other port or database than the one
// meant would be found by no desktop, and a guess at a bound is no bound.
base::Result<int64_t> wholeSetting(const char* key, int64_t fallback, int64_t min, int64_t max) {
  const std::string v = getEnv(key, "");
  if (v.empty()) return fallback;
  const char* b = v.data();
  const char* e = v.data() + v.size();
  if (*b == '+') ++b;
  int64_t n = 0;
  auto r = std::from_chars(b, e, n);
  if (b == e || r.ec != std::errc() || r.ptr != e || n < min || n > max) {
    return base::fail(std::string(key) + " is \"" + v + "\"; it must be a whole number from " +
                      std::to_string(min) + " to " + std::to_string(max));
  }
  return n;
}

base::Result<int64_t> portSetting(const char* key, int64_t fallback, int64_t min) {
  return wholeSetting(key, fallback, min, 65535);
}

}  // namespace

base::Result<ServeConfig> LoadServeConfig(const Config& c) {
  ServeConfig s;
  s.Host = getEnv("APP_HOST", "0.0.0.0");
  auto port = portSetting("APP_PORT", 8080, 0);
  if (!port) return base::fail(port.error());
  s.Port = *port;
  auto db_port = portSetting("DB_PORT", 5432, 1);
  if (!db_port) return base::fail(db_port.error());
  auto pool_wait = wholeSetting("DB_POOL_WAIT_SECONDS", kDefaultPoolWaitSeconds, 1, 3600);
  if (!pool_wait) return base::fail(pool_wait.error());
  s.PoolWaitSeconds = *pool_wait;

  const std::string type = getEnv("DB_TYPE", "postgres");
  if (type != "postgres") {
    return base::fail("the team server runs on PostgreSQL only; DB_TYPE is \"" + type + "\"");
  }
  bool keys = false;
  for (const char* k : {"DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME", "DB_SSLMODE"}) {
    keys = keys || !getEnv(k, "").empty();
  }
  if (!c.DatabaseURL.empty()) {
    s.DatabaseURL = c.DatabaseURL;
  } else if (keys) {
    Config db = c;
    db.DBPort = *db_port;
    s.DatabaseURL = db.GetDSN();
  } else {
    return base::fail(
        "no database given: set DATABASE_URL (postgres://user:password@host:port/name) or the "
        "DB_HOST, DB_PORT, DB_USER, DB_PASSWORD and DB_NAME keys");
  }

  s.LogDir = getEnv("SERVER_LOG_DIR", "");
  if (s.LogDir.empty()) {
    const std::string state = getEnv("XDG_STATE_HOME", "");
    const std::string home = getEnv("HOME", "");
    if (state.starts_with('/')) {
      s.LogDir = state + "/velquin-server";
    } else if (!home.empty()) {
      s.LogDir = home + "/.local/state/velquin-server";
    } else {
      return base::fail("no log folder: set SERVER_LOG_DIR");
    }
  }

  s.TrustedProxies = ParseAddressRanges(getEnv("TRUSTED_PROXIES", ""));
  if (!s.TrustedProxies.unparsed.empty()) {
    return base::fail("TRUSTED_PROXIES: \"" + s.TrustedProxies.unparsed.front() +
                      "\" is not an address or CIDR range");
  }
  s.AppEnv = getEnv("APP_ENV", "");
  return s;
}

}  // namespace velquin::config
