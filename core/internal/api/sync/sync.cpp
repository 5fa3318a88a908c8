// The handler set, the status and websocket routes, the wire records and the
// questions every sync route asks: who the caller is and whether this
// database knows organizations.
#include "internal/api/sync/sync.hpp"

#include "base/time.hpp"
#include "internal/repository/sync_store.hpp"
#include "internal/web/bind.hpp"

namespace velquin::sync {

using nlohmann::ordered_json;

ordered_json toJSON(const SyncItem& item) {
  // An item without a payload is still sent with the key: value_or(nullptr) writes it as JSON
  // null.
  return ordered_json{{"item_type", item.item_type},
                      {"item_id", item.item_id},
                      {"operation", item.operation},
                      {"payload", item.payload.value_or(nullptr)}};
}

int64_t parseSince(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // The magnitude is built unsigned, so its limit depends on the sign: 2^63 for a negative number,
  // which INT64_MIN needs, and 2^63 - 1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) {
    const uint64_t d = static_cast<uint64_t>(t[i] - '0');
    // Tested before the multiplication, so v never wraps: at v = 922337203685477580 a next digit 7
    // gives 9223372036854775807 and passes, while 8 lowers the bound to 922337203685477579 and the
    // whole text reads as 0.
    if (v > (limit - d) / 10) return 0;
    v = v * 10 + d;
  }
  if (digits == 0) return 0;
  if (!negative) return static_cast<int64_t>(v);
  // INT64_MIN has no positive counterpart in int64_t, so it is returned by name instead of by
  // negation.
  return v == limit ? INT64_MIN : -static_cast<int64_t>(v);
}

// ---- GinHandler ---------------------------------------------------------------

GinHandler::GinHandler(database::Manager& db, std::shared_ptr<Hub> hub)
    : dbManager(db), wsHub(std::move(hub)) {}

std::unique_ptr<GinHandler> NewGinHandler(database::Manager& db, std::shared_ptr<Hub> hub) {
  return std::make_unique<GinHandler>(db, std::move(hub));
}

void GinHandler::CheckStatus(web::Context& c) {
  c.JSON(200, ordered_json{{"status", "online"}, {"time", base::Time::Now().Unix()}});
}

void GinHandler::ServeWebSocket(web::Context& c) { ServeWs(wsHub, c); }

base::Result<std::string> GinHandler::resolveUserID(const std::string& rawID) {
  auto db = dbManager.GetDB();
  if (!db) return rawID;  // the route's own GetDB answers that
  return resolveUser(**db, rawID);
}

base::Result<bool> GinHandler::hasOrganizationSupport() {
  auto db = dbManager.GetDB();
  if (!db) return false;
  return repository::hasOrganizationSupport(**db);
}

// ---- SyncHandlers -------------------------------------------------------------

SyncHandlers::~SyncHandlers() {
  // Stop comes first: join waits for Run to return, and destroying a std::thread that is still
  // joinable would end the process.
  if (hub) hub->Stop();
  if (hubThread.joinable()) hubThread.join();
}

std::unique_ptr<SyncHandlers> NewSyncHandlers(database::Manager& db, HubOptions options) {
  auto h = std::make_unique<SyncHandlers>();
  h->hub = NewHub(db, options);
  h->handler = NewGinHandler(db, h->hub);
  // The lambda holds its own reference to the hub, so the hub lives as long as Run does, whoever
  // else lets go of it.
  h->hubThread = std::thread([hub = h->hub] { hub->Run(); });
  return h;
}

void registerSyncRoutes(web::RouterGroup& open, web::RouterGroup& gProtected, SyncHandlers& h) {
  // The routes are bound to this bare pointer, so h has to outlive the serving of requests.
  GinHandler* handler = h.handler.get();
  open.GET("/sync/status", web::Bind(handler, &GinHandler::CheckStatus));
  web::RouterGroup& g = gProtected.Group("/sync");
  g.POST("/push", web::Bind(handler, &GinHandler::PushSync));
  g.GET("/pull", web::Bind(handler, &GinHandler::PullSync));
  g.GET("/ws", web::Bind(handler, &GinHandler::ServeWebSocket));
}

}  // namespace velquin::sync
