// POST /sync/push: reads the batch, has the sync store apply it in one
// transaction, and once it has committed sends the hub a notice for every
// organization the batch names. The answer counts what was stored and names
// each item that was not, with the reason.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "internal/api/sync/sync.hpp"
#include "internal/caller/caller.hpp"
#include "internal/database/request_scope.hpp"
#include "internal/repository/sync_store.hpp"

namespace velquin::sync {

using base::fail;
using nlohmann::ordered_json;

namespace {

const char* kindName(const ordered_json& v) { return repository::jsonKindName(v); }

base::Result<std::string> textField(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return fail(fmt::format("{}: expected a string, got {}", key, kindName(*it)));
  }
  return it->get<std::string>();
}

}  // namespace

base::Result<PushRequest> parsePushRequest(const ordered_json& body) {
  PushRequest req;
  if (body.is_null()) return req;
  if (!body.is_object()) {
    return fail(fmt::format("body: expected an object, got {}", kindName(body)));
  }
  auto items = body.find("items");
  if (items == body.end() || items->is_null()) return req;
  if (!items->is_array()) {
    return fail(fmt::format("items: expected an array, got {}", kindName(*items)));
  }
  req.items.reserve(items->size());
  for (const auto& el : *items) {
    SyncItem item;
    if (!el.is_null()) {
      if (!el.is_object()) {
        return fail(fmt::format("items: expected objects, got {}", kindName(el)));
      }
      for (auto [key, dst] :
           {std::pair{"item_type", &item.item_type}, std::pair{"item_id", &item.item_id},
            std::pair{"operation", &item.operation}}) {
        auto v = textField(el, key);
        if (!v) return fail(v.error());
        *dst = std::move(*v);
      }
      if (auto p = el.find("payload"); p != el.end()) item.payload = *p;
    }
    req.items.push_back(std::move(item));
  }
  return req;
}

// ---- The route ------------------------------------------------------------------------

void GinHandler::PushSync(web::Context& c) {
  auto body = web::BindJSON(c);
  base::Result<PushRequest> req = body ? parsePushRequest(*body) : fail(body.error());
  if (!req) {
    c.JSON(400, ordered_json{{"error", "Invalid request body"}});
    return;
  }
  auto raw = caller::CallerOrNone(c);
  if (!raw) {
    c.JSON(401, ordered_json{{"error", "Unauthorized"}});
    return;
  }
  // Both ask the pool, so both come before the transaction takes a
  // connection: on a one-connection database they would wait for ever.
  auto user = resolveUserID(*raw);
  if (!user) {
    base::log::Printf("[sync] push: {}", user.error().text());
    c.JSON(500, ordered_json{{"error", "Failed to resolve user"}});
    return;
  }
  auto orgSupport = hasOrganizationSupport();
  if (!orgSupport) {
    base::log::Printf("[sync] push: {}", orgSupport.error().text());
    c.JSON(500, ordered_json{{"error", "Failed to check organization support"}});
    return;
  }
  const auto keyOrg = caller::AccessKeyOrganization(c);

  auto db = dbManager.GetDB();
  if (!db) {
    c.JSON(500, ordered_json{{"error", "Database connection not available"}});
    return;
  }
  auto outcome = repository::applyPush(**db, *user, *orgSupport, keyOrg, req->items, &pushQueue);
  // The push answers for its statements' failures itself: an item refused
  // for its text is named in the answer only when the rest is stored, and a
  // conflict it met was tried again.
  if (auto* scope = database::RequestScope::Current()) scope->Settle();
  if (!outcome) {
    // Held up by other sessions or pushes past the push's tries or its
    // bound: nothing was stored, and the same push gets through later.
    if (outcome.error().is(base::ErrorKind::kBusy) ||
        outcome.error().is(base::ErrorKind::kTimeout)) {
      c.Header("Retry-After", database::kBusyRetryAfter);
      c.JSON(503, ordered_json{{"error", outcome.error().text()}});
      return;
    }
    // Its client left while it waited for its turn: it ran nothing, and
    // nobody reads the answer.
    if (outcome.error().is(base::ErrorKind::kClientGone)) {
      base::log::Printf("[sync] push: {}", outcome.error().text());
      c.JSON(503, ordered_json{{"error", database::kBusyAnswerText}});
      return;
    }
    c.JSON(500, ordered_json{{"error", outcome.error().text()}});
    return;
  }
  if (wsHub && !outcome->organizations.empty()) {
    // Notices go only to organizations the sender belongs to: a push naming
    // any other organization must not let its sender reach that team.
    // The push has committed: without the memberships only its notices go,
    // and the members' next periodic sync still brings the change.
    auto member_of = activeOrganizations(**db, *user);
    if (!member_of) {
      base::log::Printf("[sync] no sync notices for the push of {}: {}", *user,
                        member_of.error().text());
      member_of.emplace();
    }
    if (keyOrg) std::erase_if(*member_of, [&](const auto& o) { return o != *keyOrg; });
    for (const auto& org : outcome->organizations) {
      if (std::find(member_of->begin(), member_of->end(), org) != member_of->end()) {
        wsHub->BroadcastSyncUpdate(*user, org);
      }
    }
  }
  // Which items were not stored, and why, so a desktop never takes them for synced.
  ordered_json skippedItems = ordered_json::array();
  for (const auto& s : outcome->skippedItems) {
    skippedItems.push_back({{"index", s.index},
                            {"item_type", s.itemType},
                            {"item_id", s.itemID},
                            {"reason", s.reason}});
  }
  c.JSON(200, ordered_json{{"success", true},
                           {"processed", outcome->processed},
                           {"skipped", outcome->skippedItems.size()},
                           {"skipped_items", std::move(skippedItems)}});
}

}  // namespace velquin::sync
