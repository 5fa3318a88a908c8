#include "internal/config/api_options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "base/log.hpp"
#include "internal/config/config.hpp"
#include "internal/config/executor.hpp"

namespace velquin::config {

namespace {

// The variable as set, "" when unset.
std::string raw(const char* key) {
  const char* v = std::getenv(key);
  return v != nullptr ? v : "";
}

// A decimal integer above 0, an optional leading plus sign allowed; else the fallback.
int64_t positive(const char* key, int64_t fallback) {
  const std::string s = raw(key);
  if (s.empty()) return fallback;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;
  int64_t n = 0;
  auto r = std::from_chars(b, e, n);
  if (r.ec != std::errc() || r.ptr != e || n <= 0) return fallback;
  return n;
}

}  // namespace

AuthOptions LoadAuthOptions() {
  AuthOptions o;
  o.FirebaseDisabled = raw("ENABLE_AUTH") == "false";
  o.FirebaseCredentialsJSON = raw("FIREBASE_CREDENTIALS_JSON");
  o.FirebaseCredentialsPath = getEnv("FIREBASE_CREDENTIALS_PATH", "./firebase-admin-key.json");
  o.FirebaseConfig = raw("FIREBASE_CONFIG");
  o.DevAuthToken = raw("DEV_AUTH_TOKEN");
  o.DevAuthTokenAlt = raw("DEV_AUTH_TOKEN_ALT");
  o.DevelopmentTokensAllowed =
      raw("ALLOW_SYSTEM_SETUP") == "true" || raw("APP_ENV") == "development";
  o.AdminUserIDs = raw("ADMIN_USER_IDS");
  return o;
}

AIOptions LoadAIOptions() { return {raw("AI_MODEL"), raw("AI_API_URL"), raw("AI_API_KEY")}; }

constexpr std::chrono::milliseconds kMaxScriptTimeout = std::chrono::hours(24 * 365);

std::optional<std::chrono::milliseconds> LoadScriptTimeout() {
  // No plus sign here: the bound is written as plain digits.
  const std::string s = raw("SCRIPT_TIMEOUT_MS");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (!s.empty() && ec == std::errc() && end == s.data() + s.size() && n > 0) {
    // Past a year is as good as none, and a deadline that far off still fits the clock.
    return std::min(std::chrono::milliseconds(n), kMaxScriptTimeout);
  }
  return std::nullopt;
}

int64_t LoadScriptMemoryLimitMiB() {
  return positive("SCRIPT_MEMORY_LIMIT_MB", kDefaultScriptMemoryLimitMiB);
}

int64_t LoadScriptResultsLimitMiB() {
  return positive("SCRIPT_RESULTS_LIMIT_MB", kDefaultScriptResultsLimitMiB);
}

size_t LoadScriptMaxWorkers() {
  const int64_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<size_t>(positive("SCRIPT_MAX_WORKERS", cores));
}

APIOptions LoadAPIOptions(bool serverMode) {
  APIOptions o;
  o.MaxRequestBodyBytes = positive("MAX_REQUEST_BODY_BYTES", kDefaultRequestBodyBytes);
  o.CORSAllowedOrigins = raw("CORS_ALLOWED_ORIGINS");
  o.AllowSystemSetup = raw("ALLOW_SYSTEM_SETUP") == "true";
  o.RateLimitRequests = positive("RATE_LIMIT_REQUESTS", kDefaultRateLimitRequests);
  // Only a team server limits; a limit it cannot read is kept at the default,
  // but not without a word.
  if (const std::string limit = raw("RATE_LIMIT_REQUESTS");
      serverMode && !limit.empty() && positive("RATE_LIMIT_REQUESTS", 0) == 0) {
    base::log::Printf(
        "⚠️  RATE_LIMIT_REQUESTS: \"{}\" is not a whole number above 0; the limit is {} "
        "requests per client and minute",
        limit, kDefaultRateLimitRequests);
  }
  o.ScriptTimeout = LoadScriptTimeout();
  o.Auth = LoadAuthOptions();
  o.AI = LoadAIOptions();
  o.Executor = LoadExecutorOptions(serverMode);
  return o;
}

}  // namespace velquin::config
