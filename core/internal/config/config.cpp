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

std::string Config::GetDSN() const {
  return "host=" + DBHost + " port=" + std::to_string(DBPort) + " user=" + DBUser +
         " password=" + DBPassword + " dbname=" + DBName + " sslmode=" + DBSSLMode;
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

}  // namespace velquin::config
