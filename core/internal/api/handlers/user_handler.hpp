// The sign-in record (/auth/login), team creation (/teams) and the desktop
// sign-in hand-off (/auth/exchange), with the process-wide exchange store.
//
// Owned by the handlers package; one UserHandler built with the router. The
// handler holds references and a copy of the sign-in settings; the exchange store is shared by all
// requests and guards its map with a mutex (every call holds it for its own
// duration only), so all of it may be used from many threads.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "internal/config/api_options.hpp"
#include "internal/database/manager.hpp"
#include "internal/repository/user_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::handlers {

struct ExchangeData {
  std::string Token;
  nlohmann::ordered_json User;  // stored as posted
  base::Time CreatedAt;
};

// {"token", "user", "CreatedAt"}, the time in the process's local offset.
nlohmann::ordered_json ToJSON(const ExchangeData& d);

class ExchangeStore {
 public:
  using Clock = std::function<base::Time()>;
  static constexpr int64_t kMaxAgeSeconds = 300;
  static constexpr size_t kMaxEntries = 10000;
  // The bytes of the hand-offs held at once (session ids, tokens and users
  // as JSON text): the route is public, so what it keeps is bounded.
  static constexpr size_t kMaxBytes = 16 << 20;

  explicit ExchangeStore(Clock clock = nullptr) : clock_(std::move(clock)) {}

  // Stamps the hand-off with the current time and keeps it under the id,
  // replacing an earlier one; expired entries are dropped first, and while
  // the store is full (kMaxEntries, kMaxBytes) the oldest entries make room:
  // a desktop takes its hand-off within seconds, so the oldest are the ones
  // least likely still wanted. False, and nothing is kept, for a hand-off
  // larger than kMaxBytes on its own.
  [[nodiscard]] bool Store(const std::string& sessionID, ExchangeData data);
  // The hand-off, removed in the same step, so it is handed out once; one
  // older than kMaxAgeSeconds is not returned.
  std::optional<ExchangeData> Take(const std::string& sessionID);
  size_t Size() const;
  size_t Bytes() const;

 private:
  // A hand-off as kept: the user as its JSON text, whose size is what it costs.
  struct Entry {
    std::string Token;
    std::string User;
    base::Time CreatedAt;
    size_t bytes = 0;
  };

  base::Time now() const { return clock_ ? clock_() : base::Time::Now(); }
  bool expired(const base::Time& createdAt, const base::Time& at) const {
    return at.Unix() - createdAt.Unix() > kMaxAgeSeconds;
  }
  void eraseLocked(std::map<std::string, Entry>::iterator it);

  Clock clock_;
  mutable std::mutex mu_;  // guards data_ and bytes_
  std::map<std::string, Entry> data_;
  size_t bytes_ = 0;
};

// The one store of the process, empty at start.
ExchangeStore& GlobalExchangeStore();

// The Firebase project whose ID tokens the sign-in routes accept: the
// service account's `project_id` (system_config, FIREBASE_CREDENTIALS_JSON,
// FIREBASE_CREDENTIALS_PATH), else `projectId` of the public configuration
// (system_config 'firebase_config', FIREBASE_CONFIG); "" when none.
std::string configuredFirebaseProject(database::Manager& db, const config::AuthOptions& auth);

class UserHandler {
 public:
  // The largest body POST /auth/exchange reads: a token and a user record.
  static constexpr int64_t kMaxExchangeBody = 64 << 10;

  UserHandler(repository::UserRepository& users, database::Manager& db, config::AuthOptions auth,
              ExchangeStore& exchange = GlobalExchangeStore())
      : userRepo_(users), db_(db), auth_(std::move(auth)), exchange_(exchange) {}

  void HandleUpsertUser(web::Context& c);
  void HandleCreateTeam(web::Context& c);
  void ExchangeToken(web::Context& c);
  void PollToken(web::Context& c);

 private:
  // The audience to verify against: the configured project, else the
  // caller's (with a warning); nullopt when the caller names another one.
  std::optional<std::string> audience(const std::string& requested);

  repository::UserRepository& userRepo_;
  database::Manager& db_;
  const config::AuthOptions auth_;
  ExchangeStore& exchange_;
};

}  // namespace velquin::handlers
