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

  // The first page is read here, so that a failure is still a plain answer;
  // the rest a page at a time as the client takes what came before. Between
  // pages a slow client holds no thread and no database connection, only
  // its connection and what waits unwritten.
  struct Pull {
    Pull(repository::PulledChanges c, std::string u, int64_t at)
        : changes(std::move(c)), user(std::move(u)), cursor(at) {}
    repository::PulledChanges changes;
    std::string user;
    int64_t cursor = 0;
    bool first = true;
    bool more = true;
    bool done = false;
    ~Pull() {
      if (!done) base::log::Printf("[sync] pull of {}: the client left before the end", user);
    }
    void add(std::string& out, const SyncItem& item) {
      if (!first) out += ',';
      first = false;
      out += base::WriteJSON(toJSON(item));
    }
  };
  // A page of about the bytes that may wait unsent: a client that reads
  // nothing holds that, the page made before it stopped, and one row.
  auto pull = std::make_shared<Pull>(repository::PulledChanges(owner, orgs, since, kMaxUnsentBytes),
                                     *user, *cursor);
  std::string head = "{\"items\":[";
  auto page = pull->changes.next(**db, [&](const SyncItem& item) { pull->add(head, item); });
  if (!page) {
    pull->done = true;
    c.JSON(500, ordered_json{{"error", page.error().text()}});
    return;
  }
  pull->more = *page;
  web::BodyWriter& body = c.BeginPacedBody(
      200, web::kJSONContentType, kMaxUnsentBytes, [this, pull, &c](web::BodyWriter& w) {
        std::string& out = w.Buffer();
        if (pull->more) {
          auto db = dbManager.GetDB();
          base::Result<bool> page =
              db ? pull->changes.next(**db, [&](const SyncItem& item) { pull->add(out, item); })
                 : base::Result<bool>(base::fail("Database connection not available"));
          if (!page) {
            // Once pieces have left, the connection is cut: the client sees
            // an answer that ended early, never one without these rows.
            pull->done = true;
            if (w.Cancel()) {
              c.JSON(500, ordered_json{{"error", page.error().text()}});
            } else {
              base::log::Printf("[sync] pull of {} ended early: {}", pull->user,
                                page.error().text());
            }
            return false;
          }
          pull->more = *page;
          if (pull->more) return true;
        }
        out += "],\"last_sync_timestamp\":";
        out += std::to_string(pull->cursor);
        out += '}';
        pull->done = true;
        return false;
      });
  body.Buffer() = std::move(head);
}

}  // namespace velquin::sync
