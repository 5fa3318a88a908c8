// The statements the authentication steps run: the sign-in provider's
// service account kept in `system_config`, the user row a provider sign-in
// creates or refreshes, and the lookup and use stamp of organization access
// keys. Owned by the repository package; the middleware calls it. Free
// functions over the shared Manager, taking the connection on every call, so
// they run on many request threads at once.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "internal/database/manager.hpp"

namespace velquin::repository {

// The stored `firebase_service_account` value; "" when there is none or it
// cannot be read.
std::string firebaseServiceAccount(database::Manager& db);

// The server's row of a provider sign-in after it was created or refreshed
// (e-mail, name, picture and last login).
struct SignedInUser {
  std::string ID;
  std::optional<std::string> Status;  // PostgreSQL only; NULL reads as absent
};

// On PostgreSQL the row is keyed by the provider's uid and its own id and
// status are read back (the no-rows error when it vanished meanwhile); on
// SQLite the provider's uid is the row id and no status is kept.
base::Result<SignedInUser> provisionSignIn(database::Manager& db, const std::string& uid,
                                           const std::string& email, const std::string& name,
                                           const std::string& picture);

// The creator and organization of the unrevoked key with this stored hash,
// as long as the creator is an active member of it; none when there is no
// such key. A failed query is an error, never "no such key": the caller must
// not take a database fault for a bad credential.
struct AccessKeyRow {
  std::string CreatedBy;
  std::string OrganizationID;
};
base::Result<std::optional<AccessKeyRow>> findAccessKey(database::Manager& db,
                                                        const std::string& hash);

// A user's status (absent for a NULL one); none when there is no such user,
// an error when the query failed.
struct UserStatusRow {
  std::optional<std::string> Status;
};
base::Result<std::optional<UserStatusRow>> userStatus(database::Manager& db,
                                                      const std::string& userID);

// Stamps `last_used_at` of the key; failures are ignored (a use stamp is not
// worth refusing the request over).
void touchAccessKey(database::Manager& db, const std::string& hash, const base::Time& at);

}  // namespace velquin::repository
