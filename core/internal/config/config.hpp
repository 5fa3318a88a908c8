// The sidecar's configuration: values from the environment (filled first from
// a `.env` file), the deployment mode, and the team server's own settings.
// Load, LoadModeConfig, ServerModeConfig and LoadServeConfig read the process
// environment; call them from the entry before other threads start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/datadir.hpp"
#include "base/error.hpp"
#include "internal/config/address_ranges.hpp"

namespace velquin::config {

struct Config {
  std::string DBHost;
  int64_t DBPort = 0;
  std::string DBUser;
  std::string DBPassword;
  std::string DBName;
  std::string DBSSLMode;
  std::string DatabaseURL;
  int64_t ServerPort = 0;
  std::string AppEnv;
  std::string LogLevel;
  std::string JWTSecret;
  std::string EncryptionKey;
  int64_t SyncIntervalSeconds = 0;
  std::string SQLitePath;   // SQLITE_PATH: the desktop sidecar's database; empty: the data folder's
  std::string SidecarPort;  // PORT: the desktop sidecar's listening port as given, "0" picks one

  // A PostgreSQL key=value connection text from the database fields, each
  // value quoted; an empty password is left out.
  std::string GetDSN() const;
};

using DeploymentMode = std::string;
inline constexpr std::string_view kModeDesktop = "desktop";
inline constexpr std::string_view kModeServer = "server";

struct ModeConfig {
  DeploymentMode Mode;
  bool EnableMDNS = false;
  bool EnableAuth = false;
  bool EnableSync = false;

  bool IsDesktopMode() const { return Mode == kModeDesktop; }
  bool IsServerMode() const { return Mode == kModeServer; }
};

base::Result<Config> Load();
ModeConfig LoadModeConfig();

// The mode of `velquin serve`: server mode whatever DEPLOYMENT_MODE says,
// ENABLE_AUTH and ENABLE_MDNS read as in server mode, sync on.
ModeConfig ServerModeConfig();

inline constexpr int64_t kDefaultPoolWaitSeconds = 10;

// The team server's settings (`velquin serve`).
struct ServeConfig {
  std::string Host;         // APP_HOST: the listening address, "0.0.0.0" (all interfaces)
  int64_t Port = 0;         // APP_PORT, default 8080; 0 lets the system pick
  std::string LogDir;       // SERVER_LOG_DIR, else $XDG_STATE_HOME/velquin-server,
                            // else $HOME/.local/state/velquin-server
  std::string DatabaseURL;  // DATABASE_URL, else GetDSN() when a DB_* key is set
  // TRUSTED_PROXIES: the proxies whose X-Forwarded-For names the client;
  // none by default.
  AddressRanges TrustedProxies;
  // APP_ENV as given, "" when unset (Config::AppEnv then says "development").
  std::string AppEnv;
  // DB_POOL_WAIT_SECONDS: how long a request waits for a free database
  // connection before it answers 503 "Database busy".
  int64_t PoolWaitSeconds = kDefaultPoolWaitSeconds;
};

// Fails with a text that names the setting to give: no database (neither
// DATABASE_URL nor any DB_* key), DB_TYPE other than "postgres", APP_PORT
// that is not a whole number from 0 to 65535 or DB_PORT one from 1 to 65535,
// DB_POOL_WAIT_SECONDS one from 1 to 3600 (the value is named), a
// TRUSTED_PROXIES entry that is no address or
// range, or no log folder.
base::Result<ServeConfig> LoadServeConfig(const Config& c);

// XDG_CONFIG_HOME and HOME, which the data folder is found from
// (base::DataDir).
base::UserDirs LoadUserDirs();

// The value of the variable, or the default when it is unset or empty.
std::string getEnv(const char* key, std::string_view fallback);
int64_t getEnvAsInt(const char* key, int64_t fallback);
bool getEnvBool(const char* key, bool fallback);

// The `.env` step: loads .env from the working folder, else searches the
// working folder and up to four above it (".env", then "core/.env").
// Variables already in the environment, even empty ones, are never replaced.
void LoadDotEnv();

// Reads a `.env` file and sets the keys that are absent from the environment.
base::Status LoadEnvFile(const std::string& path);

}  // namespace velquin::config
