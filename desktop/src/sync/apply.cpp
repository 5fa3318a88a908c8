#include "desktop/src/sync/apply.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/src/records/fields.hpp"
#include "desktop/src/records/item_types.hpp"
#include "desktop/src/records/payload.hpp"
#include "desktop/src/store/queries.hpp"
#include "desktop/src/store/rows.hpp"
#include "desktop/src/store/stdout_line.hpp"

namespace velquin::sync {
namespace {

using records::Column;
using records::ItemType;
using records::Write;
using store::Connection;
using store::Param;
using store::print_line_unflushed;

using Carried = std::set<std::string, std::less<>>;

// The columns an upsert writes: every column of the record, the sync status
// only where the table has that column.
bool upserted(const records::FieldSpec& f, bool table_has_status) {
  return store::has_column(f) && (f.column != Column::kStatus || table_has_status);
}

// INSERT of every column; on a conflict only the columns the payload carried
// (and the sync status), so a partial record leaves the rest of the row as it
// is. The text depends only on the table and which columns update, so it is
// built once for each.
base::Status write_upsert(Connection& conn, ApplyContext& ctx, const ItemType& type,
                          void* record, const Carried& carried) {
  const std::string table(type.table);
  const auto& spec = type.record.fields();
  auto table_cols = ctx.columns(conn, table);
  if (!table_cols) return base::fail(table_cols.error());
  bool has_status = false;
  for (const auto& f : spec.fields) {
    if (f.column == Column::kStatus) has_status = (*table_cols)->contains(std::string(f.key));
  }
  uint64_t updated = 0;
  store::Params params;
  params.reserve(spec.fields.size());
  for (const auto& f : spec.fields) {
    if (!upserted(f, has_status)) continue;
    if ((f.column == Column::kValue && carried.contains(f.key)) || f.column == Column::kStatus) {
      updated |= uint64_t{1} << params.size();
    }
    params.push_back(store::take_column_value(f, record));
  }
  std::string& sql = ctx.upsert_sql(table, updated);
  if (sql.empty()) {
    std::string names, marks, sets;
    size_t i = 0;
    for (const auto& f : spec.fields) {
      if (!upserted(f, has_status)) continue;
      const std::string name(f.key);
      if (i > 0) {
        names += ", ";
        marks += ", ";
      }
      names += name;
      marks += "?" + std::to_string(i + 1);
      if (updated & (uint64_t{1} << i)) {
        if (!sets.empty()) sets += ", ";
        sets += name + " = excluded." + name;
      }
      ++i;
    }
    sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ") ON CONFLICT(id) DO ";
    sql += sets.empty() ? "NOTHING" : "UPDATE SET " + sets;
  }
  return conn.execute_cached(sql, params);
}

// A pulled record as it is written: its `id` (when it has one) the item's,
// its sync status "synced", and the times the table marks so of zero or less
// the time of the apply.
void settle_record(const ItemType& type, void* record, const std::string& item_id, int64_t now) {
  for (const auto& f : type.record.fields().fields) {
    if (f.column == Column::kKey && f.key == "id") {
      *static_cast<std::string*>(f.at(record)) = item_id;
    } else if (f.column == Column::kStatus) {
      *static_cast<std::string*>(f.at(record)) = "synced";
    }
    if (f.unset_is_now) {
      auto& t = *static_cast<int64_t*>(f.at(record));
      if (t <= 0) t = now;
    }
  }
}

// The time of the newest pending local change of the row, if there is one. A
// row whose own columns do not hold an integer time and a text status is no
// pending change; a statement that fails is an error.
base::Result<std::optional<int64_t>> pending_local_time(Connection& conn, ApplyContext& ctx,
                                                        const ItemType& info,
                                                        const std::string& id) {
  std::optional<int64_t> local;
  const std::string table(info.table);
  auto cols = ctx.columns(conn, table);
  if (!cols) return base::fail(cols.error());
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
    if (!st && !first) return base::fail(st.error());
  }
  auto queued = ctx.pending(conn);
  if (!queued) return base::fail(queued.error());
  if (auto it = (*queued)->find({std::string(info.name), id}); it != (*queued)->end()) {
    local = std::max(local.value_or(it->second), it->second);
  }
  return local;
}

// A pulled record that won over the pending local changes of its row: those
// queue rows, all older than it, are marked so that they never travel.
base::Status supersede_pending(Connection& conn, ApplyContext& ctx, const ItemType& info,
                               const std::string& id, int64_t remote) {
  auto queued = ctx.pending(conn);
  if (!queued) return base::fail(queued.error());
  auto it = (*queued)->find({std::string(info.name), id});
  if (it == (*queued)->end()) return {};
  if (auto st = conn.execute_cached(
          "UPDATE sync_queue SET status = 'superseded', error_message = 'superseded by a newer "
          "remote version' WHERE status IN ('pending', 'failed') AND item_type = ?1 AND item_id = "
          "?2 AND created_at < ?3",
          {std::string(info.name), id, remote});
      !st) {
    return st;
  }
  (*queued)->erase(it);
  return {};
}

// The change time the payload claims (comments carry only their creation).
int64_t remote_time(const ItemType& info, const Json& payload, int64_t now) {
  if (payload.is_object()) {
    auto it = payload.find(info.changed_at);
    if (it != payload.end() && it->is_number_integer() &&
        !(it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      return it->get<int64_t>();
    }
  }
  return now;
}

}  // namespace

ApplyContext::ApplyContext(int64_t now) : now_(now) {}

store::RowInserts& ApplyContext::inserts(const std::string& table,
                                         const records::RecordSpec& spec) {
  auto it = inserts_.find(table);
  if (it == inserts_.end()) it = inserts_.emplace(table, store::RowInserts(table, spec)).first;
  return it->second;
}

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

base::Result<ApplyContext::PendingTimes*> ApplyContext::pending(Connection& conn) {
  if (pending_) return &*pending_;
  auto queue = columns(conn, "sync_queue");
  if (!queue) return base::fail(queue.error());
  PendingTimes times;
  if (!(*queue)->empty()) {
    auto st = conn.query(
        "SELECT item_type, item_id, MAX(created_at) FROM sync_queue WHERE status IN ('pending', "
        "'failed') GROUP BY item_type, item_id",
        {}, [&](const store::Row& row) -> base::Status {
          auto type = row.text(0);
          if (!type) return base::fail(type.error());
          auto id = row.text(1);
          if (!id) return base::fail(id.error());
          auto t = row.opt_i64(2);
          if (!t) return base::fail(t.error());
          if (*t && **t) times[{*type, *id}] = **t;
          return {};
        });
    if (!st) return base::fail_wrap("cannot read the pending sync queue", st.error());
  }
  pending_ = std::move(times);
  return &*pending_;
}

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
  return {};
}

// The conflict check of one record that is about to be written: true when a
// newer (or as new) pending local change keeps the row as it is. A pulled
// record that wins marks the older pending queue rows of its row superseded.
base::Result<bool> local_wins(Connection& conn, ApplyContext& ctx, const ItemType& info,
                              const std::string& id, int64_t remote) {
  if (!info.conflict_check) return false;
  auto local = pending_local_time(conn, ctx, info, id);
  if (!local) return base::fail(local.error());
  if (!*local) return false;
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
  const ItemType* type = records::find_item_type(item.item_type);
  if (type == nullptr) {
    print_line_unflushed("  Unknown item type skipped: " + item.item_type + " (" + item.item_id +
                         ")");
    return {};
  }
  const std::string table(type->table);
  if (item.operation == "delete" && type->write != Write::kReplaceByKey) {
    return conn.execute_cached("DELETE FROM " + table + " WHERE id = ?1", {item.item_id});
  }

  // The record is read before the conflict check, so that a payload the
  // reader refuses changes nothing, not even the local queue.
  const int64_t remote = remote_time(*type, item.payload, ctx.now());
  Carried carried;
  if (type->write == Write::kUpsert && item.payload.is_object()) {
    for (const auto& [key, value] : item.payload.items()) carried.insert(carried.end(), key);
  }
  auto record = records::read_pulled_record(*type, item.item_id, item.payload);
  if (!record) return skip_refused(item, record.error());
  auto wins = local_wins(conn, ctx, *type, item.item_id, remote);
  if (!wins) return base::fail(wins.error());
  if (*wins) return {};
  settle_record(*type, record->get(), item.item_id, ctx.now());

  switch (type->write) {
    case Write::kUpsert:
      return write_upsert(conn, ctx, *type, record->get(), carried);
    case Write::kReplace:
      // A missing row deletes nothing and succeeds; a failing statement fails the item.
      if (auto st = conn.execute_cached("DELETE FROM " + table + " WHERE id = ?1", {item.item_id});
          !st) {
        return st;
      }
      return ctx.inserts(table, type->record.fields()).insert(conn, record->get());
    case Write::kReplaceByKey: {
      std::string& sql = ctx.replace_sql(table);
      if (sql.empty()) sql = store::insert_sql("INSERT OR REPLACE", table, type->record.fields());
      return conn.execute_cached(sql, store::column_values(type->record.fields(), record->get()));
    }
  }
  return {};
}

}  // namespace velquin::sync
