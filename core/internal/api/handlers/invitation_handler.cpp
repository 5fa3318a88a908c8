/*
 * Turns requests about invitations into calls on the invitation and organization services, and
 * their results into JSON answers. A method runs its checks in a fixed order and returns at the
 * first failure, so one request gets one answer. Inviting checks the sign-in, the organization,
 * the caller's role and then the body; listing and accepting depend on a verified address; look-up
 * and decline go by the token in the path.
 */
#include "internal/api/handlers/invitation_handler.hpp"

#include "base/json.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/api/handlers/organization_handler.hpp"
#include "internal/api/handlers/request_context.hpp"
#include "internal/caller/caller.hpp"

namespace velquin::handlers {

// Works in two stages: the fields are read first, and the rules run only if that succeeded. A body
// with a wrongly typed field therefore reports the type error and no rule failures.
base::Result<CreateInvitationRequest> CreateInvitationRequest::Bind(web::Context& c) {
  api::BodyReader body(c, "CreateInvitationRequest");
  CreateInvitationRequest req;
  req.Email = body.Text("email", "Email");
  req.Role = body.Text("role", "Role");
  if (auto st = body.Finish(); !st) return base::fail(st.error());
  FieldRules rules("CreateInvitationRequest");
  // "owner" is missing from the roles on purpose of the rule: inviting somebody as owner fails
  // with the "oneof" tag, while UpdateMemberRoleRequest does accept that role.
  rules.Email("Email", req.Email)
      .OneOf("Role", req.Role,
             {services::kRoleAdmin, services::kRoleMember, services::kRoleViewer});
  if (auto st = rules.Finish(); !st) return base::fail(st.error());
  return req;
}

namespace {

void unauthorized(web::Context& c) { answerError(c, 401, "Unauthorized"); }
// An unverified address could be anyone's: it neither lists nor accepts.
void unverified(web::Context& c) { answerError(c, 403, "Email not verified"); }

}  // namespace

void InvitationHandler::InviteMember(web::Context& c) {
  auto caller = caller::CallerOrNone(c);
  if (!caller) return unauthorized(c);
  auto org = orgs_.GetOrganizationBySlug(c.Param("slug"));
  if (!org) return answerError(c, 404, "Organization not found");
  // The role is checked before the body is read, so a plain member who sends a malformed body gets
  // 403, not 400.
  if (!isOwnerOrAdmin(orgs_, org->ID, *caller)) {
    return answerError(c, 403, "Only owners and admins can invite members");
  }
  auto req = CreateInvitationRequest::Bind(c);
  if (!req) return answerError(c, 400, "Invalid request", req.error());
  auto inv = invitations_.CreateInvitation(org->ID, req->Email, req->Role, *caller);
  if (!inv) return answerError(c, 500, "Failed to create invitation", inv.error());
  c.JSON(201, base::ordered_json{{"message", "Invitation sent successfully"},
                                 {"invitation", services::ToJSON(*inv)}});
}

void InvitationHandler::GetPending(web::Context& c) {
  const auto& email = caller::CallerOf(c).Email;
  // The list is looked up by address and not by user id, so a caller without an address gets the
  // same 401 as one who is not signed in.
  if (!email || email->empty()) return unauthorized(c);
  if (!caller::CallerOf(c).EmailVerified) return unverified(c);
  auto list = invitations_.GetPendingInvitations(*email);
  if (!list) return answerError(c, 500, "Failed to get invitations", list.error());
  c.JSON(200, services::ListJSON(*list));
}

void InvitationHandler::GetByToken(web::Context& c) {
  auto inv = invitations_.GetInvitationByToken(c.Param("token"));
  if (!inv) return answerError(c, 404, "Invitation not found");
  c.JSON(200, services::ToJSON(*inv));
}

void InvitationHandler::Accept(web::Context& c) {
  auto caller = caller::CallerOrNone(c);
  if (!caller) return unauthorized(c);
  if (!caller::CallerOf(c).EmailVerified) return unverified(c);
  // Both values matter: the user id is what joins the organization, and the address must match the
  // one the invitation was sent to.
  if (auto st = invitations_.AcceptInvitation(c.Param("token"), *caller,
                                              caller::CallerOf(c).Email.value_or(""));
      !st) {
    return answerError(c, 400, "Failed to accept invitation", st.error());
  }
  answerMessage(c, 200, "Invitation accepted successfully");
}

void InvitationHandler::Decline(web::Context& c) {
  if (auto st = invitations_.DeclineInvitation(c.Param("token")); !st) {
    return answerError(c, 400, "Failed to decline invitation", st.error());
  }
  answerMessage(c, 200, "Invitation declined");
}

std::unique_ptr<InvitationHandler> NewInvitationHandler(
    services::InvitationService& invitations, services::OrganizationService& organizations) {
  return std::make_unique<InvitationHandler>(invitations, organizations);
}

}  // namespace velquin::handlers
