#include "internal/repository/admin_repo.hpp"

#include "internal/repository/helpers.hpp"

namespace velquin::repository {

namespace {

bool isPostgres(database::DB& db) { return db.Type() == database::kPostgres; }

// A failed query and a value that is not an integer both end as 0, so one unreadable table leaves
// the other figures intact.
int64_t count(database::DB& db, const char* query) {
  auto row = db.QueryRow(query);
  if (!row) return 0;
  return (*row)[0].AsInt64().value_or(0);
}

// The value and its column's declared type must come from the same position, so one index picks
// both.
base::Result<base::Time> timeAt(const base::sql::Rows& rows, const std::vector<base::sql::Value>& r,
                                size_t i) {
  return scanTime(r[i], rows.columns[i].decl_type);
}

constexpr const char* kNullText = "converting NULL to string is unsupported";

// The statement must take the value as $1 and the id as $2. Only an execution error is reported:
// an id that matches no row is also a success, because the number of changed rows is not looked
// at.
base::Status update(database::DB& db, const char* statement, const std::string& value,
                    const std::string& id) {
  if (!isPostgres(db)) return {};
  if (auto r = db.Exec(statement, {value, id}); !r) return base::fail(r.error());
  return {};
}

}  // namespace

models::AdminStats adminStats(database::DB& db) {
  const bool pg = isPostgres(db);
  models::AdminStats s;
  s.Users = count(db, "SELECT COUNT(*) FROM users");
  s.Organizations =
      count(db, pg ? "SELECT COUNT(*) FROM organizations" : "SELECT COUNT(*) FROM teams");
  s.AccessKeys = pg ? count(db, "SELECT COUNT(*) FROM organization_access_keys") : int64_t{0};
  s.AuditLogs = count(db, "SELECT COUNT(*) FROM audit_logs");
  return s;
}

// On SQLite the status is the literal 'active' and created_at is selected twice, so the last login
// shown there equals the creation time.
base::Result<std::vector<models::AdminUser>> adminUsers(database::DB& db) {
  auto rows =
      isPostgres(db)
          ? db.Query(
                "SELECT u.id, u.email, u.display_name, u.photo_url, u.status, u.created_at, "
                "u.last_login, (SELECT COUNT(*) FROM organization_members m WHERE m.user_id "
                "= u.id) FROM users u ORDER BY u.created_at DESC")
          : db.Query(
                "SELECT u.id, u.email, u.name, u.avatar_url, 'active', u.created_at, "
                "u.created_at, (SELECT COUNT(*) FROM team_members m WHERE m.user_id = u.id) "
                "FROM users u ORDER BY u.created_at DESC");
  if (!rows) return base::fail(rows.error());
  std::vector<models::AdminUser> out;
  for (const auto& r : rows->rows) {
    auto created = timeAt(*rows, r, 5);
    if (!created) return base::fail(created.error());
    std::optional<base::Time> lastLogin;
    // NULL means no last login and is fine; a value that is present but does not read fails the
    // list.
    if (!r[6].is_null()) {
      auto t = timeAt(*rows, r, 6);
      if (!t) return base::fail(t.error());
      lastLogin = *t;
    }
    // Name and picture, positions 2 and 3, may be NULL and stay absent. This runs after the time
    // checks, so in a row with both problems the time error is the one returned.
    if (r[0].is_null() || r[1].is_null() || r[4].is_null()) return base::fail(kNullText);
    out.push_back(models::AdminUser{r[0].AsText(), r[1].AsText(), r[2].AsNullableText(),
                                    r[3].AsNullableText(), r[4].AsText(), *created, lastLogin,
                                    r[7].AsInt64().value_or(0)});
  }
  return out;
}

// On SQLite a team's id doubles as its slug, and the plan and status are the literals 'free' and
// 'active'.
base::Result<std::vector<models::AdminOrganization>> adminOrganizations(database::DB& db) {
  auto rows = isPostgres(db)
                  ? db.Query(
                        "SELECT o.id, o.name, o.slug, o.owner_id, o.plan, o.created_at, o.status, "
                        "(SELECT COUNT(*) FROM organization_members m WHERE m.organization_id = "
                        "o.id) FROM organizations o ORDER BY o.created_at DESC")
                  : db.Query(
                        "SELECT t.id, t.name, t.id, t.owner_id, 'free', t.created_at, 'active', "
                        "(SELECT COUNT(*) FROM team_members m WHERE m.team_id = t.id) FROM teams t "
                        "ORDER BY t.created_at DESC");
  if (!rows) return base::fail(rows.error());
  std::vector<models::AdminOrganization> out;
  for (const auto& r : rows->rows) {
    // Position 5 is left to the time scan below, and 7 is a COUNT, which is never NULL.
    for (size_t i : {0, 1, 2, 3, 4, 6}) {
      if (r[i].is_null()) return base::fail(kNullText);
    }
    auto created = timeAt(*rows, r, 5);
    if (!created) return base::fail(created.error());
    // The record takes the member count (7) before the status (6), so these arguments are not in
    // column order.
    out.push_back(models::AdminOrganization{r[0].AsText(), r[1].AsText(), r[2].AsText(),
                                            r[3].AsText(), r[4].AsText(), *created,
                                            r[7].AsInt64().value_or(0), r[6].AsText()});
  }
  return out;
}

// The PostgreSQL variant casts ids, address and details to text so that the loop can read them as
// it reads SQLite's columns. Unlike the two lists above, this one does not refuse a NULL in a text
// column.
base::Result<std::vector<models::AdminAuditLog>> adminAuditLogs(database::DB& db) {
  auto rows = isPostgres(db)
                  ? db.Query(
                        "SELECT id::text, user_id::text, action, resource_type, resource_id::text, "
                        "ip_address::text, user_agent, status, details::text, created_at FROM "
                        "audit_logs ORDER BY created_at DESC LIMIT 100")
                  : db.Query(
                        "SELECT id, user_id, action, resource_type, resource_id, ip_address, "
                        "user_agent, status, details, created_at FROM audit_logs ORDER BY "
                        "created_at DESC LIMIT 100");
  if (!rows) return base::fail(rows.error());
  std::vector<models::AdminAuditLog> out;
  for (const auto& r : rows->rows) {
    models::AdminAuditLog log;
    // Columns 0 to 8 land in Fields under the same index, for example action in 2 and status in 7.
    // A column added to the SELECT before created_at would shift both this bound and the 9 below.
    for (size_t i = 0; i < 9; ++i) log.Fields[i] = r[i].AsText();
    auto created = timeAt(*rows, r, 9);
    if (!created) return base::fail(created.error());
    log.CreatedAt = *created;
    out.push_back(std::move(log));
  }
  return out;
}

// The status is written as given; which values are allowed has to be decided by the caller.
base::Status setUserStatus(database::DB& db, const std::string& id, const std::string& status) {
  return update(db, "UPDATE users SET status = $1 WHERE id = $2", status, id);
}

base::Status setOrganizationPlan(database::DB& db, const std::string& id, const std::string& plan) {
  return update(db, "UPDATE organizations SET plan = $1 WHERE id = $2", plan, id);
}

}  // namespace velquin::repository
