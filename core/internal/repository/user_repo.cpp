/*
 * Stores users and teams for sign-in and team creation, and turns both into JSON for answers. The
 * two databases key users differently: PostgreSQL keeps its own id beside the provider's uid,
 * while SQLite uses the uid as the id, so the methods branch on the database type. UpsertUser and
 * CreateTeam write the stored id back into the object passed in, and callers should read it from
 * there afterwards.
 */
#include "internal/repository/user_repo.hpp"

namespace velquin::repository {

using base::fail;
using nlohmann::ordered_json;

ordered_json ToJSON(const User& u) {
  // firebase_uid is always present, as an empty string when there is none, whereas the optional
  // name, photo and last login are left out altogether when unset.
  ordered_json j{{"id", u.ID}, {"firebase_uid", u.FirebaseUID.value_or("")}, {"email", u.Email}};
  if (u.DisplayName) j["display_name"] = *u.DisplayName;
  if (u.PhotoURL) j["photo_url"] = *u.PhotoURL;
  j["status"] = u.Status;
  j["created_at"] = u.CreatedAt.RFC3339();
  if (u.LastLogin) j["last_login"] = u.LastLogin->RFC3339();
  j["metadata"] = u.Metadata;
  return j;
}

ordered_json ToJSON(const Team& t) {
  return ordered_json{{"id", t.ID},
                      {"name", t.Name},
                      {"owner_id", t.OwnerID},
                      {"created_at", t.CreatedAt.RFC3339()},
                      {"updated_at", t.UpdatedAt.RFC3339()}};
}

// The conflict column is the one that holds the provider's uid: firebase_uid on PostgreSQL, id on
// SQLite. On a repeat sign-in the name and photo are replaced by the incoming ones, not merged
// with those stored.
base::Status UserRepository::UpsertUser(User& u) {
  const base::sql::Value name = u.DisplayName, photo = u.PhotoURL;
  auto rows =
      db_.IsPostgres()
          ? db_.Query(
                "INSERT INTO users (id, firebase_uid, email, display_name, photo_url, last_login) "
                "VALUES ($1, $2, $3, $4, $5, CURRENT_TIMESTAMP) ON CONFLICT (firebase_uid) DO "
                "UPDATE SET email = EXCLUDED.email, display_name = EXCLUDED.display_name, "
                "photo_url = EXCLUDED.photo_url, last_login = CURRENT_TIMESTAMP RETURNING id",
                {u.ID, u.FirebaseUID, u.Email, name, photo})
          : db_.Query(
                "INSERT INTO users (id, email, name, avatar_url, updated_at) VALUES ($1, $2, $3, "
                "$4, CURRENT_TIMESTAMP) ON CONFLICT (id) DO UPDATE SET email = excluded.email, "
                "name = excluded.name, avatar_url = excluded.avatar_url, updated_at = "
                "CURRENT_TIMESTAMP RETURNING id",
                {u.FirebaseUID, u.Email, name, photo});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(base::NoRowsError());
  // On a conflict RETURNING gives the existing row's id, not the one offered. With u.ID "b" and a
  // stored row "a" for the same uid on PostgreSQL, u.ID becomes "a".
  u.ID = rows->rows[0][0].AsText();
  return {};
}

base::Status UserRepository::CreateTeam(Team& t, const std::string& ownerUID) {
  auto handle = db_.GetDB();
  if (!handle) return fail(handle.error());
  auto tx = (*handle)->Begin();
  if (!tx) return fail(tx.error());
  // The uid already is the row id on SQLite, so this value stands there; PostgreSQL replaces it
  // below.
  t.OwnerID = ownerUID;
  if ((*handle)->Type() == database::kPostgres) {
    auto owner = (*tx)->Query("SELECT id FROM users WHERE firebase_uid = $1", {ownerUID});
    if (!owner) return fail(owner.error());
    // An owner who has never been stored gets the no-rows error before anything is inserted.
    if (owner->empty()) return fail(base::NoRowsError());
    t.OwnerID = owner->rows[0][0].AsText();
  }
  if (auto r = (*tx)->Exec("INSERT INTO teams (id, name, owner_id) VALUES ($1, $2, $3)",
                           {t.ID, t.Name, t.OwnerID});
      !r) {
    return fail(r.error());
  }
  // The membership uses the mapped t.OwnerID, not ownerUID, so it names the same user as the
  // team's owner_id. It follows the team insert because it refers to that row.
  if (auto r = (*tx)->Exec("INSERT INTO team_members (team_id, user_id, role) VALUES ($1, $2, $3)",
                           {t.ID, t.OwnerID, kTeamRoleAdmin});
      !r) {
    return fail(r.error());
  }
  // Neither row is kept until this commit succeeds, so its status is the method's result.
  return (*tx)->Commit();
}

std::unique_ptr<UserRepository> NewUserRepository(database::Manager& db) {
  // The repository keeps a reference to the Manager, which must outlive it.
  return std::make_unique<UserRepository>(db);
}

// The owner as the one member of a project without an organization; none
// when the owner has no users row. Listing every account here would hand
// each caller the whole server's e-mail addresses.
base::Result<std::vector<models::ProjectMember>> ownerAsMember(database::Manager& db,
                                                               const std::string& ownerID) {
  // Both statements return id, e-mail, name and picture in the same positions, so the loop below
  // reads either database's rows by index.
  auto rows = db.Query(db.IsPostgres()
                           ? "SELECT id, email, display_name, photo_url FROM users WHERE id = $1"
                           : "SELECT id, email, name, avatar_url FROM users WHERE id = $1",
                       {ownerID});
  if (!rows) return base::fail_wrap("failed to query project members", rows.error());
  std::vector<models::ProjectMember> out;
  for (const auto& r : rows->rows) {
    models::ProjectMember m;
    m.ID = r[0].AsText();
    m.Email = r[1].AsText();
    m.DisplayName = r[2].AsNullableText();
    m.AvatarURL = r[3].AsNullableText();
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace velquin::repository
