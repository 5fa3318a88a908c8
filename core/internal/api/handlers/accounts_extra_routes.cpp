/*
 * Wires the sign-in hand-off, team, access-key and administration handlers to their stores and
 * registers them in four sets, one for each kind of route group. Three of the sets add no
 * authentication themselves and rely on what the caller put on the group; the organization key
 * routes bring their own middleware. The handlers struct must outlive the router, because each
 * route is bound to a raw pointer into it.
 */
#include "internal/api/handlers/accounts_extra_routes.hpp"

#include "internal/api/middleware/auth.hpp"
#include "internal/web/bind.hpp"

namespace velquin::handlers {

using KeyHandler = access_keys::AccessKeyHandler;

// Each store is built before the handler that takes a reference to it: userRepo before user,
// accessKeys and organizations before accessKey. The exchange store belongs to the caller and must
// outlive the result.
std::unique_ptr<AccountsExtraHandlers> NewAccountsExtraHandlers(database::Manager& db,
                                                                const config::AuthOptions& auth,
                                                                ExchangeStore& exchange) {
  auto h = std::make_unique<AccountsExtraHandlers>();
  h->userRepo = repository::NewUserRepository(db);
  h->user = std::make_unique<UserHandler>(*h->userRepo, db, auth, exchange);
  h->accessKeys = access_keys::NewAccessKeyService(db);
  h->organizations = organizations::NewOrganizationService(db);
  h->accessKey =
      access_keys::NewAccessKeyHandler(*h->accessKeys, *h->organizations, auth.FirebaseConfig);
  // The administrator ids come from the settings passed in, so a changed list takes effect when
  // the handlers are built again.
  h->admin = NewAdminHandler(db, auth.AdminUserIDs);
  return h;
}

// These run with no middleware from here, since they are how a client signs in or proves a key in
// the first place.
void registerAccountsExtraPublicRoutes(web::RouterGroup& core, AccountsExtraHandlers& h) {
  auto* user = h.user.get();
  auto* keys = h.accessKey.get();
  core.POST("/auth/login", web::Bind(user, &UserHandler::HandleUpsertUser));
  core.POST("/auth/exchange", web::Bind(user, &UserHandler::ExchangeToken));
  core.GET("/auth/exchange/:session_id", web::Bind(user, &UserHandler::PollToken));
  core.POST("/auth/verify-key", web::Bind(keys, &KeyHandler::VerifyAccessKey));
}

void registerAccountsExtraProtectedRoutes(web::RouterGroup& gProtected, AccountsExtraHandlers& h) {
  auto* user = h.user.get();
  gProtected.POST("/teams", web::Bind(user, &UserHandler::HandleCreateTeam));
}

// Adds no authentication step. On a group that has none either, the admin handlers find no caller
// and answer "authentication required".
void registerAccountsExtraPrivateRoutes(web::RouterGroup& privateV1, AccountsExtraHandlers& h) {
  auto* keys = h.accessKey.get();
  auto* admin = h.admin.get();
  privateV1.GET("/keys", web::Bind(keys, &KeyHandler::ListKeysForAdmin));
  privateV1.POST("/keys/generate", web::Bind(keys, &KeyHandler::GenerateKeyForAdmin));
  privateV1.POST("/keys/:id/revoke", web::Bind(keys, &KeyHandler::RevokeKeyForAdmin));
  privateV1.GET("/keys/:id/stats", web::Bind(keys, &KeyHandler::GetStatsForAdmin));
  // The sub-group extends privateV1, so its routes sit under /admin and come after whatever steps
  // the parent group carries.
  auto& g = privateV1.Group("/admin");
  g.GET("/stats", web::Bind(admin, &AdminHandler::GetStats));
  g.GET("/users", web::Bind(admin, &AdminHandler::ListUsers));
  g.POST("/users/:id/status", web::Bind(admin, &AdminHandler::UpdateUserStatus));
  g.GET("/organizations", web::Bind(admin, &AdminHandler::ListOrganizations));
  g.POST("/organizations/:id/plan", web::Bind(admin, &AdminHandler::UpdateOrganizationPlan));
  g.GET("/audit-logs", web::Bind(admin, &AdminHandler::ListAuditLogs));
}

// The middleware is named on each route because v1 is also the group that holds the open sign-in
// routes.
void registerOrganizationAccessKeyRoutes(web::RouterGroup& v1, AccountsExtraHandlers& h) {
  auto* keys = h.accessKey.get();
  v1.Handle("GET", "/organizations/:slug/access-keys",
            {middleware::FirebaseAuthMiddleware(), web::Bind(keys, &KeyHandler::ListKeys)});
  v1.Handle("POST", "/organizations/:slug/access-keys",
            {middleware::FirebaseAuthMiddleware(), web::Bind(keys, &KeyHandler::GenerateKey)});
  v1.Handle("DELETE", "/organizations/:slug/access-keys/:id",
            {middleware::FirebaseAuthMiddleware(), web::Bind(keys, &KeyHandler::RevokeKey)});
}

}  // namespace velquin::handlers
