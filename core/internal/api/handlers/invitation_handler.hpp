// HTTP handler of the invitation routes: inviting an address into an
// organization (owners and admins), the caller's pending invitations, the
// look-up and decline by token (no sign-in: the token is the proof), and the
// acceptance by the invited user.
//
// Owned by the handlers package; one instance, made when the router is
// built, over the shared invitation and organization services. It keeps no
// state of its own, so its methods run concurrently on request threads.
// Listing and accepting need the caller's verified e-mail (the ID token's
// claim, put on the caller by FirebaseAuthMiddleware).
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "internal/services/invitation_service.hpp"
#include "internal/services/organization_service.hpp"
#include "internal/web/web.hpp"

namespace velquin::handlers {

struct CreateInvitationRequest {
  std::string Email;
  std::string Role;  // "admin", "member" or "viewer"
  static base::Result<CreateInvitationRequest> Bind(web::Context& c);
};

class InvitationHandler {
 public:
  InvitationHandler(services::InvitationService& invitations,
                    services::OrganizationService& organizations)
      : invitations_(invitations), orgs_(organizations) {}

  void InviteMember(web::Context& c);
  void GetPending(web::Context& c);
  void GetByToken(web::Context& c);
  void Accept(web::Context& c);
  void Decline(web::Context& c);

 private:
  services::InvitationService& invitations_;
  services::OrganizationService& orgs_;
};

std::unique_ptr<InvitationHandler> NewInvitationHandler(
    services::InvitationService& invitations, services::OrganizationService& organizations);

}  // namespace velquin::handlers
