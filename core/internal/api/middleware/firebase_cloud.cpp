/*
 * Resolves an access key to its creator and organization through the key's hash, using the Manager
 * that InitFirebase stored.
 */
#include "base/time.hpp"
#include "internal/api/middleware/auth.hpp"
#include "internal/api/middleware/firebase_state.hpp"
#include "internal/repository/auth_store.hpp"

namespace velquin::middleware {

base::Result<AccessKeyOwner> ValidateAccessKey(std::string_view key) {
  database::Manager* db = detail::databaseManager();
  // A missing Manager or wrong prefix is refused before any hashing or query.
  if (db == nullptr || !key.starts_with("atk_")) return base::fail("invalid access key");
  const std::string hash = hashAccessToken(key);
  auto found = repository::findAccessKey(*db, hash);
  // An error here is the database's; a successful but empty result means no such key.
  if (!found) return base::fail(LookupFailed("access key look-up failed", found.error()));
  if (!*found) return base::fail("invalid access key");
  AccessKeyOwner owner{(*found)->CreatedBy, (*found)->OrganizationID};
  if (db->IsPostgres()) {
    // A key acts as its creator, so a suspended creator's keys stop too.
    auto status = repository::userStatus(*db, owner.UserID);
    if (!status) return base::fail(LookupFailed("key creator look-up failed", status.error()));
    if (!*status) return base::fail("invalid access key");
    if ((*status)->Status && *(*status)->Status != "active") return base::fail(kInactiveUserText);
  }
  // Reached only after every check has passed, so a refused key is not touched.
  repository::touchAccessKey(*db, hash, base::Time::Now().UTC());
  return owner;
}

}  // namespace velquin::middleware
