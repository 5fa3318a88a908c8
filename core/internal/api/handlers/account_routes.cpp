#include "internal/api/handlers/account_routes.hpp"

#include "internal/api/handlers/request_context.hpp"
#include "internal/api/middleware/auth.hpp"

namespace velquin::handlers {

std::unique_ptr<AccountHandlers> NewAccountHandlers(database::Manager& db, services::Clock clock) {
  auto h = std::make_unique<AccountHandlers>();
  h->users = services::NewUserService(db);
  h->organizations = services::NewOrganizationService(db);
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
  auto signedIn = [&v1](std::string_view method, std::string_view path, web::HandlerFunc fn) {
    v1.Handle(method, path, {middleware::FirebaseAuthMiddleware(), std::move(fn)});
  };
  // Listing and accepting trust the token's e-mail, so they also need its
  // verified claim.
  auto verifiedEmail = [&v1](std::string_view method, std::string_view path, web::HandlerFunc fn) {
    v1.Handle(method, path,
              {middleware::FirebaseAuthMiddleware(), emailVerifiedClaim(), std::move(fn)});
  };

  v1.POST("/auth/register", [auth](web::Context& c) { auth->Register(c); });
  signedIn("GET", "/auth/me", [auth](web::Context& c) { auth->GetMe(c); });
  signedIn("PUT", "/auth/profile", [auth](web::Context& c) { auth->UpdateProfile(c); });
  signedIn("POST", "/auth/onboarding/complete",
           [auth](web::Context& c) { auth->CompleteOnboarding(c); });

  signedIn("GET", "/organizations", [orgs](web::Context& c) { orgs->GetAll(c); });
  signedIn("POST", "/organizations", [orgs](web::Context& c) { orgs->Create(c); });
  signedIn("GET", "/organizations/:slug", [orgs](web::Context& c) { orgs->GetBySlug(c); });
  signedIn("PUT", "/organizations/:slug", [orgs](web::Context& c) { orgs->Update(c); });
  signedIn("DELETE", "/organizations/:slug", [orgs](web::Context& c) { orgs->Delete(c); });
  signedIn("GET", "/organizations/:slug/members", [orgs](web::Context& c) { orgs->GetMembers(c); });
  signedIn("POST", "/organizations/:slug/members/invite",
           [inv](web::Context& c) { inv->InviteMember(c); });
  signedIn("DELETE", "/organizations/:slug/members/:user_id",
           [orgs](web::Context& c) { orgs->RemoveMember(c); });
  signedIn("PUT", "/organizations/:slug/members/:user_id/role",
           [orgs](web::Context& c) { orgs->UpdateMemberRole(c); });

  verifiedEmail("GET", "/invitations/pending", [inv](web::Context& c) { inv->GetPending(c); });
  v1.GET("/invitations/:token", [inv](web::Context& c) { inv->GetByToken(c); });
  verifiedEmail("POST", "/invitations/:token/accept", [inv](web::Context& c) { inv->Accept(c); });
  v1.POST("/invitations/:token/decline", [inv](web::Context& c) { inv->Decline(c); });
}

}  // namespace velquin::handlers
