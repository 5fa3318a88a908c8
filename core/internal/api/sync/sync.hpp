// The team server's side of record synchronisation: the routes of the group
// /sync (status, push, pull, websocket), their wire records, and the handler
// set the router builds once. Owned by the sync package.
//
// Threads: GinHandler keeps no state between requests but its pushes' line
// (a PushQueue, safe to use from any thread) and takes the connection from
// the Manager on every call, so its methods run on many request threads at
// once. A push waits for its turn in the line, then holds one pooled
// connection for its transaction (the sync store applies it) and asks for
// no other while it is open; a pull holds one for its snapshot while it writes its answer,
// waiting for a slow client (a minute at most without progress) rather than
// holding the answer. SyncHandlers owns the
// hub's loop thread; destroy it only after the server has stopped serving.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "internal/api/sync/hub.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/sync.hpp"
#include "internal/repository/sync_push_queue.hpp"
#include "internal/web/web.hpp"

namespace velquin::sync {

using models::SyncItem;

struct PushRequest {
  std::vector<SyncItem> items;
};

// Reads a push body of the PushRequest's shape; missing or null `items` is
// an empty list. Fails on a value of the wrong JSON kind anywhere.
base::Result<PushRequest> parsePushRequest(const nlohmann::ordered_json& body);

nlohmann::ordered_json toJSON(const SyncItem& item);

// The pull cursor: a decimal integer read from the start of the text
// (leading white space, an optional sign, digits up to the first other
// character); 0 when there is none or it does not fit 64 bits.
int64_t parseSince(std::string_view text);

class GinHandler {
 public:
  GinHandler(database::Manager& db, std::shared_ptr<Hub> hub);

  void CheckStatus(web::Context& c);
  void PushSync(web::Context& c);
  void PullSync(web::Context& c);
  void ServeWebSocket(web::Context& c);

 private:
  // Both fail when the database cannot answer: a guess would file or pull
  // the caller's records under the wrong user or without their organizations.
  base::Result<std::string> resolveUserID(const std::string& rawID);
  base::Result<bool> hasOrganizationSupport();

  database::Manager& dbManager;
  std::shared_ptr<Hub> wsHub;
  // Pushes wait here for the pushes before them of the same records.
  repository::PushQueue pushQueue;
};

std::unique_ptr<GinHandler> NewGinHandler(database::Manager& db, std::shared_ptr<Hub> hub);

// The hub with its running loop and the handler over both. Destroying it
// stops the loop, closes the remaining websockets and joins the thread.
struct SyncHandlers {
  std::shared_ptr<Hub> hub;
  std::unique_ptr<GinHandler> handler;
  std::thread hubThread;

  SyncHandlers() = default;
  SyncHandlers(const SyncHandlers&) = delete;
  SyncHandlers& operator=(const SyncHandlers&) = delete;
  ~SyncHandlers();
};

std::unique_ptr<SyncHandlers> NewSyncHandlers(database::Manager& db, HubOptions options = {});

// GET /sync/status on `open`, which asks no one who is calling; POST
// /sync/push, GET /sync/pull and GET /sync/ws on `gProtected`: they need a
// caller.
void registerSyncRoutes(web::RouterGroup& open, web::RouterGroup& gProtected, SyncHandlers& h);

}  // namespace velquin::sync
