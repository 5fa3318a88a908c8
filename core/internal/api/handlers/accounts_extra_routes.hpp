// The users, teams, sign-in hand-off, access-key and administration routes
// and the stores and handlers behind them, built once over the one Manager.
//
// Owned by the handlers package; the router builds one AccountsExtraHandlers,
// keeps it for the life of the process and registers its routes while the
// route table is built. Afterwards it is shared by request threads; none of
// it holds state of its own beyond the Manager and the exchange store.
#pragma once

#include <memory>

#include "internal/api/handlers/admin_handler.hpp"
#include "internal/api/handlers/user_handler.hpp"
#include "internal/cloud/access_keys/handler.hpp"
#include "internal/cloud/access_keys/service.hpp"
#include "internal/cloud/organizations/organizations.hpp"
#include "internal/repository/user_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::handlers {

struct AccountsExtraHandlers {
  std::unique_ptr<repository::UserRepository> userRepo;
  std::unique_ptr<UserHandler> user;
  std::unique_ptr<access_keys::AccessKeyService> accessKeys;
  std::unique_ptr<organizations::OrganizationService> organizations;
  std::unique_ptr<access_keys::AccessKeyHandler> accessKey;
  std::unique_ptr<AdminHandler> admin;
};

// `auth`: the sign-in settings read at start-up; `exchange` defaults to the
// process-wide store.
std::unique_ptr<AccountsExtraHandlers> NewAccountsExtraHandlers(
    database::Manager& db, const config::AuthOptions& auth,
    ExchangeStore& exchange = GlobalExchangeStore());

// On the core group itself (/api/v1 and /api): POST /auth/login,
// POST /auth/exchange, GET /auth/exchange/:session_id, POST /auth/verify-key.
void registerAccountsExtraPublicRoutes(web::RouterGroup& core, AccountsExtraHandlers& h);
// On gProtected: POST /teams.
void registerAccountsExtraProtectedRoutes(web::RouterGroup& gProtected, AccountsExtraHandlers& h);
// On privateV1: the four /keys routes, then the /admin group with its six.
void registerAccountsExtraPrivateRoutes(web::RouterGroup& privateV1, AccountsExtraHandlers& h);
// On /api/v1 itself, each behind its own FirebaseAuthMiddleware:
// GET/POST /organizations/:slug/access-keys, DELETE .../access-keys/:id.
void registerOrganizationAccessKeyRoutes(web::RouterGroup& v1, AccountsExtraHandlers& h);

}  // namespace velquin::handlers
