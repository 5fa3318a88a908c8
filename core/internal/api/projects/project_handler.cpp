/*
 * Turns project requests into ProjectRepository calls and the results into JSON. Create and Update
 * share one path: bindProjectInput reads the body, mayAttach checks the organization, and only
 * then is the store called. Both helpers answer the request themselves when they refuse, so the
 * handler just returns. Store errors leave through failWorkStore.
 */
#include "internal/api/projects/project_handler.hpp"

#include "internal/api/middleware/resource_authorization.hpp"
#include "internal/caller/caller.hpp"
#include "internal/repository/work/task_repo.hpp"
#include "internal/repository/user_repo.hpp"

namespace velquin::api {

namespace {

std::optional<models::ProjectInput> bindProjectInput(web::Context& c) {
  BodyReader r(c, "ProjectInput");
  models::ProjectInput in;
  in.Name = r.Text("name", "Name", true);
  in.Description = optionalBodyText(r, "description", "Description");
  in.Key = optionalBodyText(r, "key", "Key");
  in.Color = optionalBodyText(r, "color", "Color");
  in.Icon = optionalBodyText(r, "icon", "Icon");
  in.Visibility = optionalBodyText(r, "visibility", "Visibility");
  in.Status = optionalBodyText(r, "status", "Status");
  in.Columns = optionalBodyText(r, "columns", "Columns");
  in.SortOrder = r.Integer("sort_order", "SortOrder");
  in.OrganizationID = optionalBodyText(r, "organization_id", "OrganizationID");
  // The reads above answer nothing; a missing or mistyped field surfaces here as one 400 text, and
  // the partly filled input is dropped.
  if (auto st = r.Finish(); !st) {
    Fail(c, 400, st.error().text());
    return std::nullopt;
  }
  return in;
}

// On a team server a project joins only an organization the caller is an
// active member of (a key: its own organization, and no other place). False
// when answered.
bool mayAttach(web::Context& c, database::Manager& db, const models::ProjectInput& in) {
  const auto key = caller::AccessKeyOrganization(c);
  // A key writes only inside its organization, so a project it writes stays
  // there: leaving organization_id out would take the project out of it.
  if (key && (!in.OrganizationID || in.OrganizationID->empty())) {
    Fail(c, 403, "Insufficient permissions");
    return false;
  }
  auto user = caller::CallerOrNone(c);
  // With no identified caller, or with organization_id absent, null or empty, there is no
  // membership to test.
  if (!user || !in.OrganizationID || in.OrganizationID->empty()) return true;
  const std::string& org = *in.OrganizationID;
  auto member = middleware::IsOrganizationMember(db, org, *user);
  // A failed lookup is not a "no": it answers 500, while a lookup that worked and found no
  // membership answers 403 below.
  if (!member) {
    Fail(c, 500, "failed to check organization membership: " + member.error().text());
    return false;
  }
  // Membership alone is not enough for a key. A caller in organizations A and B who uses a key of
  // A is refused for B.
  if (!*member || (key && *key != org)) {
    Fail(c, 403, "not a member of this organization");
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> optionalBodyText(BodyReader& r, const char* key, const char* field) {
  // Text returns a plain string, so an absent key and "" would look alike; Raw tells them apart.
  const bool present = r.Raw(key, field).has_value();
  std::string text = r.Text(key, field);
  if (!present) return std::nullopt;
  return text;
}

void failWorkStore(web::Context& c, const base::Error& err) {
  const std::string& text = err.text();
  // The whole text must match. A "not found" text wrapped in a longer message answers 500.
  const bool missing = text == repository::kProjectNotFoundText ||
                       text == repository::kTaskNotFoundText ||
                       text == repository::kCommentNotFoundText;
  Fail(c, missing ? 404 : 500, text);
}

std::unique_ptr<ProjectHandler> NewProjectHandler(repository::ProjectRepository& repo,
                                                  database::Manager& db) {
  return std::make_unique<ProjectHandler>(repo, db);
}

void ProjectHandler::GetAll(web::Context& c) {
  auto list = repo.GetAll(caller::CallerOrQueryOrMockUser(c));
  if (!list) return failWorkStore(c, list.error());
  c.JSON(200, ListJSON(*list));
}

void ProjectHandler::Create(web::Context& c) {
  auto in = bindProjectInput(c);
  // The order matters: mayAttach dereferences the input, so a failed binding has to stop the line
  // first.
  if (!in || !mayAttach(c, db, *in)) return;
  auto p = repo.Create(caller::CallerOrQueryOrMockUser(c), *in);
  if (!p) return failWorkStore(c, p.error());
  c.JSON(201, models::ToJSON(*p));
}

void ProjectHandler::GetByID(web::Context& c) {
  auto p = repo.GetByID(c.Param("id"));
  if (!p) return failWorkStore(c, p.error());
  c.JSON(200, models::ToJSON(*p));
}

void ProjectHandler::Update(web::Context& c) {
  auto in = bindProjectInput(c);
  if (!in || !mayAttach(c, db, *in)) return;
  auto p = repo.Update(c.Param("id"), *in);
  if (!p) return failWorkStore(c, p.error());
  c.JSON(200, models::ToJSON(*p));
}

void ProjectHandler::Delete(web::Context& c) {
  if (auto st = repo.Delete(c.Param("id")); !st) return failWorkStore(c, st.error());
  c.JSON(200, base::json{{"message", "project deleted"}});
}

void ProjectHandler::GetMembers(web::Context& c) {
  const std::string id = c.Param("id");
  // Loading the project first gives a missing id its 404 and yields the organization and owner
  // that pick the source below.
  auto project = repo.GetByID(id);
  if (!project) return failWorkStore(c, project.error());
  const auto& org = project->OrganizationID;
  // A NULL and an empty organization both count as none, and then the list is built from the
  // owner's user row.
  auto members =
      org.Valid && !org.String.empty() ? repo.GetMembers(id) : repository::ownerAsMember(db, project->UserID);
  if (!members) return failWorkStore(c, members.error());
  c.JSON(200, ListJSON(*members));
}

}  // namespace velquin::api
