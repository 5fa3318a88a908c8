/*
 * Applies records pulled from the team server to the desktop's own SQLite file and keeps the pull
 * cursor in sync_metadata. Each item is matched to a fixed type entry, which gives its table and
 * its way of writing; deletes go straight to the row, while other items are read as typed records
 * first. For types with a conflict check, the payload's change time is then compared with the
 * newest pending local change, and the later one decides whether the row is written. An
 * ApplyContext carries the run's clock, the known table columns, the pending queue times and the
 * built SQL from item to item, so a run of items should share one.
 */
#include "desktop/src/sync/worker.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/src/records/payload.hpp"
#include "desktop/src/records/records.hpp"
#include "desktop/src/store/queries.hpp"
#include "desktop/src/store/stdout_line.hpp"

namespace velquin::sync {
namespace {

using store::Connection;
using store::Param;
using store::print_line_unflushed;

// Chooses the branch of apply_pulled_items that writes the record: a column by column upsert, a
// delete followed by an insert, or the preferences upsert.
enum class Write { kUpsert, kClipboard, kShortcut, kPreferences };

// The fixed map from item type to table: no table name ever comes from the
// wire.
struct TypeInfo {
  std::string_view type;
  std::string_view table;
  Write write;
  // When false, local_wins answers at once that the remote record may be written, without looking
  // at the row or the queue.
  bool conflict_check;
  // Put before the reader's own error text in the log line of a skipped item.
  std::string_view parse_error;
};
constexpr TypeInfo kTypes[] = {
    {"task", "tasks", Write::kUpsert, true, "Failed to parse task payload: "},
    {"project", "projects", Write::kUpsert, true, "Failed to parse project payload: "},
    {"task_comment", "task_comments", Write::kUpsert, true,
     "Failed to parse task comment payload: "},
    {"collection", "collections", Write::kUpsert, true, "Failed to parse collection payload: "},
    {"request", "requests", Write::kUpsert, true, "Failed to parse request payload: "},
    {"environment", "environments", Write::kUpsert, true, "Failed to parse environment payload: "},
    {"clipboard_item", "clipboard_items", Write::kClipboard, true,
     "Failed to parse clipboard payload: "},
    {"shortcut", "shortcuts", Write::kShortcut, true, "Failed to parse shortcut payload: "},
    {"user_preferences", "user_preferences", Write::kPreferences, false,
     "Failed to parse preferences payload: "},
};

// Returns null for a type that is not in the table; apply_pulled_items then logs the item and
// reports success, so an unknown type does not stop a run.
const TypeInfo* find_type(std::string_view type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// One column of an upsert and whether a conflict may update it.
struct Col {
  std::string_view name;
  Param value;
  // True is not enough for an update: write_upsert also wants the payload to have carried the
  // column. False keeps the stored value on a conflict, as for id and created_at.
  bool updatable = true;
};

// Replaces a missing or senseless time, so 0 or -5 becomes now while 1700000000 stays as it is.
int64_t or_now(int64_t t, int64_t now) { return t <= 0 ? now : t; }

// The names here must be the table's real column names, since write_upsert puts them into the SQL
// and also looks them up among the payload's keys. The order counts too: the column at index i is
// bound as parameter i + 1 and owns bit i of the update mask.
std::vector<Col> task_cols(records::Task&& r, int64_t now) {
  return {{"id", r.id, false},
          {"project_id", r.project_id},
          {"user_id", r.user_id},
          {"organization_id", r.organization_id},
          {"title", r.title},
          {"description", r.description},
          {"status", r.status},
          {"priority", r.priority},
          {"assignee_id", r.assignee_id},
          {"due_date", r.due_date},
          {"request_id", r.request_id},
          {"attachments", r.attachments},
          {"tags", r.tags},
          {"sort_order", static_cast<int>(r.sort_order)},
          {"created_at", or_now(r.created_at, now), false},
          {"updated_at", or_now(r.updated_at, now)}};
}

std::vector<Col> project_cols(records::Project&& r, int64_t now) {
  return {{"id", r.id, false},
          {"user_id", r.user_id},
          {"organization_id", r.organization_id},
          {"name", r.name},
          {"description", r.description},
          {"key", r.key},
          {"color", r.color},
          {"icon", r.icon},
          {"visibility", r.visibility},
          {"status", r.status},
          {"columns", r.columns},
          {"sort_order", static_cast<int>(r.sort_order)},
          {"created_at", or_now(r.created_at, now), false},
          {"updated_at", or_now(r.updated_at, now)}};
}

std::vector<Col> comment_cols(records::TaskComment&& r, int64_t now) {
  // A comment has no updated_at here, which is why remote_time falls back on created_at for this
  // type.
  return {{"id", r.id, false},
          {"task_id", r.task_id},
          {"user_id", r.user_id},
          {"content", r.content},
          {"created_at", or_now(r.created_at, now), false}};
}

// Booleans are laid out as the integers 1 and 0, and created_at is written on insert but left
// alone on a conflict.
std::vector<Col> collection_cols(records::Collection&& r, int64_t now) {
  return {{"id", r.id, false},
          {"user_id", r.user_id},
          {"name", r.name},
          {"description", r.description},
          {"parent_id", r.parent_id},
          {"is_folder", r.is_folder ? 1 : 0},
          {"sort_order", static_cast<int>(r.sort_order)},
          {"version", static_cast<int>(r.version)},
          {"created_at", or_now(r.created_at, now), false},
          {"updated_at", or_now(r.updated_at, now)}};
}

// The longest layout, with 21 columns; with sync_status added it is 22, well within the 64 bits of
// write_upsert's mask.
std::vector<Col> request_cols(records::Request&& r, int64_t now) {
  return {{"id", r.id, false},
          {"collection_id", r.collection_id},
          {"user_id", r.user_id},
          {"name", r.name},
          {"description", r.description},
          {"method", r.method},
          {"url", r.url},
          {"headers", r.headers},
          {"body_type", r.body_type},
          {"body_content", r.body_content},
          {"body_form_data", r.body_form_data},
          {"auth_type", r.auth_type},
          {"auth_config", r.auth_config},
          {"timeout_ms", static_cast<int>(r.timeout_ms)},
          {"follow_redirects", r.follow_redirects ? 1 : 0},
          {"pre_request_script", r.pre_request_script},
          {"post_request_script", r.post_request_script},
          {"sort_order", static_cast<int>(r.sort_order)},
          {"version", static_cast<int>(r.version)},
          {"created_at", or_now(r.created_at, now), false},
          {"updated_at", or_now(r.updated_at, now)}};
}

std::vector<Col> environment_cols(records::Environment&& r, int64_t now) {
  return {{"id", r.id, false},
          {"user_id", r.user_id},
          {"name", r.name},
          {"variables", r.variables},
          {"is_shared", r.is_shared ? 1 : 0},
          {"created_at", or_now(r.created_at, now), false},
          {"updated_at", or_now(r.updated_at, now)}};
}

// Reads the payload as the type's record and lays it out as its columns.
base::Result<std::vector<Col>> upsert_columns(std::string_view type, std::string id, Json payload,
                                              int64_t now) {
  // Pairs a type's reader with its column layout. The payload is moved into the reader, which is
  // sound because just one of the branches below runs. The item's id replaces whatever id the
  // payload held, so the row written is the one the conflict check looked at.
  auto lay = [&](auto read, auto cols) -> base::Result<std::vector<Col>> {
    auto r = read(std::move(payload));
    if (!r) return base::fail(r.error());
    r->id = std::move(id);
    return cols(std::move(*r), now);
  };
  if (type == "task") return lay(records::deserialize_task, task_cols);
  if (type == "project") return lay(records::deserialize_project, project_cols);
  if (type == "task_comment") return lay(records::deserialize_task_comment, comment_cols);
  if (type == "collection") return lay(records::deserialize_collection, collection_cols);
  if (type == "request") return lay(records::deserialize_request, request_cols);
  // Environment is the one kUpsert type left at this point. A new kUpsert entry in kTypes needs
  // its own branch above, or its payload would be read as an environment.
  return lay(records::deserialize_environment, environment_cols);
}

// INSERT of every column; on a conflict only the columns the payload carried,
// so a partial record leaves the rest of the row as it is. The text depends
// only on the table and which columns update, so it is built once for each.
base::Status write_upsert(Connection& conn, ApplyContext& ctx, const std::string& table,
                          std::vector<Col> cols,
                          const std::set<std::string, std::less<>>& carried) {
  auto table_cols = ctx.columns(conn, table);
  if (!table_cols) return base::fail(table_cols.error());
  // Tables differ in having this column, so it is added only where the schema shows it. It marks
  // the row as no longer a pending local change.
  if ((*table_cols)->contains("sync_status")) cols.push_back({"sync_status", "synced"});
  // Bit i says that column i is updated on a conflict. A collection payload carrying just name
  // sets bit 2, giving 4; if the table has sync_status, that is column 10 and adds 1024, giving
  // 1028.
  uint64_t updated = 0;
  store::Params params;
  params.reserve(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    auto& c = cols[i];
    // sync_status never comes from the carried keys but must still be updated, or a row that was
    // pending would stay so after the remote record won.
    if (c.updatable && (carried.contains(c.name) || c.name == "sync_status")) {
      updated |= uint64_t{1} << i;
    }
    params.push_back(std::move(c.value));
  }
  // The context hands back a reference to the text kept for this table and mask. It is empty the
  // first time and filled below; later items with the same mask reuse it and bind only new values.
  std::string& sql = ctx.upsert_sql(table, updated);
  if (sql.empty()) {
    std::string names, marks, sets;
    for (size_t i = 0; i < cols.size(); ++i) {
      const std::string name(cols[i].name);
      if (i > 0) {
        names += ", ";
        marks += ", ";
      }
      names += name;
      marks += "?" + std::to_string(i + 1);
      if (updated & (uint64_t{1} << i)) {
        if (!sets.empty()) sets += ", ";
        // In SQLite, excluded names the row the INSERT tried to add, so this takes the pulled
        // value.
        sets += name + " = excluded." + name;
      }
    }
    sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ") ON CONFLICT(id) DO ";
    // With no column to update, an existing row is left untouched and the statement still
    // succeeds, while a missing row is inserted in full.
    sql += sets.empty() ? "NOTHING" : "UPDATE SET " + sets;
  }
  return conn.execute_cached(sql, params);
}

// The time of the newest pending local change of the row, if there is one. A
// row whose own columns do not hold an integer time and a text status is no
// pending change; a statement that fails is an error.
base::Result<std::optional<int64_t>> pending_local_time(Connection& conn, ApplyContext& ctx,
                                                        const TypeInfo& info,
                                                        const std::string& id) {
  // Two sources are combined: the row's own updated_at when its sync_status is pending, and the
  // newest pending queue entry. With 100 in the row and 120 in the queue the result is 120; with
  // neither it is empty.
  std::optional<int64_t> local;
  const std::string table(info.table);
  auto cols = ctx.columns(conn, table);
  if (!cols) return base::fail(cols.error());
  // Without both columns the row cannot tell about a pending change, and the queue alone decides.
  if ((*cols)->contains("sync_status") && (*cols)->contains("updated_at")) {
    bool first = false;
    auto st = conn.query_cached("SELECT updated_at, sync_status FROM " + table + " WHERE id = ?1",
                                {id}, [&](const store::Row& row) -> base::Status {
                                  first = true;
                                  auto t = row.i64(0);
                                  auto s = row.text(1);
                                  if (t && s && *s == "pending") local = *t;
                                  return base::fail("first row only");
                                });
    // The callback fails on purpose to stop after one row, so a failed status is an error only
    // when no row was seen.
    if (!st && !first) return base::fail(st.error());
  }
  auto queued = ctx.pending(conn);
  if (!queued) return base::fail(queued.error());
  if (auto it = (*queued)->find({std::string(info.type), id}); it != (*queued)->end()) {
    local = std::max(local.value_or(it->second), it->second);
  }
  return local;
}

// A pulled record that won over the pending local changes of its row: those
// queue rows, all older than it, are marked so that they never travel.
base::Status supersede_pending(Connection& conn, ApplyContext& ctx, const TypeInfo& info,
                               const std::string& id, int64_t remote) {
  auto queued = ctx.pending(conn);
  if (!queued) return base::fail(queued.error());
  auto it = (*queued)->find({std::string(info.type), id});
  // The pending change may have been known from the row's sync_status alone, in which case the
  // queue has nothing to mark.
  if (it == (*queued)->end()) return {};
  if (auto st = conn.execute_cached(
          "UPDATE sync_queue SET status = 'superseded', error_message = 'superseded by a newer "
          "remote version' WHERE status = 'pending' AND item_type = ?1 AND item_id = ?2 AND "
          "created_at < ?3",
          {std::string(info.type), id, remote});
      !st) {
    return st;
  }
  (*queued)->erase(it);
  // The entry was dropped from the context's map as well, so a later item for the same record in
  // this run is not compared with a change already settled. This happens after the UPDATE has
  // succeeded, so a failure leaves the map as it was.
  return {};
}

// The change time the payload claims; comments carry only their creation.
int64_t remote_time(const TypeInfo& info, const Json& payload, int64_t now) {
  const char* key = info.type == "task_comment" ? "created_at" : "updated_at";
  if (payload.is_object()) {
    auto it = payload.find(key);
    // The JSON library counts unsigned numbers as integers too, so one above INT64_MAX is caught
    // here before the conversion could turn it negative. Such a value, a text, a missing key or a
    // payload that is no object all give now.
    if (it != payload.end() && it->is_number_integer() &&
        !(it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      return it->get<int64_t>();
    }
  }
  return now;
}

}  // namespace

ApplyContext::ApplyContext(int64_t now) : now_(now) {}

// Reads a table's columns once and then answers from the cache, so the schema must not change
// while the context lives. SQLite gives no rows for a table that does not exist, so that case is
// an empty set and not an error.
base::Result<const std::set<std::string>*> ApplyContext::columns(Connection& conn,
                                                                 const std::string& table) {
  auto it = columns_.find(table);
  if (it != columns_.end()) return &it->second;
  std::set<std::string> names;
  auto st = conn.query("SELECT name FROM pragma_table_info(?1)", {table},
                       [&](const store::Row& row) -> base::Status {
                         auto n = row.text(0);
                         if (!n) return base::fail(n.error());
                         names.insert(*n);
                         return {};
                       });
  if (!st) return base::fail_wrap("cannot read the columns of " + table, st.error());
  return &columns_.emplace(table, std::move(names)).first->second;
}

// Loads the pending queue times at the first call and returns a pointer to that snapshot, which
// supersede_pending edits. Queue rows added afterwards are not seen through this context. A failed
// load stores nothing, so the next call tries again.
base::Result<ApplyContext::PendingTimes*> ApplyContext::pending(Connection& conn) {
  if (pending_) return &*pending_;
  auto queue = columns(conn, "sync_queue");
  if (!queue) return base::fail(queue.error());
  PendingTimes times;
  // No columns means no sync_queue table, which counts as an empty queue.
  if (!(*queue)->empty()) {
    auto st = conn.query(
        "SELECT item_type, item_id, MAX(created_at) FROM sync_queue WHERE status = 'pending' "
        "GROUP BY item_type, item_id",
        {}, [&](const store::Row& row) -> base::Status {
          auto type = row.text(0);
          if (!type) return base::fail(type.error());
          auto id = row.text(1);
          if (!id) return base::fail(id.error());
          auto t = row.opt_i64(2);
          if (!t) return base::fail(t.error());
          // A group whose created_at values are all null has a null maximum and gets no entry.
          // Otherwise the newest time stands for the record: pending rows at 100 and 130 give 130.
          if (*t && **t) times[{*type, *id}] = **t;
          return {};
        });
    if (!st) return base::fail_wrap("cannot read the pending sync queue", st.error());
  }
  pending_ = std::move(times);
  return &*pending_;
}

// For a single item: it makes a context for this call alone and flushes the log lines whether or
// not the item could be applied.
base::Status apply_pulled_items(Connection& conn, SyncItem item) {
  ApplyContext ctx(static_cast<int64_t>(std::time(nullptr)));
  auto st = apply_pulled_items(conn, std::move(item), ctx);
  std::fflush(stdout);
  return st;
}

namespace {

// A payload its type's reader refused: that item alone is skipped, with its
// name in the log; the rest of the pull goes on.
base::Status skip_refused(const SyncItem& item, const base::Error& why) {
  print_line_unflushed("  ⚠ Skipped " + item.item_type + " " + item.item_id +
                       ": its payload cannot be read (" + why.text() + ")");
  // Success is returned so that the caller does not take one unreadable record for a failure of
  // the database.
  return {};
}

// The conflict check of one record that is about to be written: true when a
// newer (or as new) pending local change keeps the row as it is. A pulled
// record that wins marks the older pending queue rows of its row superseded.
base::Result<bool> local_wins(Connection& conn, ApplyContext& ctx, const TypeInfo& info,
                              const std::string& id, int64_t remote) {
  if (!info.conflict_check) return false;
  auto local = pending_local_time(conn, ctx, info, id);
  if (!local) return base::fail(local.error());
  if (!*local) return false;
  // A tie keeps the local change. With a local time of 120, a remote time of 120 is skipped, while
  // 121 wins and supersedes the pending queue rows.
  if (**local >= remote) {
    print_line_unflushed("  ⚡ Conflict detected: Local wins (newer). Skipping remote update.");
    return true;
  }
  print_line_unflushed("  ⚡ Conflict detected: Remote wins (newer). Applying remote update.");
  if (auto st = supersede_pending(conn, ctx, info, id, remote); !st) return base::fail(st.error());
  return false;
}

}  // namespace

base::Status apply_pulled_items(Connection& conn, SyncItem item, ApplyContext& ctx) {
  // One flush per item would cost a write each; the caller flushes the run.
  print_line_unflushed("  Applying: " + item.operation + " " + item.item_type + " " + item.item_id);
  const TypeInfo* info = find_type(item.item_type);
  if (info == nullptr) {
    print_line_unflushed("  Unknown item type skipped: " + item.item_type + " (" + item.item_id +
                         ")");
    return {};
  }
  const std::string table(info->table);
  // Preferences have no delete path: an item of that type goes on to be read and upserted whatever
  // its operation says.
  const bool is_delete = item.operation == "delete" && info->write != Write::kPreferences;

  if (is_delete) {
    if (info->write == Write::kClipboard)
      return store::delete_clipboard_item_row(conn, item.item_id);
    return conn.execute_cached("DELETE FROM " + table + " WHERE id = ?1", {item.item_id});
  }

  // The record is read before the conflict check, so that a payload the
  // reader refuses changes nothing, not even the local queue.
  const int64_t remote = remote_time(*info, item.payload, ctx.now());
  if (info->write == Write::kUpsert) {
    // The keys are noted before the payload is converted and prepared, so that a key added by
    // those steps would not count as sent and overwrite a stored value.
    std::set<std::string, std::less<>> carried;
    if (item.payload.is_object()) {
      for (const auto& [key, value] : item.payload.items()) carried.insert(carried.end(), key);
    }
    if (info->type == "request") records::convert_request_headers(item.payload);
    records::prepare_pulled_payload(item.item_type, item.item_id, item.payload);
    // Only the payload is moved out of the item; its type and id are still needed below for the
    // log, the conflict check and the write. The remote time was taken earlier for the same
    // reason.
    auto cols = upsert_columns(info->type, item.item_id, std::move(item.payload), ctx.now());
    if (!cols)
      return skip_refused(item, base::Error(std::string(info->parse_error) + cols.error().text()));
    auto wins = local_wins(conn, ctx, *info, item.item_id, remote);
    if (!wins) return base::fail(wins.error());
    if (*wins) return {};
    return write_upsert(conn, ctx, table, std::move(*cols), carried);
  }
  if (info->write == Write::kClipboard) {
    auto r = records::deserialize_clipboard_item(std::move(item.payload));
    if (!r)
      return skip_refused(item, base::Error(std::string(info->parse_error) + r.error().text()));
    auto wins = local_wins(conn, ctx, *info, item.item_id, remote);
    if (!wins) return base::fail(wins.error());
    if (*wins) return {};
    // The record takes the item's id, the same one the delete below uses, so the new row replaces
    // the old one. Unlike write_upsert, this replaces the row whole and keeps no column the
    // payload left out.
    r->id = item.item_id;
    r->sync_status = "synced";
    // A missing row deletes nothing and succeeds; a failing statement fails the item.
    if (auto st = store::delete_clipboard_item_row(conn, item.item_id); !st) return st;
    return ctx.clipboard().insert(conn, *r);
  }
  if (info->write == Write::kShortcut) {
    auto r = records::deserialize_shortcut(std::move(item.payload));
    if (!r)
      return skip_refused(item, base::Error(std::string(info->parse_error) + r.error().text()));
    auto wins = local_wins(conn, ctx, *info, item.item_id, remote);
    if (!wins) return base::fail(wins.error());
    if (*wins) return {};
    r->id = item.item_id;
    r->sync_status = "synced";
    // The old row has to go before the insert, and a failure here returns before anything is
    // inserted. As with clipboard items, the whole row is replaced.
    if (auto st = conn.execute_cached("DELETE FROM shortcuts WHERE id = ?1", {item.item_id}); !st)
      return st;
    return store::insert_shortcut(conn, *r);
  }
  // What remains is kPreferences, written without a conflict check and without taking the item's
  // id.
  auto r = records::deserialize_user_preferences(std::move(item.payload));
  if (!r) return skip_refused(item, base::Error(std::string(info->parse_error) + r.error().text()));
  return store::upsert_user_preferences(conn, *r);
}

// ---- the cursor ---------------------------------------------------------------------

base::Result<int64_t> read_last_sync(Connection& conn) {
  // Three outcomes are told apart: no row gives 0, the start of the cursor; a failed query or an
  // unreadable value is an error; and a value is parsed strictly below.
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
  // A lone sign, a space or any other character that is no digit is refused, so "12a" is an error
  // and not 12.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::fail("invalid digit found in string");
  }
  int64_t n = 0;
  for (char c : text) {
    const int d = c - '0';
    // Tests for overflow before multiplying, as signed overflow is undefined in C++. With n at
    // 922337203685477580, a next digit of 7 gives exactly INT64_MAX and passes, while 8 is
    // refused.
    if (!negative && n > (INT64_MAX - d) / 10)
      return base::fail("number too large to fit in target type");
    if (negative && n < (INT64_MIN + d) / 10)
      return base::fail("number too small to fit in target type");
    // Negative numbers are built downwards, because INT64_MIN has no positive counterpart in
    // int64_t and could not be reached by negating at the end.
    n = negative ? n * 10 - d : n * 10 + d;
  }
  return n;
}

// Keeps the cursor as decimal text, the form read_last_sync parses, in a single row that later
// calls overwrite. The row's updated_at is this machine's clock and is separate from the cursor's
// value.
base::Status write_sync_metadata(Connection& conn, int64_t cursor) {
  const auto now = static_cast<int64_t>(std::time(nullptr));
  return conn.execute(
      "INSERT INTO sync_metadata (key, value, updated_at) VALUES ('last_sync_timestamp', ?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {std::to_string(cursor), now});
}

}  // namespace velquin::sync
