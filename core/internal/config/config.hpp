// The sidecar's configuration: values from the environment (filled first from
// a `.env` file) and the deployment mode. Load and LoadModeConfig read the
// process environment; call them from the entry before other threads start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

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

  // A PostgreSQL key=value connection text from the database fields.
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
