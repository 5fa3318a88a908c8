#include "desktop/src/sync/cycle.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "desktop/src/store/queries.hpp"
#include "desktop/src/store/stdout_line.hpp"
#include "desktop/src/store/transaction.hpp"
#include "desktop/src/sync/apply.hpp"
#include "desktop/src/sync/pull_reader.hpp"

namespace velquin::sync {

using store::Connection;
using store::print_line;

base::Status push_pending_changes(const SyncClient& client, const store::LocalStore& store,
                                  uint64_t batch_size) {
  std::vector<store::SyncQueueItem> rows;
  std::vector<SyncItem> items;
  {
    auto held = store.lock();
    const auto limit = static_cast<int32_t>(std::min<uint64_t>(batch_size, INT32_MAX));
    auto listed = store::list_pending_sync_items(held.conn(), limit);
    if (!listed) return base::fail(listed.error());
    if (listed->empty()) return {};
    rows = std::move(*listed);
    print_line("📤 Pushing " + std::to_string(rows.size()) + " items to server");
    items = collect_push_items(rows);
  }
  auto pushed = client.push_items(std::move(items));
  if (!pushed) return base::fail(pushed.error());
  std::vector<const std::string*> refused(rows.size(), nullptr);
  for (const auto& r : pushed->refused) refused[r.index] = &r.reason;
  auto held = store.lock();
  // One transaction for the batch: a commit per row would cost a disk sync
  // each. Rows marked before a failure are still committed; when no
  // transaction can be begun, each row is marked on its own. Only what the
  // server stored is marked synced; a refused row keeps the server's reason
  // and leaves the queue's pushes.
  auto batch = store::Transaction::begin(held.conn());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto st = refused[i] != nullptr
                  ? store::mark_sync_item_refused(held.conn(), rows[i].id, *refused[i])
                  : store::mark_sync_item_synced(held.conn(), rows[i].id);
    if (st && refused[i] == nullptr) st = store::supersede_refused_before(held.conn(), rows[i].id);
    if (!st) {
      if (batch) (void)batch->commit();
      return st;
    }
  }
  if (batch) {
    if (auto st = batch->commit(); !st) return st;
  }
  if (!pushed->refused.empty()) {
    print_line("⚠ Server refused " + std::to_string(pushed->refused.size()) + " of " +
               std::to_string(rows.size()) + " pushed items; they stay unsynced until edited");
  }
  print_line("✓ Push completed");
  return {};
}

namespace {
// A message built from what a server sent (a value quoted in a read error)
// is cut short; its position, when it ends with one, stays.
std::string shown_message(const std::string& text) {
  if (text.size() <= kShownBodyBytes) return text;
  const size_t at = text.rfind(" at line ");
  const std::string tail = at == std::string::npos ? std::string() : text.substr(at);
  return base::ShortPrintable(text.substr(0, std::min(at, text.size())), kShownBodyBytes) +
         base::ShortPrintable(tail, 64);
}

PullReader::Source spool_source(std::FILE* file) {
  return [file](char* out, size_t size) { return std::fread(out, 1, size, file); };
}

// Foreign keys off for the apply, so that a delete never cascades and items
// may come in any order; on again when it leaves the scope.
class ForeignKeysOff {
 public:
  static base::Result<ForeignKeysOff> begin(store::Connection& conn) {
    if (auto st = conn.execute("PRAGMA foreign_keys = OFF"); !st) return base::fail(st.error());
    return ForeignKeysOff(conn);
  }
  ForeignKeysOff(ForeignKeysOff&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  ForeignKeysOff& operator=(ForeignKeysOff&&) = delete;
  ~ForeignKeysOff() { (void)restore(); }
  base::Status restore() {
    store::Connection* conn = std::exchange(conn_, nullptr);
    if (conn == nullptr) return {};
    return conn->execute("PRAGMA foreign_keys = ON");
  }

 private:
  explicit ForeignKeysOff(store::Connection& conn) : conn_(&conn) {}
  store::Connection* conn_;
};

// Runs the apply transaction over the items of the spooled answer, read one
// at a time; the lock is the caller's. The switch of foreign keys comes
// before the transaction begins and after it ends: SQLite ignores it inside.
base::Status apply_in_transaction(store::Connection& conn, PullReader& items) {
  auto keys_off = ForeignKeysOff::begin(conn);
  if (!keys_off) return base::fail(keys_off.error());
  auto tx = store::Transaction::begin(conn);
  if (!tx) return base::fail("Failed to begin sync transaction: " + tx.error().text());
  ApplyContext ctx(static_cast<int64_t>(std::time(nullptr)));
  for (;;) {
    SyncItem item;
    auto more = items.next(item);
    if (!more) {
      std::fflush(stdout);
      return base::fail("error decoding response body: " + shown_message(more.error().text()));
    }
    if (!*more) break;
    if (auto st = apply_pulled_items(conn, std::move(item), ctx); !st) {
      std::fflush(stdout);
      return base::fail("Sync failed to apply remote changes, rolled back: " +
                        shown_message(st.error().text()));
    }
  }
  std::fflush(stdout);  // the items' lines
  if (auto st = tx->commit(); !st) {
    return base::fail("Failed to commit sync transaction: " + st.error().text());
  }
  return keys_off->restore();
}
}  // namespace

base::Status pull_remote_changes(const SyncClient& client, const store::LocalStore& store) {
  int64_t cursor = 0;
  std::string store_file;
  {
    auto held = store.lock();
    auto read = read_last_sync(held.conn());
    if (!read) return base::fail(read.error());
    cursor = *read;
    store_file = held.conn().path();
  }
  const std::filesystem::path file(store_file);
  auto spool = PullSpool::create(file.is_absolute() ? file.parent_path().string() : "");
  if (!spool) return base::fail(spool.error());
  print_line("📥 Pulling changes since " + std::to_string(cursor));
  if (auto st = client.pull_items(cursor, *spool, store_file); !st) return st;
  // A first pass checks the answer and counts its items without parsing
  // them; the second parses and applies one item at a time.
  size_t count = 0;
  int64_t next_cursor = 0;
  {
    PullReader counting(spool_source(spool->file()), false);
    for (SyncItem unused;;) {
      auto more = counting.next(unused);
      if (!more) {
        return base::fail("error decoding response body: " + shown_message(more.error().text()));
      }
      if (!*more) break;
      ++count;
    }
    next_cursor = counting.last_sync_timestamp();
  }
  if (count > 0) {
    if (std::fseek(spool->file(), 0, SEEK_SET) != 0) {
      return base::fail(std::string("cannot read the pulled answer back from its temporary file"));
    }
    print_line("📥 Received " + std::to_string(count) + " items from server");
    PullReader items(spool_source(spool->file()));
    auto held = store.lock();
    if (auto st = apply_in_transaction(held.conn(), items); !st) return st;
  }
  auto held = store.lock();
  if (auto st = write_sync_metadata(held.conn(), next_cursor); !st) return st;
  print_line("✓ Pull completed");
  return {};
}

base::Status sync_with_server(const SyncClient& client, const store::LocalStore& store,
                              uint64_t batch_size) {
  if (auto st = client.check_status(); !st) {
    return base::fail("Offline - skipping sync (" + st.error().text() + ")");
  }
  if (auto st = push_pending_changes(client, store, batch_size); !st) return st;
  return pull_remote_changes(client, store);
}


// ---- the cursor ---------------------------------------------------------------------

base::Result<int64_t> read_last_sync(Connection& conn) {
  std::optional<std::string> value;
  bool first = false;
  auto st = conn.query("SELECT value FROM sync_metadata WHERE key = 'last_sync_timestamp'", {},
                       [&](const store::Row& row) -> base::Status {
                         first = true;
                         auto v = row.text(0);
                         if (!v) return base::fail(v.error());
                         value = std::move(*v);
                         return base::fail("first row only");
                       });
  if (!first && !st) return base::fail_wrap("cannot read the sync cursor", st.error());
  if (first && !value) return base::fail_wrap("cannot read the sync cursor", st.error());
  if (!value) return 0;
  std::string_view text(*value);
  if (text.empty()) return base::fail("cannot parse integer from empty string");
  const bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::fail("invalid digit found in string");
  }
  int64_t n = 0;
  for (char c : text) {
    const int d = c - '0';
    if (!negative && n > (INT64_MAX - d) / 10)
      return base::fail("number too large to fit in target type");
    if (negative && n < (INT64_MIN + d) / 10)
      return base::fail("number too small to fit in target type");
    n = negative ? n * 10 - d : n * 10 + d;
  }
  return n;
}

base::Status write_sync_metadata(Connection& conn, int64_t cursor) {
  const auto now = static_cast<int64_t>(std::time(nullptr));
  return conn.execute(
      "INSERT INTO sync_metadata (key, value, updated_at) VALUES ('last_sync_timestamp', ?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {std::to_string(cursor), now});
}

}  // namespace velquin::sync
