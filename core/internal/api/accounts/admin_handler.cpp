/*
 * Serves the administrators' requests: totals, the lists of users, organizations and audit logs,
 * and changes to a user's status or an organization's plan. Each request first passes admitted,
 * which hands back the database or has already sent the error. Lists then run one of two queries,
 * for Postgres or for the other database, whose columns stand in the same order, so a single loop
 * reads rows by index whichever ran. Rows are gathered into one JSON array and sent only after the
 * last has been read, so a bad row turns the whole reply into a 500 instead of a partial list.
 */
#include "internal/api/accounts/admin_handler.hpp"

#include <cstdlib>

#include "internal/api/common/binding.hpp"
#include "internal/api/middleware/auth.hpp"
#include "internal/caller/caller.hpp"
#include "internal/cloud/access_keys/handler.hpp"
#include "internal/repository/helpers.hpp"

namespace velquin::api {

using nlohmann::ordered_json;

namespace {

// Strips spaces and tabs only, not line ends. The result is a view into the argument's storage and
// lives no longer than that does.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps SQL NULL apart from an empty string: the first becomes JSON null, the second stays "".
ordered_json optText(const base::sql::Value& v) {
  return v.is_null() ? ordered_json(nullptr) : ordered_json(v.AsText());
}

// The value and its declared column type are both looked up at i, so r must be a row of these same
// rows. The declared type goes to scanTime along with the value.
base::Result<std::string> timeText(const base::sql::Rows& rows, const std::vector<base::sql::Value>& r,
                                   size_t i) {
  auto t = repository::scanTime(r[i], rows.columns[i].decl_type);
  if (!t) return base::fail(t.error());
  return t->RFC3339();
}

// A failed query and a value that is not an integer both count as 0, so one unreadable table does
// not fail the whole statistics reply. A 0 therefore does not prove that the table is empty.
int64_t count(database::DB& db, const char* query) {
  auto row = db.QueryRow(query);
  if (!row) return 0;
  return (*row)[0].AsInt64().value_or(0);
}

}  // namespace

// The list is read from the environment on each call and compared exactly, case included. With
// "u1, u2" and the user u2, the first comma is at 2 and "u1" does not match; three characters are
// dropped, " u2" is left and trims to a match.
bool isSystemAdmin(const std::string& userID) {
  const char* v = std::getenv("ADMIN_USER_IDS");
  // The check for an empty ID matters: a list such as "u1,,u2" has an empty entry that would
  // otherwise match it.
  if (v == nullptr || userID.empty()) return false;
  std::string_view rest = v;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // Without a further comma, find gives npos and substr takes all that is left, so the last
    // entry is compared before the loop ends.
    if (trim(rest.substr(0, comma)) == userID) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// A null result means that the reply has been written, so the calling method must return without
// writing another. The order of the checks decides the status: 401 without a user, 403 for one who
// may not enter, and 500 for a missing database, which only administrators get to see.
database::Handle AdminHandler::admitted(web::Context& c) {
  const std::string user = caller::CallerOf(c).UserID;
  if (user.empty()) {
    Fail(c, 401, "authentication required");
    return nullptr;
  }
  // A request authenticated by an access key is refused even when its user is on the
  // administrators' list.
  if (access_keys::keyAuthenticated(c) || !isSystemAdmin(user)) {
    Fail(c, 403, "Insufficient permissions");
    return nullptr;
  }
  auto h = db_.GetDB();
  if (!h || *h == nullptr) {
    Fail(c, 500, "Database not initialized");
    return nullptr;
  }
  return *h;
}

void AdminHandler::GetStats(web::Context& c) {
  auto db = admitted(c);
  if (!db) return;
  // Without Postgres the organizations are the rows of teams, and the access-key total is a fixed
  // 0 with no query run.
  const bool pg = db->Type() == database::kPostgres;
  c.JSON(200, ordered_json{
                  {"total_users", count(*db, "SELECT COUNT(*) FROM users")},
                  {"total_organizations",
                   count(*db, pg ? "SELECT COUNT(*) FROM organizations" : "SELECT COUNT(*) FROM teams")},
                  {"total_access_keys",
                   pg ? count(*db, "SELECT COUNT(*) FROM organization_access_keys") : int64_t{0}},
                  {"total_audit_logs", count(*db, "SELECT COUNT(*) FROM audit_logs")}});
}

void AdminHandler::ListUsers(web::Context& c) {
  auto db = admitted(c);
  if (!db) return;
  // Both queries yield id, email, name, picture, status, creation time, last login and membership
  // count as columns 0 to 7. A column added to one must be added to the other at the same place.
  // The second query fills in 'active' for the status and the creation time for the last login.
  auto rows = db->Type() == database::kPostgres
                  ? db->Query(
                        "SELECT u.id, u.email, u.display_name, u.photo_url, u.status, u.created_at, "
                        "u.last_login, (SELECT COUNT(*) FROM organization_members m WHERE m.user_id "
                        "= u.id) FROM users u ORDER BY u.created_at DESC")
                  : db->Query(
                        "SELECT u.id, u.email, u.name, u.avatar_url, 'active', u.created_at, "
                        "u.created_at, (SELECT COUNT(*) FROM team_members m WHERE m.user_id = u.id) "
                        "FROM users u ORDER BY u.created_at DESC");
  if (!rows) return Fail(c, 500, rows.error().text());
  ordered_json users = ordered_json::array();
  for (const auto& r : rows->rows) {
    auto created = timeText(*rows, r, 5);
    if (!created) return Fail(c, 500, created.error().text());
    ordered_json lastLogin = nullptr;
    // Last login may be NULL, and then stays JSON null; only a value that is present is read as a
    // time.
    if (!r[6].is_null()) {
      auto t = timeText(*rows, r, 6);
      if (!t) return Fail(c, 500, t.error().text());
      lastLogin = *t;
    }
    // These three fields are sent as plain strings, so a NULL here fails the request. Columns 2
    // and 3 may be NULL and go through optText instead.
    if (r[0].is_null() || r[1].is_null() || r[4].is_null()) {
      return Fail(c, 500, "converting NULL to string is unsupported");
    }
    users.push_back(ordered_json{{"id", r[0].AsText()},
                                 {"email", r[1].AsText()},
                                 {"display_name", optText(r[2])},
                                 {"photo_url", optText(r[3])},
                                 {"status", r[4].AsText()},
                                 {"created_at", *created},
                                 {"last_login", lastLogin},
                                 {"org_count", r[7].AsInt64().value_or(0)}});
  }
  c.JSON(200, ordered_json{{"users", users}});
}

// Shared body of the two update requests. It takes the new value from the field key of the JSON
// body and the row from the path's id, and leaves the outcome only in the response. The first
// failing check sends its error and returns, so the database is reached only with a value from
// allowed.
void AdminHandler::updateOne(web::Context& c, const char* key,
                             std::initializer_list<std::string_view> allowed,
                             const char* postgresUpdate) {
  auto db = admitted(c);
  if (!db) return;
  const std::string id = c.Param("id");
  auto body = web::BindJSON(c);
  if (!body) return Fail(c, 400, body.error().text());
  std::string value;
  if (body->is_object()) {
    auto it = body->find(key);
    // An absent or null field leaves value empty and so ends in the same "is required" answer as
    // an empty string.
    if (it != body->end() && !it->is_null()) {
      if (!it->is_string()) return Fail(c, 400, std::string("invalid type for ") + key);
      value = it->get<std::string>();
    }
  } else {
    return Fail(c, 400, "request body must be a JSON object");
  }
  if (value.empty()) return Fail(c, 400, std::string(key) + " is required");
  // The match is exact: for status, "Active" is refused although "active" is allowed.
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
    return Fail(c, 400, std::string(key) + " must be one of the allowed values");
  }
  // SQLite has no column for these values: nothing is stored there.
  if (db->Type() == database::kPostgres) {
    // The value is bound to $1 and the id to $2, so any statement passed in must number them that
    // way.
    if (auto r = db->Exec(postgresUpdate, {value, id}); !r) return Fail(c, 500, r.error().text());
  }
  c.JSON(200, ordered_json{{"success", true}});
}

// updateOne returns nothing, so the response status tells whether the change went through. The
// user is forgotten only after the update; done earlier, the old status could be cached again in
// between.
void AdminHandler::UpdateUserStatus(web::Context& c) {
  updateOne(c, "status", {"active", "suspended"}, "UPDATE users SET status = $1 WHERE id = $2");
  // The sign-in cache must not outlive the change.
  if (c.StatusCode() == 200) middleware::ForgetUser(c.Param("id"));
}

void AdminHandler::UpdateOrganizationPlan(web::Context& c) {
  updateOne(c, "plan", {"free", "pro", "team", "enterprise"},
            "UPDATE organizations SET plan = $1 WHERE id = $2");
}

void AdminHandler::ListOrganizations(web::Context& c) {
  auto db = admitted(c);
  if (!db) return;
  // Columns 0 to 7 match in both queries. Teams have no slug, plan or status here, so the second
  // query repeats the id as slug and fills in 'free' and 'active'.
  auto rows = db->Type() == database::kPostgres
                  ? db->Query(
                        "SELECT o.id, o.name, o.slug, o.owner_id, o.plan, o.created_at, o.status, "
                        "(SELECT COUNT(*) FROM organization_members m WHERE m.organization_id = "
                        "o.id) FROM organizations o ORDER BY o.created_at DESC")
                  : db->Query(
                        "SELECT t.id, t.name, t.id, t.owner_id, 'free', t.created_at, 'active', "
                        "(SELECT COUNT(*) FROM team_members m WHERE m.team_id = t.id) FROM teams t "
                        "ORDER BY t.created_at DESC");
  if (!rows) return Fail(c, 500, rows.error().text());
  ordered_json orgs = ordered_json::array();
  for (const auto& r : rows->rows) {
    // Column 5 is left out because timeText reads it below, and column 7 because an unreadable
    // count falls back to 0.
    for (size_t i : {0, 1, 2, 3, 4, 6}) {
      if (r[i].is_null()) return Fail(c, 500, "converting NULL to string is unsupported");
    }
    auto created = timeText(*rows, r, 5);
    if (!created) return Fail(c, 500, created.error().text());
    orgs.push_back(ordered_json{{"id", r[0].AsText()},
                                {"name", r[1].AsText()},
                                {"slug", r[2].AsText()},
                                {"owner_id", r[3].AsText()},
                                {"plan", r[4].AsText()},
                                {"created_at", *created},
                                {"member_count", r[7].AsInt64().value_or(0)},
                                {"status", r[6].AsText()}});
  }
  c.JSON(200, ordered_json{{"organizations", orgs}});
}

// Sends at most the 100 newest entries, and takes no paging parameters.
void AdminHandler::ListAuditLogs(web::Context& c) {
  auto db = admitted(c);
  if (!db) return;
  auto rows = db->Type() == database::kPostgres
                  ? db->Query(
                        "SELECT id::text, user_id::text, action, resource_type, resource_id::text, "
                        "ip_address::text, user_agent, status, details::text, created_at FROM "
                        "audit_logs ORDER BY created_at DESC LIMIT 100")
                  : db->Query(
                        "SELECT id, user_id, action, resource_type, resource_id, ip_address, "
                        "user_agent, status, details, created_at FROM audit_logs ORDER BY "
                        "created_at DESC LIMIT 100");
  if (!rows) return Fail(c, 500, rows.error().text());
  // The names follow the first nine selected columns one by one, so a change to either query's
  // order needs the same change here. The tenth column, created_at, is read apart because it needs
  // converting to a time.
  static constexpr const char* kKeys[] = {"id",         "user_id",    "action",
                                          "resource_type", "resource_id", "ip_address",
                                          "user_agent", "status",     "details"};
  ordered_json logs = ordered_json::array();
  for (const auto& r : rows->rows) {
    ordered_json j;
    // Each value is sent as a JSON string, details included: JSON stored there arrives as text,
    // not as a nested object.
    for (size_t i = 0; i < 9; ++i) j[kKeys[i]] = r[i].AsText();
    auto created = timeText(*rows, r, 9);
    if (!created) return Fail(c, 500, created.error().text());
    j["created_at"] = *created;
    logs.push_back(std::move(j));
  }
  c.JSON(200, ordered_json{{"audit_logs", logs}});
}

std::unique_ptr<AdminHandler> NewAdminHandler(database::Manager& db) {
  return std::make_unique<AdminHandler>(db);
}

}  // namespace velquin::api
