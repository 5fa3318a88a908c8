#include "internal/api/router.hpp"

#include <algorithm>
#include <charconv>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "internal/api/ai/ai_handler.hpp"
#include "internal/api/handlers/accounts_extra_routes.hpp"
#include "internal/api/handlers/account_routes.hpp"
#include "internal/api/log_redaction.hpp"
#include "internal/api/middleware/cors.hpp"
#include "internal/api/middleware/host_check.hpp"
#include "internal/api/middleware/resource_authorization.hpp"
#include "internal/api/projects/project_routes.hpp"
#include "internal/api/requests/request_routes.hpp"
#include "internal/api/requests/runner_handler.hpp"
#include "internal/api/sync/sync.hpp"
#include "internal/api/importexport/importexport_routes.hpp"
#include "internal/api/mock/mock_routes.hpp"
#include "internal/api/workmgmt/workmgmt_routes.hpp"
#include "internal/api/requests/request_handler.hpp"
#include "internal/api/system_handler.hpp"
#include "internal/api/workbench/workbench_routes.hpp"
#include "internal/audit/audit.hpp"
#include "internal/web/bind.hpp"

namespace velquin::api {

using base::log::Printf;

Router::~Router() = default;

web::HandlerFunc maxRequestBodyMiddleware(int64_t limit) {
  return [limit](web::Context& c) {
    c.SetBodyLimit(limit);
    c.Next();
  };
}

web::HandlerFunc errorResponseLogger() {
  return [](web::Context& c) {
    auto body = std::make_shared<std::string>();
    // Only answers already known to be errors are copied: a stream's body
    // would otherwise grow for as long as it stays open.
    c.AddWriteObserver([body, &c](std::string_view bytes) {
      if (c.StatusCode() >= 400) body->append(bytes);
    });
    c.Next();
    if (c.StatusCode() < 400) return;
    // Error texts may quote the input (a connection text, a password).
    Printf("[ERROR] Status: {} | Path: {} | Response: {}", c.StatusCode(),
           RedactSecretPath(c.Path()), RedactErrorBody(*body));
  };
}

web::HandlerFunc deprecationWarning() {
  return [](web::Context& c) {
    c.Header("X-API-Deprecated", "true");
    c.Header("X-API-Deprecation-Message", "This API version is deprecated. Please use /api/v1/* instead");
    Printf("⚠️  DEPRECATED API called: {} {}", c.Method(), RedactSecretPath(c.Path()));
    c.Next();
  };
}

web::HandlerFunc authenticateWhenPresented(const config::AuthOptions& options) {
  return [auth = middleware::AuthMiddleware(options)](web::Context& c) {
    if (c.GetHeader("Authorization").empty()) {
      c.Next();
      return;
    }
    auth(c);
  };
}

void registerCoreRoutes(web::RouterGroup& g, const coreHandlers& h, const config::AuthOptions& auth,
                        bool enableAuth, bool serverMode) {
  // Public.
  g.GET("/health", web::Bind(h.request, &RequestHandlerV2::HealthCheck));
  g.GET("/public/config", web::Bind(h.system, &SystemHandler::GetPublicConfig));
  handlers::registerAccountsExtraPublicRoutes(g, *h.accountsExtra);

  // Protected: with authentication on, the caller is checked first, then the
  // ownership of the record the route names. Both steps go on before any route.
  web::RouterGroup& gProtected = g.Group("");
  if (enableAuth) {
    gProtected.Use(middleware::AuthMiddleware(auth));
    gProtected.Use(middleware::ResourceAuthorization(*h.db));
  }
  // The sync status needs no one signed in; a credential that comes with it
  // must still be good, so a desktop with a stale token learns it there.
  web::RouterGroup& gStatus = g.Group("");
  if (enableAuth) gStatus.Use(authenticateWhenPresented(auth));
  sync::registerSyncRoutes(gStatus, gProtected, *h.sync);
  // The switch swaps the one database every user works in: a team server
  // keeps the database it was started with.
  if (!serverMode) {
    gProtected.POST("/system/connect", web::Bind(h.system, &SystemHandler::ConnectDatabase));
  }
  registerRequestRoutes(gProtected, *h.request);
  registerProjectRoutes(gProtected, *h.projects);
  handlers::registerAccountsExtraProtectedRoutes(gProtected, *h.accountsExtra);
  registerWorkbenchRoutes(gProtected, *h.workbench);
  registerMockManagementRoutes(gProtected, *h.mock);
  registerWorkManagementRoutes(gProtected, *h.work);
  registerImportExportRoutes(gProtected, *h.importexport);
}

std::unique_ptr<Router> SetupRouter(database::Manager& db, const config::ModeConfig& mode,
                                    const config::APIOptions& options) {
  auto r = std::make_unique<Router>();
  r->engine = std::make_unique<web::Engine>();
  web::Engine& e = *r->engine;
  const bool serverMode = mode.Mode == config::kModeServer;

  e.SetLogPathRedactor(RedactSecretPath);
  e.Use(middleware::SecurityHeaders());
  // In desktop mode the Host is the first thing checked; "*" opens the API.
  if (!serverMode && !middleware::CorsAllowAll(options.CORSAllowedOrigins)) e.Use(middleware::HostCheck());
  r->max_body_bytes = options.MaxRequestBodyBytes;
  e.Use(maxRequestBodyMiddleware(r->max_body_bytes));
  if (serverMode) {
    r->rate_limiter = middleware::NewRateLimiter(options.RateLimitRequests);
    e.Use(r->rate_limiter->Middleware());
    Printf("✓ Rate limiting enabled");
    e.Use(audit::Middleware(db));
    Printf("✓ Audit logging enabled");
  }
  if (mode.EnableAuth) {
    if (auto st = middleware::InitFirebase(&db, options.Auth); !st) {
      Printf("Firebase initialization error: {}", st.error().text());
    }
  } else {
    Printf("⚠️  Firebase authentication is disabled (desktop mode)");
  }
  middleware::WarnDevelopmentTokens(serverMode, options.Auth);
  e.Use(middleware::CorsMiddleware(
      middleware::CorsSettingsFor(serverMode, options.CORSAllowedOrigins)));
  // A team server's requests queue for its pool: one that waited too long
  // answers 503 whatever its handler said, and one whose client left is not run.
  if (serverMode) e.Use(middleware::DatabaseWaits());
  e.Use(errorResponseLogger());

  // A team server's users must not reach into its own network through the
  // executor, whatever the environment says.
  const httpclient::ClientOptions& executor = options.Executor;
  const script::Engine scripts =
      options.ScriptTimeout ? script::Engine(*options.ScriptTimeout) : script::Engine();
  r->request = std::make_shared<RequestHandlerV2>(db, httpclient::Client(executor), scripts);
  r->system = std::make_shared<SystemHandler>(db, options.Auth);
  r->workbench = NewWorkbenchHandlers(db);
  r->mock = NewMockHandlers(db);
  r->work = NewWorkManagementHandlers(db);
  r->importexport = NewImportExportHandlers(db);
  r->accountsExtra = handlers::NewAccountsExtraHandlers(db, options.Auth);
  r->runner = NewRunnerHandler(db, httpclient::Client(executor), scripts);
  r->sync = sync::NewSyncHandlers(db);
  r->projects = NewProjectHandlers(db, mode.EnableAuth);
  coreHandlers h{&db,          r->request.get(), r->system.get(),      r->workbench.get(),
                 r->mock.get(), r->work.get(),   r->importexport.get(), r->accountsExtra.get(),
                 r->sync.get(), r->projects.get()};
  SystemHandler* sys = r->system.get();

  e.GET("/health", web::Bind(r->request.get(), &RequestHandlerV2::HealthCheck));
  registerMockCallRoutes(e, *r->mock);
  // The desktop's global steps never block; a team server's audit and rate
  // steps keep every call on the workers.
  if (!serverMode) answerCachedMockCallsInline(e, *r->mock);

  web::RouterGroup& v1 = e.Group("/api/v1");
  registerCoreRoutes(v1, h, options.Auth, mode.EnableAuth, serverMode);

  web::RouterGroup& privateV1 = v1.Group("");
  if (mode.EnableAuth) {
    privateV1.Use(middleware::AuthMiddleware(options.Auth));
    privateV1.Use(middleware::RefuseAccessKeys());
  }
  r->ai = NewAIHandler(options.AI);
  privateV1.GET("/system/diagnostics", web::Bind(sys, &SystemHandler::Diagnostics));
  registerAIRoutes(privateV1, *r->ai);
  registerRunnerRoutes(privateV1, *r->runner);

  const bool allowDestructiveSetup = mode.Mode == config::kModeDesktop || options.AllowSystemSetup;
  if (allowDestructiveSetup) {
    v1.POST("/setup/database", web::Bind(sys, &SystemHandler::SetupDatabase));
    v1.POST("/setup/firebase", web::Bind(sys, &SystemHandler::SaveFirebaseConfig));
    v1.POST("/setup/complete", web::Bind(sys, &SystemHandler::CompleteSetup));
    privateV1.POST("/system/reset", web::Bind(sys, &SystemHandler::ResetData));
  }
  v1.GET("/setup/check", web::Bind(sys, &SystemHandler::CheckSetup));

  // Accounts, organizations and invitations: on /api/v1 itself, each marked
  // route with an ID-token check of its own.
  r->accounts = handlers::NewAccountHandlers(db);
  handlers::registerAccountRoutes(v1, *r->accounts);
  handlers::registerAccountsExtraPrivateRoutes(privateV1, *r->accountsExtra);
  handlers::registerOrganizationAccessKeyRoutes(v1, *r->accountsExtra);

  web::RouterGroup& legacy = e.Group("/api");
  legacy.Use(deprecationWarning());
  registerCoreRoutes(legacy, h, options.Auth, mode.EnableAuth, serverMode);

  // The shell's health probe and the port wait poll these; their chains never block.
  for (const char* path : {"/health", "/api/v1/health", "/api/health"}) e.RunInline("GET", path);
  // The sync status needs no database, so it answers whatever the pool and the
  // workers are doing; a credential that comes with it is checked against the
  // database, which may wait, so such a request goes to a worker.
  for (const char* path : {"/api/v1/sync/status", "/api/sync/status"}) {
    e.RunInlineWhen(path, [](web::Context& c) { return c.GetHeader("Authorization").empty(); });
  }

  Printf("✓ API v1 routes registered at /api/v1/*");
  Printf("⚠️  Legacy routes available at /api/* (deprecated)");
  return r;
}

}  // namespace velquin::api
