#include "internal/api/middleware/resource_authorization.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/log.hpp"
#include "internal/caller/caller.hpp"
#include "internal/database/database.hpp"
#include "internal/repository/access_checks.hpp"

namespace velquin::middleware {

namespace {

// `applied` is true when the route names a check and it ran; `allowed`
// counts only then.
struct Outcome {
  bool allowed = true;
  bool applied = false;
};
using Decision = base::Result<Outcome>;

constexpr Outcome kDenied{false, true};

// What a route's record is checked against.
enum class Kind {
  kOwned,       // the row's user_id is the caller
  kProject,     // the path names the project itself
  kProjectRow,  // a row of the table carries the project_id
  kTaskRow,     // a row of the table carries the task_id (tasks: itself)
};

struct Check {
  Kind kind;
  std::string_view table;  // fixed names only: they are spliced into SQL
  std::string_view param;
};

// Patterns as registered after /api/v1 and /api. Every listed route is
// checked for whatever methods the router registers for it; only
// /projects/:id tells its writes (owner only) from its reads.
const std::unordered_map<std::string_view, Check>& routeChecks() {
  static const std::unordered_map<std::string_view, Check> checks = {
      {"/projects/:id/members", {Kind::kProject, "projects", "id"}},
      {"/projects/:id/custom-fields", {Kind::kProject, "projects", "id"}},
      {"/projects/:id/saved-views", {Kind::kProject, "projects", "id"}},
      {"/projects/:id/automations", {Kind::kProject, "projects", "id"}},
      {"/projects/:id/dashboard", {Kind::kProject, "projects", "id"}},
      {"/projects/:id/docs", {Kind::kProject, "projects", "id"}},
      {"/projects/:id/forms", {Kind::kProject, "projects", "id"}},
      {"/projects/:id/tasks", {Kind::kProject, "projects", "id"}},
      {"/projects/:id/tasks/stream", {Kind::kProject, "projects", "id"}},
      {"/custom-fields/:field_id", {Kind::kProjectRow, "custom_fields", "field_id"}},
      {"/saved-views/:view_id", {Kind::kProjectRow, "saved_views", "view_id"}},
      {"/automations/:rule_id", {Kind::kProjectRow, "automation_rules", "rule_id"}},
      {"/docs/:doc_id", {Kind::kProjectRow, "project_docs", "doc_id"}},
      {"/forms/:form_id", {Kind::kProjectRow, "project_forms", "form_id"}},
      {"/tasks/:id", {Kind::kTaskRow, "tasks", "id"}},
      {"/tasks/:id/comments", {Kind::kTaskRow, "tasks", "id"}},
      // Only the task is tested, not the comment.
      {"/tasks/:id/comments/:comment_id", {Kind::kTaskRow, "tasks", "id"}},
      {"/tasks/:id/activities", {Kind::kTaskRow, "tasks", "id"}},
      {"/tasks/:id/custom-field-values", {Kind::kTaskRow, "tasks", "id"}},
      {"/tasks/:id/time-entries", {Kind::kTaskRow, "tasks", "id"}},
      {"/tasks/:id/relationships", {Kind::kTaskRow, "tasks", "id"}},
      {"/time-entries/:entry_id", {Kind::kTaskRow, "time_entries", "entry_id"}},
      {"/task-relationships/:relationship_id",
       {Kind::kTaskRow, "task_relationships", "relationship_id"}},
      {"/collections/:id", {Kind::kOwned, "collections", "id"}},
      {"/requests/:id", {Kind::kOwned, "requests", "id"}},
      {"/requests/:id/versions", {Kind::kOwned, "requests", "id"}},
      // Only the request is tested, not the version.
      {"/requests/:id/revert/:version_id", {Kind::kOwned, "requests", "id"}},
      {"/requests/by-collection/:collection_id", {Kind::kOwned, "collections", "collection_id"}},
      {"/export/collection/:id", {Kind::kOwned, "collections", "collection_id"}},
      {"/environments/:id", {Kind::kOwned, "environments", "id"}},
      {"/mock-servers/:id", {Kind::kOwned, "mock_servers", "id"}},
      {"/mock-servers/collection/:collection_id",
       {Kind::kOwned, "collections", "collection_id"}},
  };
  return checks;
}

// Routes that name no record but that a key may still use: the sync routes,
// which keep a key to its organization themselves.
bool keyMayUseUncheckedRoute(std::string_view route) {
  return route == "/sync/push" || route == "/sync/pull" || route == "/sync/ws";
}

// The pattern after its /api/v1 or /api prefix; other patterns have no check.
std::optional<std::string_view> afterPrefix(std::string_view pattern) {
  for (std::string_view prefix : {std::string_view("/api/v1"), std::string_view("/api")}) {
    if (pattern.size() > prefix.size() && pattern.starts_with(prefix) &&
        pattern[prefix.size()] == '/') {
      return pattern.substr(prefix.size());
    }
  }
  return std::nullopt;
}

Decision outcome(const base::Result<bool>& found) {
  if (!found) return base::fail(found.error());
  return Outcome{*found, true};
}

// A key reaches an owned record only when the record carries the key's
// organization; tables without that column stay out of its reach.
bool carriesOrganization(database::Manager& db, std::string_view table) {
  if (table == "projects") return true;
  return db.IsPostgres() &&
         (table == "collections" || table == "requests" || table == "environments");
}

Decision authorizeOwnedResource(database::Manager& db, std::string_view table,
                                const std::string& id, const std::string& userID,
                                const std::optional<std::string>& keyOrg) {
  if (!keyOrg) return outcome(repository::rowOwnedBy(db, table, id, userID));
  if (!carriesOrganization(db, table)) return kDenied;
  return outcome(repository::rowOwnedBy(db, table, id, userID, *keyOrg));
}

Decision projectAccess(database::Manager& db, const std::string& projectID,
                       const std::string& userID, const std::optional<std::string>& keyOrg) {
  auto ok = CanAccessProject(db, projectID, userID);
  if (!ok) return base::fail(ok.error());
  if (!*ok || !keyOrg) return Outcome{*ok, true};
  return outcome(repository::projectInOrganization(db, projectID, *keyOrg));
}

// The project the record belongs to; then the project test.
Decision viaProject(database::Manager& db, const base::Result<std::optional<std::string>>& project,
                    const std::string& userID, const std::optional<std::string>& keyOrg) {
  if (!project) return base::fail(project.error());
  if (!*project) return kDenied;
  return projectAccess(db, **project, userID, keyOrg);
}

// An id that PostgreSQL cannot hold (not UTF-8, or holding a NUL) names no
// record there: the client's fault, answered as a missing record, and never
// sent to the database.
bool namesNoRecord(database::Manager& db, std::string_view id) {
  return db.IsPostgres() && !database::PostgresCanHold(id);
}

// With `keyOrg` the record must also belong to the key's organization.
Decision authorizeRoute(database::Manager& db, std::string_view pattern, const web::Context& c,
                        const std::string& userID, const std::optional<std::string>& keyOrg) {
  auto route = afterPrefix(pattern);
  if (!route) return Outcome{};
  if (*route == "/projects/:id") {
    const std::string id = c.Param("id");
    if (namesNoRecord(db, id)) return kDenied;
    const std::string& m = c.Method();
    if (m == "PUT" || m == "DELETE")
      return authorizeOwnedResource(db, "projects", id, userID, keyOrg);
    return projectAccess(db, id, userID, keyOrg);
  }
  const auto& checks = routeChecks();
  auto it = checks.find(*route);
  if (it == checks.end()) return Outcome{};
  const Check& check = it->second;
  std::string id = c.Param(check.param);
  // The export route names its collection `:id`.
  if (id.empty() && check.param == "collection_id") id = c.Param("id");
  if (namesNoRecord(db, id)) return kDenied;
  switch (check.kind) {
    case Kind::kOwned:
      return authorizeOwnedResource(db, check.table, id, userID, keyOrg);
    case Kind::kProject:
      return projectAccess(db, id, userID, keyOrg);
    case Kind::kProjectRow:
      return viaProject(db, repository::projectOfRow(db, check.table, id), userID, keyOrg);
    case Kind::kTaskRow:
      return viaProject(db, repository::projectOfTaskRow(db, check.table, id), userID, keyOrg);
  }
  return Outcome{};
}

}  // namespace

base::Result<bool> MayNameRecord(database::Manager& db, const web::Context& c, NamedRecord kind,
                                 const std::string& id) {
  const auto user = caller::CallerOrNone(c);
  if (!user) return true;
  if (namesNoRecord(db, id)) return false;
  const auto keyOrg = caller::AccessKeyOrganization(c);
  Decision d = Outcome{};
  switch (kind) {
    case NamedRecord::kCollection:
      d = authorizeOwnedResource(db, "collections", id, *user, keyOrg);
      break;
    case NamedRecord::kEnvironment:
      d = authorizeOwnedResource(db, "environments", id, *user, keyOrg);
      break;
    case NamedRecord::kRequest:
      d = authorizeOwnedResource(db, "requests", id, *user, keyOrg);
      break;
    case NamedRecord::kProject:
      d = projectAccess(db, id, *user, keyOrg);
      break;
    case NamedRecord::kTask:
      d = viaProject(db, repository::projectOfTaskRow(db, "tasks", id), *user, keyOrg);
      break;
  }
  if (!d) return base::fail(d.error());
  return d->allowed;
}

void RefuseAsNotFound(web::Context& c) {
  c.AbortWithStatusJSON(404, {{"error", "resource not found"}});
}

void FailAuthorization(web::Context& c, const base::Error& err) {
  // The cause stays in the log; the caller learns nothing of the database.
  base::log::Printf("failed to authorize resource {} {}: {}", c.Method(), c.FullPath(),
                    err.text());
  c.AbortWithStatusJSON(500, {{"error", "failed to authorize resource"}});
}

bool RequireNamedRecord(web::Context& c, database::Manager& db, NamedRecord kind,
                        const std::string& id) {
  auto ok = MayNameRecord(db, c, kind, id);
  if (!ok) {
    FailAuthorization(c, ok.error());
    return false;
  }
  if (!*ok) RefuseAsNotFound(c);
  return *ok;
}

base::Result<bool> CanAccessProject(database::Manager& db, const std::string& projectID,
                                    const std::string& userID) {
  return repository::canAccessProject(db, projectID, userID);
}

base::Result<bool> IsOrganizationMember(database::Manager& db, const std::string& organizationID,
                                        const std::string& userID) {
  return repository::isOrganizationMember(db, organizationID, userID);
}

web::HandlerFunc ResourceAuthorization(database::Manager& db) {
  return [&db](web::Context& c) {
    const std::string userID = caller::CallerOf(c).UserID;
    if (userID.empty()) {
      c.AbortWithStatusJSON(401, {{"error", "authentication required"}});
      return;
    }
    const auto keyOrg = caller::AccessKeyOrganization(c);
    auto d = authorizeRoute(db, c.FullPath(), c, userID, keyOrg);
    if (!d) return FailAuthorization(c, d.error());
    if (!d->applied && keyOrg) {
      // A key stands for its creator within one organization: a route that
      // names no record of that organization is beyond it.
      const auto route = afterPrefix(c.FullPath());
      if (!route || !keyMayUseUncheckedRoute(*route)) {
        c.AbortWithStatusJSON(403, {{"error", "Insufficient permissions"}});
        return;
      }
    }
    if (!d->applied || d->allowed) {
      c.Next();
      return;
    }
    RefuseAsNotFound(c);
  };
}

web::HandlerFunc RefuseAccessKeys() {
  return [](web::Context& c) {
    if (caller::AccessKeyOrganization(c)) {
      c.AbortWithStatusJSON(403, {{"error", "Insufficient permissions"}});
      return;
    }
    c.Next();
  };
}

}  // namespace velquin::middleware
