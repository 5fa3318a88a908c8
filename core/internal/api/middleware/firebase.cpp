/*
 * Signs users in with Firebase ID tokens and maps each provider uid to a local user id.
 * InitFirebase must run first: it stores the Manager and, once per process, finds credentials and
 * publishes the client. A request then passes through FirebaseAuthMiddleware to
 * ValidateFirebaseToken, which verifies the token, looks in a short-lived cache and otherwise
 * provisions the user in the database. stateMu guards the client, Manager and options,
 * firebaseOnce the set-up flag, and cacheMux the cache.
 */
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "base/log.hpp"
#include "internal/api/middleware/auth.hpp"
#include "internal/api/middleware/firebase_state.hpp"
#include "internal/api/middleware/firebase_testing.hpp"
#include "internal/repository/auth_store.hpp"

namespace velquin::middleware {

namespace {

using base::log::Print;
using base::log::Printf;

// Written while the router is built, read by every request.
std::shared_mutex stateMu;
std::shared_ptr<firebase::App> firebaseApp;
// Requests copy this pointer under the lock and use the copy after releasing it, so a client in
// use outlives a reset of the global.
std::shared_ptr<const firebase::Client> firebaseAuth;
database::Manager* dbMgr = nullptr;
firebase::Options firebaseOptions;  // empty in production

// The one-time guard of the set-up; a flag rather than std::once_flag so
// tests can start again.
std::mutex firebaseOnce;
// Guarded by firebaseOnce, and set before the set-up runs, so a failed set-up is not tried again
// by a later InitFirebase.
bool firebaseSetUp = false;

// Provider uid to the `users` id of an active user. An entry lives a short
// while only, so a row changed or removed behind the program's back stops
// counting soon; the program's own changes drop it at once (ForgetUser).
struct cachedUser {
  std::string id;
  // Steady time, so a change of the wall clock neither prolongs nor shortens an entry.
  std::chrono::steady_clock::time_point until;
};
constexpr std::chrono::seconds kUserCacheLife{60};
std::shared_mutex cacheMux;
std::unordered_map<std::string, cachedUser> userCache;

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The database wins over the environment text, and that over the file. The first source present is
// final: the later ones are not tried if its content proves unusable. No source at all gives
// nullopt, which setUp treats as "auth off" and not as an error.
std::optional<firebase::Credentials> findCredentials(database::Manager* manager,
                                                     const config::AuthOptions& options) {
  if (manager != nullptr) {
    std::string value = repository::firebaseServiceAccount(*manager);
    if (!value.empty()) {
      Print("✓ Loading Firebase credentials from database");
      return firebase::Credentials::FromJSON(std::move(value));
    }
  }
  if (std::string json = options.FirebaseCredentialsJSON; !json.empty()) {
    Print("✓ Loading Firebase credentials from env (FIREBASE_CREDENTIALS_JSON)");
    return firebase::Credentials::FromJSON(std::move(json));
  }
  std::string path = options.FirebaseCredentialsPath;
  if (fileExists(path)) {
    Printf("✓ Loading Firebase credentials from file: {}", path);
    return firebase::Credentials::FromFile(std::move(path));
  }
  return std::nullopt;
}

base::Status setUp(database::Manager* manager, const config::AuthOptions& auth) {
  auto creds = findCredentials(manager, auth);
  if (!creds) {
    Print("⚠️  Firebase credentials not found (DB/File) - Firebase auth disabled");
    return {};
  }
  firebase::Options options;
  {
    // Copies the options under a brief lock, so building the app and client does not block readers
    // of the state. The lock must be gone before the exclusive one below is taken, since a
    // shared_mutex cannot be upgraded.
    std::shared_lock lock(stateMu);
    options = firebaseOptions;
  }
  auto app = firebase::NewApp(*creds, std::move(options));
  if (!app) return base::fail_wrap("error initializing firebase app", app.error());
  auto client = (*app)->Auth();
  if (!client) return base::fail_wrap("error getting firebase auth client", client.error());
  {
    // Both pointers are published together, and only once both exist, so a failure above leaves
    // Firebase off.
    std::unique_lock lock(stateMu);
    firebaseApp = *app;
    firebaseAuth = *client;
  }
  Print("✓ Firebase Admin SDK initialized successfully");
  return {};
}

// A claim that is missing or not a string counts as empty text, so odd token content cannot make
// the typed get throw.
std::string textClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : "";
}

// Runs on a cache miss and returns the id of the user's row. A row without a Status counts as
// active; any Status other than "active" is refused with the exact text that IsInactiveUser looks
// for.
base::Result<std::string> provision(database::Manager& db, const firebase::Token& token) {
  const std::string email = textClaim(token.Claims, "email");
  const std::string name = textClaim(token.Claims, "name");
  const std::string picture = textClaim(token.Claims, "picture");
  auto user = repository::provisionSignIn(db, token.UID, email, name, picture);
  if (!user) return base::fail(user.error());
  // A suspended account keeps its row but not its access.
  if (user->Status && *user->Status != "active") return base::fail(kInactiveUserText);
  return user->ID;
}

}  // namespace

namespace detail {

std::shared_ptr<const firebase::Client> firebaseAuthClient() {
  std::shared_lock lock(stateMu);
  return firebaseAuth;
}

database::Manager* databaseManager() {
  std::shared_lock lock(stateMu);
  return dbMgr;
}

}  // namespace detail

// The Manager is stored before the one-time check, so a repeated call replaces it without redoing
// the set-up. firebaseOnce is held throughout the set-up, so a concurrent caller waits until it
// has finished.
base::Status InitFirebase(database::Manager* manager, const config::AuthOptions& options) {
  if (options.FirebaseDisabled) {
    Print("⚠️  Firebase disabled by configuration (ENABLE_AUTH=false)");
    return {};
  }
  {
    std::unique_lock lock(stateMu);
    dbMgr = manager;
  }
  std::lock_guard once(firebaseOnce);
  if (firebaseSetUp) return {};
  firebaseSetUp = true;
  return setUp(manager, options);
}

bool IsFirebaseEnabled() { return detail::firebaseAuthClient() != nullptr; }

base::Result<std::string> ValidateFirebaseToken(std::string_view idToken) {
  auto client = detail::firebaseAuthClient();
  if (!client) return base::fail("firebase not initialized");
  // Verification comes before the cache look-up, so a cached user never lets a rejected token
  // through.
  auto token = client->VerifyIDToken(idToken);
  if (!token) return base::fail_wrap("invalid firebase token", token.error());
  // Taken before the database work, so an entry's life counts from the start of the look-up. With
  // now at 100 s the entry ends at 160 s: a request at 159 s hits, one at 160 s provisions again.
  const auto now = std::chrono::steady_clock::now();
  {
    std::shared_lock lock(cacheMux);
    auto it = userCache.find(token->UID);
    if (it != userCache.end() && !it->second.id.empty() && now < it->second.until) {
      return it->second.id;
    }
  }
  database::Manager* db = detail::databaseManager();
  if (db == nullptr) return base::fail("database not initialized");
  auto id = provision(*db, *token);
  if (!id) {
    // Drops the expired entry of a user who could not be confirmed. The inactive error is passed
    // on unwrapped because IsInactiveUser compares the whole text.
    std::unique_lock lock(cacheMux);
    userCache.erase(token->UID);
    if (IsInactiveUser(id.error())) return base::fail(id.error());
    // Only a row that vanished meanwhile says something about the user; any
    // other failure is the database's.
    if (id.error().is(base::ErrorKind::kNoRows)) {
      return base::fail_wrap("failed to provision authenticated user", id.error());
    }
    return base::fail(LookupFailed("failed to provision authenticated user", id.error()));
  }
  {
    std::unique_lock lock(cacheMux);
    userCache[token->UID] = {*id, now + kUserCacheLife};
  }
  return id;
}

bool IsInactiveUser(const base::Error& err) { return err.text() == kInactiveUserText; }

// The cache is keyed by provider uid but callers know the local id, so this scans the whole map
// and drops each entry that carries the id.
void ForgetUser(const std::string& userID) {
  std::unique_lock lock(cacheMux);
  std::erase_if(userCache, [&](const auto& entry) { return entry.second.id == userID; });
}

void ForgetAllUsers() {
  std::unique_lock lock(cacheMux);
  userCache.clear();
}

web::HandlerFunc FirebaseAuthMiddleware() {
  return [](web::Context& c) {
    auto client = detail::firebaseAuthClient();
    if (!client) {
      c.AbortWithStatusJSON(503, {{"error", "Firebase authentication not available"}});
      return;
    }
    const std::string header = c.GetHeader("Authorization");
    if (header.empty()) {
      c.AbortWithStatusJSON(401, {{"error", "Authorization header required"}});
      return;
    }
    // Stricter than AuthMiddleware: exactly "Bearer", one blank, the token.
    const size_t blank = header.find(' ');
    // "Bearer abc" passes, while "bearer abc" and "Bearer a b" are refused. "Bearer " passes with
    // an empty token, which is left to VerifyIDToken.
    if (blank == std::string::npos || header.substr(0, blank) != "Bearer" ||
        header.find(' ', blank + 1) != std::string::npos) {
      c.AbortWithStatusJSON(401, {{"error", "Invalid authorization format"}});
      return;
    }
    const std::string_view idToken = std::string_view(header).substr(blank + 1);
    // Verified here for the uid and claims, since ValidateFirebaseToken returns only the local
    // user id.
    auto token = client->VerifyIDToken(idToken);
    if (!token) {
      c.AbortWithStatusJSON(401, {{"error", "Invalid or expired token"}});
      return;
    }
    auto userID = ValidateFirebaseToken(idToken);
    // The specific errors are tested before the general 401, so a suspended user gets 403 and a
    // failed look-up is answered as database trouble, not as a bad sign-in.
    if (!userID && IsInactiveUser(userID.error())) {
      c.AbortWithStatusJSON(403, {{"error", kInactiveUserText}});
      return;
    }
    if (!userID && IsLookupFailure(userID.error())) {
      AbortDatabaseUnavailable(c, userID.error());
      return;
    }
    if (!userID) {
      c.AbortWithStatusJSON(401, {{"error", "Failed to provision authenticated user"}});
      return;
    }
    caller::Caller who = caller::SignedInCaller(std::move(*userID));
    who.FirebaseUID = token->UID;
    if (auto email = token->Claims.find("email");
        email != token->Claims.end() && email->is_string()) {
      who.Email = email->get<std::string>();
    }
    // Only the boolean true counts as verified; a missing claim or the string "true" leaves the
    // flag false.
    auto verified = token->Claims.find("email_verified");
    who.EmailVerified =
        verified != token->Claims.end() && verified->is_boolean() && verified->get<bool>();
    caller::SetCaller(c, std::move(who));
    c.Next();
  };
}

namespace testing {

// Read once during set-up, so this must come before the InitFirebase it is meant for.
void SetFirebaseOptions(firebase::Options options) {
  std::unique_lock lock(stateMu);
  firebaseOptions = std::move(options);
}

// Each lock is released before the next is taken. InitFirebase takes stateMu while holding
// firebaseOnce, so nesting them the other way round here could deadlock.
void ResetFirebase() {
  {
    std::unique_lock lock(stateMu);
    firebaseApp.reset();
    firebaseAuth.reset();
    dbMgr = nullptr;
  }
  {
    std::lock_guard once(firebaseOnce);
    firebaseSetUp = false;
  }
  std::unique_lock lock(cacheMux);
  userCache.clear();
}

// Counts expired entries too, since nothing removes them merely because their time is up.
size_t UserCacheSize() {
  std::shared_lock lock(cacheMux);
  return userCache.size();
}

}  // namespace testing

}  // namespace velquin::middleware
