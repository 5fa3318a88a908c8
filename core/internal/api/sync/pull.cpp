// GET /sync/pull: every record the caller can see that changed after the
// cursor, as "upsert" items, and the cursor for the next pull.
#include <algorithm>

#include "base/json.hpp"
#include "base/log.hpp"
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

// What of a pull may wait unwritten for its client.
constexpr size_t kMaxUnsentBytes = 1 << 20;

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
  // Taken before the first row is read: see pullCursor.
  auto cursor = repository::pullCursor(**db);
  if (!cursor) {
    base::log::Printf("[sync] pull: {}", cursor.error().text());
    c.JSON(500, ordered_json{{"error", "Failed to read the sync cursor"}});
    return;
  }

  // Written as the rows are read, so a large workspace is never held whole.
  // A slow reader holds this request's thread and read, not the answer.
  web::BodyWriter& body = c.BeginBody(200, web::kJSONContentType);
  body.LimitUnsent(kMaxUnsentBytes);
  std::string& out = body.Buffer();
  out = "{\"items\":[";
  bool first = true;
  bool gone = false;
  auto st = repository::eachPulledChange(**db, owner, orgs, since, [&](const SyncItem& item) {
    if (!first) out += ',';
    first = false;
    out += base::WriteJSON(toJSON(item));
    if (!body.Flush()) gone = true;
    return !gone;
  });
  if (!st) {
    // Once pieces have left, the connection is cut: the client sees an
    // answer that ended early, never one without these rows.
    if (body.Cancel()) c.JSON(500, ordered_json{{"error", st.error().text()}});
    return;
  }
  if (gone) {
    base::log::Printf("[sync] pull of {}: the client left before the end", *user);
    return;
  }
  out += "],\"last_sync_timestamp\":";
  out += std::to_string(*cursor);
  out += '}';
}

}  // namespace velquin::sync
