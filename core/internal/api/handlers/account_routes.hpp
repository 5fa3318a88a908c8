// The account, organization and invitation routes of a team server and the
// services and handlers behind them, built once over the one Manager.
//
// Owned by the handlers package; the router builds one AccountHandlers,
// keeps it for the life of the process and registers its routes on /api/v1
// while the route table is built. Afterwards everything in it is shared by
// request threads; none of it holds state of its own beyond the Manager.
#pragma once

#include <memory>

#include "internal/api/handlers/auth_handler.hpp"
#include "internal/api/handlers/invitation_handler.hpp"
#include "internal/api/handlers/organization_handler.hpp"
#include "internal/database/manager.hpp"
#include "internal/services/invitation_service.hpp"
#include "internal/services/organization_service.hpp"
#include "internal/services/user_service.hpp"
#include "internal/web/web.hpp"

namespace velquin::handlers {

struct AccountHandlers {
  std::unique_ptr<services::UserService> users;
  std::unique_ptr<services::OrganizationService> organizations;
  std::unique_ptr<services::InvitationService> invitations;
  std::unique_ptr<AuthHandler> auth;
  std::unique_ptr<OrganizationHandler> organizationHandler;
  std::unique_ptr<InvitationHandler> invitationHandler;
};

// `clock` is the invitations' clock; null means the system clock.
std::unique_ptr<AccountHandlers> NewAccountHandlers(database::Manager& db,
                                                    services::Clock clock = nullptr);

// On `v1` itself (the /api/v1 group): /auth/register, /invitations/:token
// and /invitations/:token/decline open; every other route behind its own
// FirebaseAuthMiddleware.
void registerAccountRoutes(web::RouterGroup& v1, AccountHandlers& h);

}  // namespace velquin::handlers
