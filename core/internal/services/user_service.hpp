// Registered users of a team server: registration by e-mail, the look-ups
// the account and invitation flows need, profile changes and onboarding.
//
// Owned by the services package; one instance, made when the router is
// built, shared by the account handler and the invitation service. It holds
// only the Manager, so every method may run on many request threads at once.
// The statements need the server database's `users` columns; on the
// sidecar's SQLite file they fail.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/services/records.hpp"

namespace velquin::services {

class UserService {
 public:
  explicit UserService(database::Manager& db) : db_(db) {}

  base::Result<User> RegisterUser(const std::string& email,
                                  const std::optional<std::string>& firebaseUID,
                                  const std::optional<std::string>& displayName,
                                  bool emailVerified);
  // Exact, case-sensitive match; the first row.
  base::Result<User> GetUserByEmail(const std::string& email);
  base::Result<User> GetUserByID(const std::string& id);
  // An absent value keeps the stored one. A missing row is no failure.
  base::Status UpdateUserProfile(const std::string& id,
                                 const std::optional<std::string>& displayName,
                                 const std::optional<std::string>& avatarURL);
  base::Status CompleteOnboarding(const std::string& id);

 private:
  database::Manager& db_;
};

std::unique_ptr<UserService> NewUserService(database::Manager& db);

}  // namespace velquin::services
