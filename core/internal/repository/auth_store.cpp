/*
 * Keeps the rows that tell who a request comes from: it creates or refreshes users at sign-in,
 * finds the user and organization behind an access key and reads a user's status. findAccessKey
 * and touchAccessKey both go by the stored digest, but only the lookup tests that the key still
 * works, so the stamp belongs after it. Functions that return a Result pass database errors on;
 * the service account read and the use stamp swallow them.
 */
#include "internal/repository/auth_store.hpp"

#include "internal/repository/helpers.hpp"

namespace velquin::repository {

std::string firebaseServiceAccount(database::Manager& db) {
  auto rows = db.Query(
      "SELECT config_value FROM system_config WHERE config_key = 'firebase_service_account'");
  // The tests go from the outside in, so the value is indexed only once a row with at least one
  // column is known to exist.
  if (rows && !rows->empty() && !rows->rows[0].empty()) return rows->rows[0][0].AsText();
  return "";
}

base::Result<SignedInUser> provisionSignIn(database::Manager& db, const std::string& uid,
                                           const std::string& email, const std::string& name,
                                           const std::string& picture) {
  if (db.GetConfig().Type == database::kPostgres) {
    // A first sign-in inserts the row; a later one with a new e-mail updates that same row. Status
    // is not in the SET list, so one set by an administrator survives further sign-ins.
    auto res = db.Exec(
        "INSERT INTO users (firebase_uid, email, display_name, photo_url, last_login) "
        "VALUES ($1, $2, $3, $4, CURRENT_TIMESTAMP) "
        "ON CONFLICT(firebase_uid) DO UPDATE SET email = EXCLUDED.email, display_name = "
        "EXCLUDED.display_name, "
        "photo_url = EXCLUDED.photo_url, last_login = CURRENT_TIMESTAMP",
        {uid, email, name, picture});
    if (!res) return base::fail(res.error());
    // The upsert was given no id, so the row's own id has to be looked up by the provider's uid.
    auto rows = db.Query("SELECT id, status FROM users WHERE firebase_uid = $1", {uid});
    if (!rows) return base::fail(rows.error());
    if (rows->empty()) return base::fail(base::NoRowsError());
    return SignedInUser{rows->rows[0][0].AsText(), rows->rows[0][1].AsNullableText()};
  }
  // SQLite's users table has no firebase_uid: the provider's uid is the row id.
  auto res = db.Exec(
      "INSERT INTO users (id, email, name, avatar_url, updated_at) VALUES ($1, $2, $3, $4, "
      "CURRENT_TIMESTAMP) "
      "ON CONFLICT(id) DO UPDATE SET email = excluded.email, name = excluded.name, "
      "avatar_url = excluded.avatar_url, updated_at = CURRENT_TIMESTAMP",
      {uid, email, name, picture});
  if (!res) return base::fail(res.error());
  return SignedInUser{uid, std::nullopt};
}

base::Result<std::optional<AccessKeyRow>> findAccessKey(database::Manager& db,
                                                        const std::string& hash) {
  auto rows = db.Query(
      // A key stops working once its creator is no longer an active member.
      "SELECT k.created_by, k.organization_id FROM organization_access_keys k "
      "JOIN organization_members m ON m.organization_id = k.organization_id AND m.user_id = "
      "k.created_by "
      "AND m.status = 'active' WHERE k.token = $1 AND k.revoked_at IS NULL",
      {hash});
  if (!rows) return base::fail(rows.error());
  // An unknown digest, a revoked key and a creator who is no longer active all end here and cannot
  // be told apart.
  if (rows->empty()) return std::optional<AccessKeyRow>();
  return AccessKeyRow{rows->rows[0][0].AsText(), rows->rows[0][1].AsText()};
}

base::Result<std::optional<UserStatusRow>> userStatus(database::Manager& db,
                                                      const std::string& userID) {
  auto rows = db.Query("SELECT status FROM users WHERE id = $1", {userID});
  if (!rows) return base::fail(rows.error());
  // Two kinds of absence: an empty outer optional means no such user, while an empty Status inside
  // means the user exists with a NULL status.
  if (rows->empty()) return std::optional<UserStatusRow>();
  return UserStatusRow{rows->rows[0][0].AsNullableText()};
}

void touchAccessKey(database::Manager& db, const std::string& hash, const base::Time& at) {
  (void)db.Exec("UPDATE organization_access_keys SET last_used_at = $1 WHERE token = $2",
                {timeArg(db, at), hash});
}

}  // namespace velquin::repository
