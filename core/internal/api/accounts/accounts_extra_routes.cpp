/*
 * Builds the account, access key and admin handlers over one database manager and binds them to
 * HTTP routes. The factory makes one bundle, and the four register functions then attach its
 * handlers to whichever router group the caller passes in. The routes capture raw handler
 * pointers, so the bundle must outlive every router that can still dispatch to them.
 */
#include "internal/api/accounts/accounts_extra_routes.hpp"

#include "internal/api/middleware/auth.hpp"

namespace velquin::api {

std::unique_ptr<AccountsExtraHandlers> NewAccountsExtraHandlers(database::Manager& db,
                                                                ExchangeStore& exchange) {
  auto h = std::make_unique<AccountsExtraHandlers>();
  // The order matters from here on: the user handler dereferences the repository, and the access
  // key handler further down dereferences both services, so each must exist before the handler
  // built on it.
  h->userRepo = repository::NewUserRepository(db);
  h->user = std::make_unique<UserHandler>(*h->userRepo, db, exchange);
  h->accessKeys = access_keys::NewAccessKeyService(db);
  h->organizations = organizations::NewOrganizationService(db);
  h->accessKey = access_keys::NewAccessKeyHandler(*h->accessKeys, *h->organizations);
  h->admin = NewAdminHandler(db);
  return h;
}

void registerAccountsExtraPublicRoutes(web::RouterGroup& core, AccountsExtraHandlers& h) {
  // The lambdas capture the handler's own address, not the reference to the bundle, which is a
  // parameter of this call.
  auto* user = h.user.get();
  auto* keys = h.accessKey.get();
  core.POST("/auth/login", [user](web::Context& c) { user->HandleUpsertUser(c); });
  core.POST("/auth/exchange", [user](web::Context& c) { user->ExchangeToken(c); });
  core.GET("/auth/exchange/:session_id", [user](web::Context& c) { user->PollToken(c); });
  core.POST("/auth/verify-key", [keys](web::Context& c) { keys->VerifyAccessKey(c); });
}

void registerAccountsExtraProtectedRoutes(web::RouterGroup& gProtected, AccountsExtraHandlers& h) {
  auto* user = h.user.get();
  gProtected.POST("/teams", [user](web::Context& c) { user->HandleCreateTeam(c); });
}

void registerAccountsExtraPrivateRoutes(web::RouterGroup& privateV1, AccountsExtraHandlers& h) {
  // The same access key handler also serves the organization routes below; here its ForAdmin
  // methods are bound instead.
  auto* keys = h.accessKey.get();
  auto* admin = h.admin.get();
  privateV1.GET("/keys", [keys](web::Context& c) { keys->ListKeysForAdmin(c); });
  privateV1.POST("/keys/generate", [keys](web::Context& c) { keys->GenerateKeyForAdmin(c); });
  privateV1.POST("/keys/:id/revoke", [keys](web::Context& c) { keys->RevokeKeyForAdmin(c); });
  privateV1.GET("/keys/:id/stats", [keys](web::Context& c) { keys->GetStatsForAdmin(c); });
  // Paths add up from the group's prefix, so "/stats" here is reached as "/admin/stats" below the
  // prefix of privateV1.
  auto& g = privateV1.Group("/admin");
  g.GET("/stats", [admin](web::Context& c) { admin->GetStats(c); });
  g.GET("/users", [admin](web::Context& c) { admin->ListUsers(c); });
  g.POST("/users/:id/status", [admin](web::Context& c) { admin->UpdateUserStatus(c); });
  g.GET("/organizations", [admin](web::Context& c) { admin->ListOrganizations(c); });
  g.POST("/organizations/:id/plan", [admin](web::Context& c) { admin->UpdateOrganizationPlan(c); });
  g.GET("/audit-logs", [admin](web::Context& c) { admin->ListAuditLogs(c); });
}

void registerOrganizationAccessKeyRoutes(web::RouterGroup& v1, AccountsExtraHandlers& h) {
  auto* keys = h.accessKey.get();
  // Authentication is listed on each route, ahead of the handler, so a route added here needs its
  // own entry.
  v1.Handle("GET", "/organizations/:slug/access-keys",
            {middleware::FirebaseAuthMiddleware(), [keys](web::Context& c) { keys->ListKeys(c); }});
  v1.Handle("POST", "/organizations/:slug/access-keys",
            {middleware::FirebaseAuthMiddleware(),
             [keys](web::Context& c) { keys->GenerateKey(c); }});
  v1.Handle("DELETE", "/organizations/:slug/access-keys/:id",
            {middleware::FirebaseAuthMiddleware(), [keys](web::Context& c) { keys->RevokeKey(c); }});
}

}  // namespace velquin::api
