/*
 * Builds the user, organization and invitation services over one database manager, wraps them in
 * HTTP handlers and binds those to routes. A request passes through the sign-in middleware where
 * its route has one, then into a handler method, which works through the services it was given.
 * Build the AccountHandlers first and keep it alive as long as the routes, because they are bound
 * to raw pointers into it.
 */
#include "internal/api/handlers/account_routes.hpp"

#include "internal/api/handlers/request_context.hpp"
#include "internal/api/middleware/auth.hpp"
#include "internal/web/bind.hpp"

namespace velquin::handlers {

// Services come before the handlers that take references to them. Each lives behind its own
// unique_ptr, so those references stay good when the returned struct changes hands.
std::unique_ptr<AccountHandlers> NewAccountHandlers(database::Manager& db, services::Clock clock) {
  auto h = std::make_unique<AccountHandlers>();
  h->users = services::NewUserService(db);
  h->organizations = services::NewOrganizationService(db);
  // Invitations use the two services built just above, so both must exist before this line
  // dereferences them.
  h->invitations =
      services::NewInvitationService(db, *h->organizations, *h->users, std::move(clock));
  h->auth = NewAuthHandler(*h->users);
  h->organizationHandler = NewOrganizationHandler(*h->organizations);
  h->invitationHandler = NewInvitationHandler(*h->invitations, *h->organizations);
  return h;
}

void registerAccountRoutes(web::RouterGroup& v1, AccountHandlers& h) {
  auto* auth = h.auth.get();
  auto* orgs = h.organizationHandler.get();
  auto* inv = h.invitationHandler.get();
  // Puts the middleware on the single route rather than on the group, since v1 also carries open
  // routes. The capture of v1 is by reference and is used only while this function runs.
  auto signedIn = [&v1](std::string_view method, std::string_view path, web::HandlerFunc fn) {
    v1.Handle(method, path, {middleware::FirebaseAuthMiddleware(), std::move(fn)});
  };
  // Listing and accepting trust the token's e-mail, so their handlers also
  // check its verified claim, which the ID-token step puts on the caller.
  auto verifiedEmail = signedIn;

  // Open, so registering needs no earlier sign-in through the middleware.
  v1.POST("/auth/register", web::Bind(auth, &AuthHandler::Register));
  signedIn("GET", "/auth/me", web::Bind(auth, &AuthHandler::GetMe));
  signedIn("PUT", "/auth/profile", web::Bind(auth, &AuthHandler::UpdateProfile));
  signedIn("POST", "/auth/onboarding/complete", web::Bind(auth, &AuthHandler::CompleteOnboarding));

  signedIn("GET", "/organizations", web::Bind(orgs, &OrganizationHandler::GetAll));
  signedIn("POST", "/organizations", web::Bind(orgs, &OrganizationHandler::Create));
  signedIn("GET", "/organizations/:slug", web::Bind(orgs, &OrganizationHandler::GetBySlug));
  signedIn("PUT", "/organizations/:slug", web::Bind(orgs, &OrganizationHandler::Update));
  signedIn("DELETE", "/organizations/:slug", web::Bind(orgs, &OrganizationHandler::Delete));
  signedIn("GET", "/organizations/:slug/members",
           web::Bind(orgs, &OrganizationHandler::GetMembers));
  signedIn("POST", "/organizations/:slug/members/invite",
           web::Bind(inv, &InvitationHandler::InviteMember));
  signedIn("DELETE", "/organizations/:slug/members/:user_id",
           web::Bind(orgs, &OrganizationHandler::RemoveMember));
  signedIn("PUT", "/organizations/:slug/members/:user_id/role",
           web::Bind(orgs, &OrganizationHandler::UpdateMemberRole));

  verifiedEmail("GET", "/invitations/pending", web::Bind(inv, &InvitationHandler::GetPending));
  // Reading and declining an invitation go by the token in the path and need no signed-in caller,
  // unlike accepting.
  v1.GET("/invitations/:token", web::Bind(inv, &InvitationHandler::GetByToken));
  verifiedEmail("POST", "/invitations/:token/accept", web::Bind(inv, &InvitationHandler::Accept));
  v1.POST("/invitations/:token/decline", web::Bind(inv, &InvitationHandler::Decline));
}

}  // namespace velquin::handlers
