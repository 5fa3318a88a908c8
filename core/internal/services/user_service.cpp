/*
 * Runs one SQL statement per call against the users table through the shared Manager. Registration
 * and the two look-ups select the same column list and pass the returned row through one scanner,
 * so a User has the same shape whichever way it was obtained. The two updates return no row, only
 * success or a wrapped error. Timestamps come from the service clock as text, not from the
 * database.
 */
#include "internal/services/user_service.hpp"

#include "base/uuid.hpp"

namespace velquin::services {

namespace {

using base::fail;
using base::fail_wrap;

constexpr const char* kUserColumns =
    "id, email, firebase_uid, display_name, avatar_url, email_verified, onboarding_completed, "
    "created_at, updated_at";

// Reads by position: each call on the cursor takes the next column, so these reads must stay in
// the order of kUserColumns. Adding a column means changing both at the same place. The cursor's
// error is checked once, after the last read, and a User is returned only if there is none.
base::Result<User> scanUser(const std::vector<base::sql::Column>& columns,
                            const std::vector<base::sql::Value>& values) {
  Columns c(columns, values);
  User u;
  u.ID = c.Text();
  u.Email = c.Text();
  u.FirebaseUID = c.NullText();
  u.DisplayName = c.NullText();
  u.AvatarURL = c.NullText();
  u.EmailVerified = c.Bool();
  u.OnboardingCompleted = c.Bool();
  u.CreatedAt = c.Time();
  u.UpdatedAt = c.Time();
  if (auto st = c.Err(); !st) return fail(st.error());
  return u;
}

}  // namespace

base::Result<User> UserService::RegisterUser(const std::string& email,
                                             const std::optional<std::string>& firebaseUID,
                                             const std::optional<std::string>& displayName,
                                             bool emailVerified) {
  // Read once and bound to both $7 and $8, so a new row has created_at equal to updated_at.
  const std::string now = readClock(nullptr).SQLiteText();
  // RETURNING hands back the stored row in the same statement, so no second query is needed.
  // avatar_url is not in the insert list and takes the column's default.
  auto row = db_.QueryRow(
      std::string("INSERT INTO users (id, email, firebase_uid, display_name, email_verified, "
                  "onboarding_completed, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, "
                  "$7, $8) RETURNING ") +
          kUserColumns,
      {base::NewUUID(), email, firebaseUID, displayName, emailVerified, false, now, now});
  if (!row) return fail_wrap("failed to create user", row.error());
  auto user = scanUser(row->columns, row->values);
  if (!user) return fail_wrap("failed to create user", user.error());
  return user;
}

base::Result<User> UserService::GetUserByEmail(const std::string& email) {
  auto row =
      db_.QueryRow(std::string("SELECT ") + kUserColumns + " FROM users WHERE email = $1", {email});
  if (!row) return fail_wrap("user not found", row.error());
  auto user = scanUser(row->columns, row->values);
  if (!user) return fail_wrap("user not found", user.error());
  return user;
}

base::Result<User> UserService::GetUserByID(const std::string& id) {
  auto row =
      db_.QueryRow(std::string("SELECT ") + kUserColumns + " FROM users WHERE id = $1", {id});
  if (!row) return fail_wrap("user not found", row.error());
  auto user = scanUser(row->columns, row->values);
  if (!user) return fail_wrap("user not found", user.error());
  return user;
}

base::Status UserService::UpdateUserProfile(const std::string& id,
                                            const std::optional<std::string>& displayName,
                                            const std::optional<std::string>& avatarURL) {
  // An absent value is bound as NULL, and COALESCE then picks the stored column. With displayName
  // "Ana" and no avatarURL, only the name changes. An empty string is not NULL and does overwrite.
  // updated_at moves even when both are absent.
  auto r = db_.Exec(
      "UPDATE users SET display_name = COALESCE($1, display_name), avatar_url = COALESCE($2, "
      "avatar_url), updated_at = $3 WHERE id = $4",
      {displayName, avatarURL, readClock(nullptr).SQLiteText(), id});
  if (!r) return fail_wrap("failed to update user profile", r.error());
  return {};
}

base::Status UserService::CompleteOnboarding(const std::string& id) {
  // Calling this again leaves the flag true but moves updated_at once more.
  auto r = db_.Exec("UPDATE users SET onboarding_completed = $1, updated_at = $2 WHERE id = $3",
                    {true, readClock(nullptr).SQLiteText(), id});
  if (!r) return fail_wrap("failed to complete onboarding", r.error());
  return {};
}

// The service keeps a reference to db, so the Manager must outlive it.
std::unique_ptr<UserService> NewUserService(database::Manager& db) {
  return std::make_unique<UserService>(db);
}

}  // namespace velquin::services
