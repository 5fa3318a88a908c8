/*
 * Answers the organization routes by checking the caller, finding the organization by its slug,
 * checking the caller's right to it and only then calling the service that reads or changes it.
 * Two kinds of right are used: a role look-up, which several members can pass, and a comparison
 * with the organization's OwnerID, which one user passes. Bodies are read after the rights are
 * settled, and the first failed check writes the answer and ends the method.
 */
#include "internal/api/handlers/organization_handler.hpp"

#include "base/json.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/api/handlers/request_context.hpp"
#include "internal/caller/caller.hpp"

namespace velquin::handlers {

base::Result<CreateOrganizationRequest> CreateOrganizationRequest::Bind(web::Context& c) {
  api::BodyReader body(c, "CreateOrganizationRequest");
  CreateOrganizationRequest req;
  req.Name = body.Text("name", "Name");
  req.Slug = body.Text("slug", "Slug");
  if (auto st = body.Finish(); !st) return base::fail(st.error());
  FieldRules rules("CreateOrganizationRequest");
  // Lengths are counted in characters, not bytes: a name of 100 two-byte letters passes. For the
  // slug this covers the length alone, so "ab" fails here with 400 while "1team" passes and is
  // refused later by the service.
  rules.Length("Name", req.Name, 3, 100).Length("Slug", req.Slug, 3, 63);
  if (auto st = rules.Finish(); !st) return base::fail(st.error());
  return req;
}

base::Result<UpdateOrganizationRequest> UpdateOrganizationRequest::Bind(web::Context& c) {
  api::BodyReader body(c, "UpdateOrganizationRequest");
  UpdateOrganizationRequest req;
  req.Name = body.Text("name", "Name");
  if (auto st = body.Finish(); !st) return base::fail(st.error());
  FieldRules rules("UpdateOrganizationRequest");
  rules.Length("Name", req.Name, 3, 100);
  if (auto st = rules.Finish(); !st) return base::fail(st.error());
  return req;
}

base::Result<UpdateMemberRoleRequest> UpdateMemberRoleRequest::Bind(web::Context& c) {
  api::BodyReader body(c, "UpdateMemberRoleRequest");
  UpdateMemberRoleRequest req;
  req.Role = body.Text("role", "Role");
  if (auto st = body.Finish(); !st) return base::fail(st.error());
  FieldRules rules("UpdateMemberRoleRequest");
  // "owner" is allowed here, unlike in an invitation. The comparison is exact, so "Admin" is
  // refused.
  rules.OneOf(
      "Role", req.Role,
      {services::kRoleOwner, services::kRoleAdmin, services::kRoleMember, services::kRoleViewer});
  if (auto st = rules.Finish(); !st) return base::fail(st.error());
  return req;
}

// Goes by the role and not by OwnerID, so a second member with the role "owner" passes as well.
// InvitationHandler uses the same check before inviting.
bool isOwnerOrAdmin(services::OrganizationService& organizations, const std::string& organizationID,
                    const std::string& userID) {
  auto role = organizations.GetMemberRole(organizationID, userID);
  // The result is tested before it is dereferenced; a user with no role in the organization ends
  // up here as false, like one whose role is too low.
  return role && (*role == services::kRoleOwner || *role == services::kRoleAdmin);
}

namespace {

void unauthorized(web::Context& c) { answerError(c, 401, "Unauthorized"); }
void notFound(web::Context& c) { answerError(c, 404, "Organization not found"); }

}  // namespace

void OrganizationHandler::GetAll(web::Context& c) {
  auto caller = caller::CallerOrNone(c);
  if (!caller) return unauthorized(c);
  // There is no separate access check, because the query is already limited to the caller's own
  // organizations.
  auto orgs = orgs_.GetUserOrganizations(*caller);
  if (!orgs) return answerError(c, 500, "Failed to get organizations", orgs.error());
  c.JSON(200, services::ListJSON(*orgs));
}

void OrganizationHandler::Create(web::Context& c) {
  auto caller = caller::CallerOrNone(c);
  if (!caller) return unauthorized(c);
  auto req = CreateOrganizationRequest::Bind(c);
  if (!req) return answerError(c, 400, "Invalid request", req.error());
  auto org = orgs_.CreateOrganization(*caller, req->Name, req->Slug);
  // A badly formed or taken slug surfaces here, as a 500 with the service's text in the details,
  // since Bind checks its length only.
  if (!org) return answerError(c, 500, "Failed to create organization", org.error());
  c.JSON(201, base::ordered_json{{"message", "Organization created successfully"},
                                 {"organization", services::ToJSON(*org)}});
}

void OrganizationHandler::GetBySlug(web::Context& c) {
  auto caller = caller::CallerOrNone(c);
  if (!caller) return unauthorized(c);
  auto org = orgs_.GetOrganizationBySlug(c.Param("slug"));
  if (!org) return notFound(c);
  // The organization is looked up first, so an unknown slug gives 404 and an existing organization
  // the caller does not belong to gives 403.
  if (!orgs_.HasAccess(org->ID, *caller)) return answerError(c, 403, "Access denied");
  c.JSON(200, services::ToJSON(*org));
}

void OrganizationHandler::Update(web::Context& c) {
  auto caller = caller::CallerOrNone(c);
  if (!caller) return unauthorized(c);
  const std::string slug = c.Param("slug");
  auto org = orgs_.GetOrganizationBySlug(slug);
  if (!org) return notFound(c);
  // Must stay ahead of Bind: a caller without the right gets 403 whatever the body holds.
  if (!isOwnerOrAdmin(orgs_, org->ID, *caller)) {
    return answerError(c, 403, "Only owners and admins can update organization");
  }
  auto req = UpdateOrganizationRequest::Bind(c);
  if (!req) return answerError(c, 400, "Invalid request", req.error());
  if (auto st = orgs_.UpdateOrganization(slug, req->Name); !st) {
    return answerError(c, 500, "Failed to update organization", st.error());
  }
  answerMessage(c, 200, "Organization updated successfully");
}

void OrganizationHandler::Delete(web::Context& c) {
  auto caller = caller::CallerOrNone(c);
  if (!caller) return unauthorized(c);
  const std::string slug = c.Param("slug");
  auto org = orgs_.GetOrganizationBySlug(slug);
  if (!org) return notFound(c);
  // Compares with the owning user instead of the role, so a co-owner who may rename the
  // organization still cannot delete it.
  if (org->OwnerID != *caller) return answerError(c, 403, "Only owner can delete organization");
  if (auto st = orgs_.DeleteOrganization(slug); !st) {
    return answerError(c, 500, "Failed to delete organization", st.error());
  }
  answerMessage(c, 200, "Organization deleted successfully");
}

void OrganizationHandler::GetMembers(web::Context& c) {
  auto caller = caller::CallerOrNone(c);
  if (!caller) return unauthorized(c);
  auto org = orgs_.GetOrganizationBySlug(c.Param("slug"));
  if (!org) return notFound(c);
  if (!orgs_.HasAccess(org->ID, *caller)) return answerError(c, 403, "Access denied");
  auto members = orgs_.GetMembers(org->ID);
  if (!members) return answerError(c, 500, "Failed to get members", members.error());
  c.JSON(200, services::ListJSON(*members));
}

void OrganizationHandler::RemoveMember(web::Context& c) {
  auto caller = caller::CallerOrNone(c);
  if (!caller) return unauthorized(c);
  auto org = orgs_.GetOrganizationBySlug(c.Param("slug"));
  if (!org) return notFound(c);
  if (!isOwnerOrAdmin(orgs_, org->ID, *caller)) {
    return answerError(c, 403, "Only owners and admins can remove members");
  }
  const std::string target = c.Param("user_id");
  // Protects the owning user alone. A member who merely has the role "owner" can be removed by an
  // admin, and an admin can remove itself.
  if (target == org->OwnerID) return answerError(c, 400, "Cannot remove organization owner");
  // Removing a user who is not a member counts as success, so repeating the request does no harm.
  if (auto st = orgs_.RemoveMember(org->ID, target); !st) {
    return answerError(c, 500, "Failed to remove member", st.error());
  }
  answerMessage(c, 200, "Member removed successfully");
}

void OrganizationHandler::UpdateMemberRole(web::Context& c) {
  auto caller = caller::CallerOrNone(c);
  if (!caller) return unauthorized(c);
  auto org = orgs_.GetOrganizationBySlug(c.Param("slug"));
  if (!org) return notFound(c);
  // Stricter than removal: admins and co-owners may remove members but not change roles.
  if (org->OwnerID != *caller) return answerError(c, 403, "Only owner can change member roles");
  auto req = UpdateMemberRoleRequest::Bind(c);
  if (!req) return answerError(c, 400, "Invalid request", req.error());
  const std::string target = c.Param("user_id");
  // Comes after the body check, so an unknown role sent for the owner is reported as an invalid
  // request and not as "Cannot change owner role".
  if (target == org->OwnerID) return answerError(c, 400, "Cannot change owner role");
  // Making someone "owner" changes the role in the membership but not OwnerID: the member then
  // passes isOwnerOrAdmin, yet deleting and changing roles stay with the owning user. As with
  // removal, a target who is not a member is no error.
  if (auto st = orgs_.UpdateMemberRole(org->ID, target, req->Role); !st) {
    return answerError(c, 500, "Failed to update role", st.error());
  }
  answerMessage(c, 200, "Member role updated successfully");
}

std::unique_ptr<OrganizationHandler> NewOrganizationHandler(
    services::OrganizationService& organizations) {
  return std::make_unique<OrganizationHandler>(organizations);
}

}  // namespace velquin::handlers
