// The HTTP API's settings, read once from the environment at start-up and
// handed to the router, which passes each part to the step or handler that
// needs it: the request body limit, CORS, the destructive set-up routes, the
// team server's rate limit, sign-in (the identity provider's credentials,
// development tokens, administrators), the AI service, the script time bound
// and the executor's client options. Owned by the config package. The Load
// functions read the process environment: call them from start-up (or a
// test's set-up), before other threads start. The structs are plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/http/client.hpp"

namespace velquin::config {

// How a caller signs in.
struct AuthOptions {
  bool FirebaseDisabled = false;        // ENABLE_AUTH is exactly "false"
  std::string FirebaseCredentialsJSON;  // FIREBASE_CREDENTIALS_JSON
  // FIREBASE_CREDENTIALS_PATH, else "./firebase-admin-key.json".
  std::string FirebaseCredentialsPath;
  std::string FirebaseConfig;   // FIREBASE_CONFIG: the provider's public configuration
  std::string DevAuthToken;     // DEV_AUTH_TOKEN; empty matches nothing
  std::string DevAuthTokenAlt;  // DEV_AUTH_TOKEN_ALT; empty matches nothing
  // ALLOW_SYSTEM_SETUP is "true" or APP_ENV is "development".
  bool DevelopmentTokensAllowed = false;
  std::string AdminUserIDs;  // ADMIN_USER_IDS: comma-separated user ids, none by default
};

// The outside service that writes documentation.
struct AIOptions {
  std::string Model;  // AI_MODEL; empty: the handler's default model
  std::string URL;    // AI_API_URL; empty: the build's default endpoint
  std::string Key;    // AI_API_KEY; empty: nothing is sent
};

inline constexpr int64_t kDefaultRequestBodyBytes = 20 << 20;
inline constexpr int64_t kDefaultRateLimitRequests = 100;

struct APIOptions {
  // MAX_REQUEST_BODY_BYTES when it is a decimal integer above 0, else 20 MiB.
  int64_t MaxRequestBodyBytes = kDefaultRequestBodyBytes;
  std::string CORSAllowedOrigins;  // CORS_ALLOWED_ORIGINS as given, "*" opens the API
  bool AllowSystemSetup = false;   // ALLOW_SYSTEM_SETUP is exactly "true"
  // RATE_LIMIT_REQUESTS (per client and minute, team server) when it is a
  // decimal integer above 0, else 100 (a team server logs a warning naming a
  // value it could not use).
  int64_t RateLimitRequests = kDefaultRateLimitRequests;
  // SCRIPT_TIMEOUT_MS when it is a positive number of milliseconds; unset:
  // the script engine's own bound.
  std::optional<std::chrono::milliseconds> ScriptTimeout;
  AuthOptions Auth;
  AIOptions AI;
  httpclient::ClientOptions Executor;  // LoadExecutorOptions(serverMode)
};

AuthOptions LoadAuthOptions();
AIOptions LoadAIOptions();
// SCRIPT_TIMEOUT_MS as APIOptions::ScriptTimeout reads it.
std::optional<std::chrono::milliseconds> LoadScriptTimeout();
// What one script may hold, in MiB: SCRIPT_MEMORY_LIMIT_MB when it is a
// decimal integer above 0, else 512.
inline constexpr int64_t kDefaultScriptMemoryLimitMiB = 512;
int64_t LoadScriptMemoryLimitMiB();
// What one script's answer may bring back (its tests and the variables it
// changed), in MiB: SCRIPT_RESULTS_LIMIT_MB when it is a decimal integer
// above 0, else 16.
inline constexpr int64_t kDefaultScriptResultsLimitMiB = 16;
int64_t LoadScriptResultsLimitMiB();
// How many scripts run at once, each in a worker of its own; calls past it
// wait their turn: SCRIPT_MAX_WORKERS when it is a decimal integer above 0,
// else the number of cores.
size_t LoadScriptMaxWorkers();
// `serverMode`: the team server, whose executor is always guarded.
APIOptions LoadAPIOptions(bool serverMode);

}  // namespace velquin::config
