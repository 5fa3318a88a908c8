/*
 * Serves the administration routes by turning repository rows into JSON. Every route first passes
 * through admitted, which either answers the request itself with an error or hands back a database
 * handle; a null handle means the response is already written and the route must return at once.
 * The listings then read rows and build an array, while the two updates share updateOne for body
 * checks and storing. The only state is the database manager and the fixed list of administrator
 * ids, and neither is changed here.
 */
#include "internal/api/handlers/admin_handler.hpp"

#include "internal/api/common/binding.hpp"
#include "internal/api/middleware/auth.hpp"
#include "internal/caller/caller.hpp"
#include "internal/cloud/access_keys/handler.hpp"
#include "internal/repository/admin_repo.hpp"

namespace velquin::handlers {

using nlohmann::ordered_json;

namespace {

// Strips spaces and tabs only; a newline or carriage return stays and would make an id differ. The
// result is a view into the argument's buffer, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps a missing value apart from an empty one: nullopt becomes JSON null, "" stays "". The key
// is therefore present in the answer either way.
ordered_json optText(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

bool isSystemAdmin(const std::string& userID, std::string_view adminUserIDs) {
  // Needed because a list such as "u1,,u2" yields an empty entry, which would otherwise equal an
  // empty id.
  if (userID.empty()) return false;
  std::string_view rest = adminUserIDs;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // Compares whole entries, case included. With "u1, u2" the first pass tests "u1" and leaves "
    // u2"; the second finds no comma, so substr takes the whole rest and trimming gives "u2".
    if (trim(rest.substr(0, comma)) == userID) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

database::Handle AdminHandler::admitted(web::Context& c) {
  const std::string user = caller::CallerOf(c).UserID;
  if (user.empty()) {
    Fail(c, 401, "authentication required");
    return nullptr;
  }
  // A request authenticated by an access key is refused even when its owner is a listed
  // administrator.
  if (access_keys::keyAuthenticated(c) || !isSystemAdmin(user, adminUserIDs_)) {
    Fail(c, 403, "Insufficient permissions");
    return nullptr;
  }
  // The handle is fetched per request and not kept in the handler. Both the outer result and the
  // pointer inside it are tested before the dereference.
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
  const auto stats = repository::adminStats(*db);
  c.JSON(200, ordered_json{{"total_users", stats.Users},
                           {"total_organizations", stats.Organizations},
                           {"total_access_keys", stats.AccessKeys},
                           {"total_audit_logs", stats.AuditLogs}});
}

void AdminHandler::ListUsers(web::Context& c) {
  auto db = admitted(c);
  if (!db) return;
  auto list = repository::adminUsers(*db);
  if (!list) return Fail(c, 500, list.error().text());
  // Starting from array() makes an empty table answer [] instead of null.
  ordered_json users = ordered_json::array();
  for (const auto& u : *list) {
    users.push_back(ordered_json{{"id", u.ID},
                                 {"email", u.Email},
                                 {"display_name", optText(u.DisplayName)},
                                 {"photo_url", optText(u.PhotoURL)},
                                 {"status", u.Status},
                                 {"created_at", u.CreatedAt.RFC3339()},
                                 {"last_login", u.LastLogin ? ordered_json(u.LastLogin->RFC3339())
                                                            : ordered_json(nullptr)},
                                 {"org_count", u.OrgCount}});
  }
  c.JSON(200, ordered_json{{"users", users}});
}

// Shared path of the single-field updates: admit, parse, check the value, store, answer. The
// caller supplies the JSON key, the accepted values and the store function. Admission comes first,
// so a caller without rights learns nothing about the body's validity.
void AdminHandler::updateOne(web::Context& c, const char* key,
                             std::initializer_list<std::string_view> allowed,
                             UpdateFn store) {
  auto db = admitted(c);
  if (!db) return;
  const std::string id = c.Param("id");
  auto body = web::BindJSON(c);
  if (!body) return Fail(c, 400, body.error().text());
  std::string value;
  if (body->is_object()) {
    auto it = body->find(key);
    // A missing key and an explicit null both leave value empty and so end, like "", in the "is
    // required" answer. A number or other non-string type gets its own message.
    if (it != body->end() && !it->is_null()) {
      if (!it->is_string()) return Fail(c, 400, std::string("invalid type for ") + key);
      value = it->get<std::string>();
    }
  } else {
    return Fail(c, 400, "request body must be a JSON object");
  }
  if (value.empty()) return Fail(c, 400, std::string(key) + " is required");
  // The match is exact: {"status":"Suspended"} passes the type and empty checks but fails here
  // with 400, since only "suspended" is listed.
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
    return Fail(c, 400, std::string(key) + " must be one of the allowed values");
  }
  // SQLite has no column for these values: nothing is stored there.
  if (auto r = store(*db, id, value); !r) return Fail(c, 500, r.error().text());
  c.JSON(200, ordered_json{{"success", true}});
}

void AdminHandler::UpdateUserStatus(web::Context& c) {
  // updateOne returns nothing, so the status code left on the context is how success is
  // recognized; a 400 or 500 leaves the cached entry alone.
  updateOne(c, "status", {"active", "suspended"}, &repository::setUserStatus);
  // The sign-in cache must not outlive the change.
  if (c.StatusCode() == 200) middleware::ForgetUser(c.Param("id"));
}

void AdminHandler::UpdateOrganizationPlan(web::Context& c) {
  updateOne(c, "plan", {"free", "pro", "team", "enterprise"}, &repository::setOrganizationPlan);
}

void AdminHandler::ListOrganizations(web::Context& c) {
  auto db = admitted(c);
  if (!db) return;
  auto list = repository::adminOrganizations(*db);
  if (!list) return Fail(c, 500, list.error().text());
  ordered_json orgs = ordered_json::array();
  for (const auto& o : *list) {
    orgs.push_back(ordered_json{{"id", o.ID},
                                {"name", o.Name},
                                {"slug", o.Slug},
                                {"owner_id", o.OwnerID},
                                {"plan", o.Plan},
                                {"created_at", o.CreatedAt.RFC3339()},
                                {"member_count", o.MemberCount},
                                {"status", o.Status}});
  }
  c.JSON(200, ordered_json{{"organizations", orgs}});
}

void AdminHandler::ListAuditLogs(web::Context& c) {
  auto db = admitted(c);
  if (!db) return;
  auto list = repository::adminAuditLogs(*db);
  if (!list) return Fail(c, 500, list.error().text());
  // Paired with log.Fields by position: index 2 is written under "action". The order here, the
  // loop bound of 9 and the repository's field order must change together.
  static constexpr const char* kKeys[] = {"id",         "user_id",    "action",
                                          "resource_type", "resource_id", "ip_address",
                                          "user_agent", "status",     "details"};
  ordered_json logs = ordered_json::array();
  for (const auto& log : *list) {
    ordered_json j;
    for (size_t i = 0; i < 9; ++i) j[kKeys[i]] = log.Fields[i];
    j["created_at"] = log.CreatedAt.RFC3339();
    logs.push_back(std::move(j));
  }
  c.JSON(200, ordered_json{{"audit_logs", logs}});
}

// The handler keeps a reference to db, so the manager must outlive it.
std::unique_ptr<AdminHandler> NewAdminHandler(database::Manager& db, std::string adminUserIDs) {
  return std::make_unique<AdminHandler>(db, std::move(adminUserIDs));
}

}  // namespace velquin::handlers
