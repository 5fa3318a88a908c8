// GET /sync/pull: every record the caller can see that changed after the
// cursor, as "upsert" items, and the cursor for the next pull.
#include <algorithm>

#include "base/log.hpp"
#include "base/time.hpp"
#include "internal/api/sync/sync.hpp"
#include "internal/caller/caller.hpp"
#include "internal/repository/sync_store.hpp"

namespace velquin::sync {

using nlohmann::ordered_json;

namespace {

// PostgreSQL's time-stamp range in Unix seconds; a cursor outside it would
// make the comparison fail instead of matching everything or nothing.
constexpr int64_t kMinCursor = -210866803200;  // 4714-11-24 BC
constexpr int64_t kMaxCursor = 9224318015999;  // 294276-12-31

}  // namespace

void GinHandler::PullSync(web::Context& c) {
  auto raw = caller::CallerOrNone(c);
  if (!raw) {
    c.JSON(401, ordered_json{{"error", "Unauthorized"}});
    return;
  }
  auto user = resolveUserID(*raw);
  if (!user) {
    base::log::Printf("[sync] pull: {}", user.error().text());
    c.JSON(500, ordered_json{{"error", "Failed to resolve user"}});
    return;
  }
  const int64_t since =
      std::clamp(parseSince(c.GetQuery("since").value_or("0")), kMinCursor, kMaxCursor);
  auto db = dbManager.GetDB();
  if (!db) {
    c.JSON(500, ordered_json{{"error", "Database connection not available"}});
    return;
  }
  // Taken before the first query: a row written while the pull runs comes
  // again next time rather than never; the client's newer-wins rule absorbs
  // the repeat.
  PullResponse resp;
  resp.last_sync_timestamp = base::Time::Now().Unix();

  // Read as "none", a failure would give a pull without the organizations'
  // records whose cursor then passes them.
  std::vector<std::string> orgs;
  auto orgSupport = hasOrganizationSupport();
  if (!orgSupport) {
    base::log::Printf("[sync] pull: {}", orgSupport.error().text());
    c.JSON(500, ordered_json{{"error", "Failed to check organization support"}});
    return;
  }
  if (*orgSupport) {
    auto member_of = activeOrganizations(**db, *user);
    if (!member_of) {
      base::log::Printf("[sync] pull organizations error: {}", member_of.error().text());
      c.JSON(500, ordered_json{{"error", "Failed to pull organizations"}});
      return;
    }
    orgs = std::move(*member_of);
  }
  // A key reads its organization's records only: none of its creator's own
  // (a NULL owner matches no row) and no other organization.
  const auto keyOrg = caller::AccessKeyOrganization(c);
  std::optional<std::string> owner = *user;
  if (keyOrg) {
    std::erase_if(orgs, [&](const auto& o) { return o != *keyOrg; });
    owner.reset();
  }
  auto items = repository::pullChanges(**db, owner, orgs, since);
  if (!items) {
    c.JSON(500, ordered_json{{"error", items.error().text()}});
    return;
  }
  resp.items = std::move(*items);
  c.JSON(200, toJSON(resp));
}

}  // namespace velquin::sync
