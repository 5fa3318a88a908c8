#include "base/time.hpp"
#include "internal/api/middleware/auth.hpp"
#include "internal/api/middleware/firebase_state.hpp"

namespace velquin::middleware {

base::Result<AccessKeyOwner> ValidateAccessKey(std::string_view key) {
  database::Manager* db = detail::databaseManager();
  if (db == nullptr || !key.starts_with("atk_")) return base::fail("invalid access key");
  const std::string hash = hashAccessToken(key);
  auto rows = db->Query(
      // A key stops working once its creator is no longer an active member.
      "SELECT k.created_by, k.organization_id FROM organization_access_keys k "
      "JOIN organization_members m ON m.organization_id = k.organization_id AND m.user_id = "
      "k.created_by "
      "AND m.status = 'active' WHERE k.token = $1 AND k.revoked_at IS NULL",
      {hash});
  if (!rows || rows->empty()) return base::fail("invalid access key");
  AccessKeyOwner owner{rows->rows[0][0].AsText(), rows->rows[0][1].AsText()};
  if (db->IsPostgres()) {
    // A key acts as its creator, so a suspended creator's keys stop too.
    auto status = db->Query("SELECT status FROM users WHERE id = $1", {owner.UserID});
    if (!status || status->empty()) return base::fail("invalid access key");
    const auto text = status->rows[0][0].AsNullableText();
    if (text && *text != "active") return base::fail(kInactiveUserText);
  }
  const base::Time now = base::Time::Now().UTC();
  (void)db->Exec("UPDATE organization_access_keys SET last_used_at = $1 WHERE token = $2",
                 {db->IsPostgres() ? now.RFC3339() : now.SQLiteText(), hash});
  return owner;
}

}  // namespace velquin::middleware
