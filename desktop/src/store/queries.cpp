/*
 * Runs the local store's SQL on a connection the caller passes in and turns rows into records
 * through field tables. Clipboard reads and record inserts first ask SQLite how the table is laid
 * out. If it matches the record they use a fixed statement, otherwise they build one from the
 * column names the table has. Queue rows start from "pending" here and are marked "synced" or
 * "failed", and a failed row becomes "superseded" once a later change of the same record is
 * stored. A failure in any step is passed up as the call's own error.
 */
#include "desktop/src/store/queries.hpp"

#include <ctime>

#include "base/utf8.hpp"
#include "desktop/src/store/rows.hpp"

namespace velquin::store {

namespace {

// Rows gathered before a failure are dropped with `out`, so the caller gets the whole list or an
// error, not a part of it.
template <typename T>
base::Result<std::vector<T>> list_of(Connection& conn, std::string_view sql, const Params& params,
                                     base::Result<T> (*map)(const Row&)) {
  std::vector<T> out;
  auto st = conn.query(sql, params, [&](const Row& row) -> base::Status {
    auto rec = map(row);
    if (!rec) return base::fail(rec.error());
    out.push_back(std::move(*rec));
    return {};
  });
  if (!st) return base::fail(st.error());
  return out;
}

// The cast names one exact integer type, because int64_t is `long` on some platforms and `long
// long` on others.
Param i64(int64_t v) { return Param(static_cast<long long>(v)); }
Param i32(int32_t v) { return Param(static_cast<int>(v)); }

const records::RecordSpec& clipboard_spec() {
  return records::record_spec<records::ClipboardItem>();
}

// The fixed statements, built once from the records' field tables.
const std::string& upsert_user_preferences_sql() {
  // OR REPLACE deletes the conflicting row and inserts a new one, so a column left out of the
  // statement would fall back to its default instead of keeping its old value. Listing the whole
  // field table prevents that.
  static const std::string sql = insert_sql("INSERT OR REPLACE", "user_preferences",
                                            records::record_spec<records::UserPreferences>());
  return sql;
}
const std::string& insert_shortcut_sql() {
  static const std::string sql =
      insert_sql("INSERT", "shortcuts", records::record_spec<records::Shortcut>());
  return sql;
}

using SQ = SyncQueueItem;
// The order here must be the column order of `sync_queue`, because the rows come from SELECT * and
// are read by position. Swapping two text fields such as item_type and item_id would raise no
// error and would exchange their values.
constexpr records::FieldSpec kSyncQueueFields[] = {
    records::field<&SQ::id>("id").primary_key(),
    records::field<&SQ::item_type>("item_type"),
    records::field<&SQ::item_id>("item_id"),
    records::field<&SQ::operation>("operation"),
    records::field<&SQ::payload>("payload"),
    records::field<&SQ::status>("status"),
    records::field<&SQ::retry_count>("retry_count"),
    records::field<&SQ::error_message>("error_message"),
    records::field<&SQ::created_at>("created_at"),
    records::field<&SQ::synced_at>("synced_at"),
};
const records::RecordSpec kSyncQueueSpec{"SyncQueueItem", kSyncQueueFields};

}  // namespace

base::Result<records::ClipboardItem> map_clipboard_item_row(const Row& row) {
  return read_row<records::ClipboardItem>(row);
}

base::Result<SyncQueueItem> map_sync_queue_row(const Row& row) {
  return read_row<SyncQueueItem>(row);
}

base::Result<records::UserPreferences> map_user_preferences_row(const Row& row) {
  return read_row<records::UserPreferences>(row);
}

namespace {

// The shell's own layout of `clipboard_items`, in column order.
const std::vector<std::string_view>& clipboard_columns() {
  // The views point at the keys of the field table, so that table must outlive this list. Fields
  // without a column are passed over, as they are when rows are read and values collected, which
  // keeps all the positions in step.
  static const std::vector<std::string_view> columns = [] {
    std::vector<std::string_view> out;
    for (const auto& f : clipboard_spec().fields) {
      if (has_column(f)) out.push_back(f.key);
    }
    return out;
  }();
  return columns;
}

// The times, which the sidecar writes as text.
bool is_time_column(std::string_view c) {
  for (const auto& f : clipboard_spec().fields) {
    // The kind stands in for "is a time": a 64-bit field that is not a time, if added to the
    // clipboard record, would also go through time_expr.
    if (f.key == c) return f.kind == records::FieldKind::kI64;
  }
  return false;
}

// Quotes an identifier for SQL, since a name cannot be bound as a parameter. An inner quote is
// doubled: a"b becomes "a""b".
std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

struct ForeignKey {
  std::string from;   // column of the table
  std::string table;  // the table it points into
  std::string to;     // that table's column; empty for its primary key
};

// What a table of the file looks like: the sidecar makes `clipboard_items`
// first on its own file, with other columns and foreign keys.
struct TableLayout {
  std::vector<std::string> columns;
  std::vector<ForeignKey> foreign_keys;

  bool has(std::string_view c) const {
    for (const auto& x : columns)
      if (x == c) return true;
    return false;
  }
  // The shell's layout (or no table at all): the fixed statements apply.
  bool is_own(const std::vector<std::string_view>& own = clipboard_columns()) const {
    if (columns.empty()) return true;
    // A foreign key alone makes the layout foreign even when the columns agree, because the insert
    // may then have to make owner rows first. The order counts too: the same columns with two
    // swapped do not match, as SELECT * is read by position.
    if (!foreign_keys.empty() || columns.size() != own.size()) return false;
    for (size_t i = 0; i < columns.size(); ++i)
      if (columns[i] != own[i]) return false;
    return true;
  }
};

base::Result<TableLayout> table_layout(Connection& conn, std::string_view table) {
  TableLayout t;
  auto st = conn.query_cached("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {Param(table)},
                              [&](const Row& row) -> base::Status {
                                auto n = row.text(0);
                                if (!n) return base::fail(n.error());
                                t.columns.push_back(std::move(*n));
                                return {};
                              });
  if (!st) return base::fail(st.error());
  st = conn.query_cached("SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(?1)",
                         {Param(table)}, [&](const Row& row) -> base::Status {
                           auto from = row.text(0);
                           auto to_table = row.text(1);
                           // NULL when the key was declared without naming the parent's column. It
                           // is kept as an empty string, and ensure_local_owner then looks up the
                           // primary key.
                           auto to = row.opt_text(2);
                           if (!from) return base::fail(from.error());
                           if (!to_table) return base::fail(to_table.error());
                           if (!to) return base::fail(to.error());
                           t.foreign_keys.push_back({*from, *to_table, to->value_or("")});
                           return {};
                         });
  if (!st) return base::fail(st.error());
  return t;
}

// A time the sidecar wrote as text ("2024-01-02 03:04:05") reads as seconds.
std::string time_expr(std::string_view column) {
  // The text '2024-01-02 03:04:05' becomes 1704164645, read as UTC. strftime returns text, hence
  // the cast, and gives NULL for text it cannot parse. Values that are not text pass unchanged, so
  // one column may hold both forms.
  std::string c = sql_name(column);
  return "CASE WHEN typeof(" + c + ") = 'text' THEN CAST(strftime('%s', " + c +
         ") AS INTEGER) ELSE " + c + " END";
}

// The monitor's rows belong to "local": on a file whose table points into
// users and teams, that user and team are made once so the rows satisfy the
// keys. Every column the target table requires gets "local" too (a team's
// owner is the local user). Other ids are left to the constraint.
base::Status ensure_local_owner(Connection& conn, const ForeignKey& fk) {
  std::vector<std::string> fill;
  std::string key = fk.to;
  auto st = conn.query_cached(
      "SELECT name, \"notnull\", dflt_value IS NULL, pk FROM pragma_table_info(?1) ORDER BY cid",
      {Param(fk.table)}, [&](const Row& row) -> base::Status {
        auto name = row.text(0);
        auto notnull = row.i64(1);
        auto no_default = row.i64(2);
        auto pk = row.i64(3);
        if (!name || !notnull || !no_default || !pk)
          return base::fail("cannot read the table info");
        // `pk` is the column's place in the primary key counted from 1, and 0 outside it, so this
        // takes the key's first column when the foreign key named none.
        if (key.empty() && *pk == 1) key = *name;
        // Only columns that are NOT NULL and have no default need a value. The others are left out
        // of the insert and take their default or NULL.
        if (*name != key && *notnull != 0 && *no_default != 0) fill.push_back(*name);
        return {};
      });
  if (!st) return st;
  // No key column was found, for instance because the target table is absent. Nothing is made, and
  // the caller's own insert decides the outcome.
  if (key.empty()) return {};
  // For a key `id` and one required column `name` this builds INSERT OR IGNORE ... ("id", "name")
  // VALUES (?1, ?1), so a single bound value fills every column. OR IGNORE keeps an existing row,
  // but it does not cover foreign key errors: a row that itself points at the local user needs
  // that user to exist already.
  std::string sql = "INSERT OR IGNORE INTO " + sql_name(fk.table) + " (" + sql_name(key);
  std::string values = "?1";
  for (const auto& c : fill) {
    if (c == key) continue;
    sql += ", " + sql_name(c);
    values += ", ?1";
  }
  sql += ") VALUES (" + values + ")";
  return conn.execute_cached(sql, {Param(std::string(kLocalOwner))});
}

}  // namespace

base::Result<std::vector<records::ClipboardItem>> list_clipboard_items(Connection& conn,
                                                                       int32_t limit,
                                                                       int32_t offset) {
  auto layout = table_layout(conn, "clipboard_items");
  if (!layout) return base::fail(layout.error());
  if (layout->is_own()) {
    return list_of<records::ClipboardItem>(
        conn, "SELECT * FROM clipboard_items ORDER BY created_at DESC LIMIT ?1 OFFSET ?2",
        {i32(limit), i32(offset)}, map_clipboard_item_row);
  }
  // Another layout: the shell's columns by name, NULL for those it lacks.
  std::string sql = "SELECT ";
  const auto& own = clipboard_columns();
  // The select list has one expression for each of the shell's columns, in the shell's order, so
  // the reader that goes by position works on any layout. The NULL for a missing column holds its
  // place; skipping it would shift every later value.
  for (size_t i = 0; i < own.size(); ++i) {
    auto c = own[i];
    if (i > 0) sql += ", ";
    if (!layout->has(c)) {
      sql += "NULL";
    } else if (is_time_column(c)) {
      sql += time_expr(c);
    } else {
      sql += sql_name(c);
    }
  }
  sql += " FROM clipboard_items ORDER BY ";
  // Sorting uses the converted time as well. SQLite ranks any text above any integer, so sorting a
  // mixed column raw would put all text times before the integer ones. Without a created_at column
  // the rowid stands in for age.
  sql += layout->has("created_at") ? time_expr("created_at") : std::string("rowid");
  sql += " DESC LIMIT ?1 OFFSET ?2";
  return list_of<records::ClipboardItem>(conn, sql, {i32(limit), i32(offset)},
                                         map_clipboard_item_row);
}

struct RowInserts::State {
  std::string table;
  // Not owned: the field table must outlive the RowInserts object.
  const records::RecordSpec* spec = nullptr;
  std::vector<std::string_view> own;  // the record's columns
  std::string insert_sql;             // of them all
  // Empty until the first insert reads it, then reused for the object's whole life.
  std::optional<TableLayout> layout;
  bool owner_made = false;
};

// Touches no database; the layout is read at the first insert. The table name goes into the
// statements unquoted, so it must be a plain identifier.
RowInserts::RowInserts(std::string table, const records::RecordSpec& spec)
    : state_(std::make_unique<State>()) {
  state_->table = std::move(table);
  state_->spec = &spec;
  for (const auto& f : spec.fields) {
    if (has_column(f)) state_->own.push_back(f.key);
  }
  state_->insert_sql = insert_sql("INSERT", state_->table, spec);
}
// Defined here because unique_ptr needs the complete State to destroy it. A moved-from object
// holds no state, so insert must not be called on it.
RowInserts::~RowInserts() = default;
RowInserts::RowInserts(RowInserts&&) noexcept = default;
RowInserts& RowInserts::operator=(RowInserts&&) noexcept = default;

ClipboardInserts::ClipboardInserts() : RowInserts("clipboard_items", clipboard_spec()) {}

base::Status insert_clipboard_item(Connection& conn, const records::ClipboardItem& c) {
  // A new object for each call means the layout is read again each time. For many rows in one
  // transaction, keep one ClipboardInserts instead.
  return ClipboardInserts().insert(conn, c);
}

namespace {
// The text of the owner column `key` of a record, when the record has one.
const std::string* owner_text(const records::RecordSpec& spec, const void* record,
                              std::string_view key) {
  for (const auto& f : spec.fields) {
    // The kind and optional checks are what make the cast below valid, since an optional text
    // field has another C++ type. The returned pointer points into the record and lives no longer
    // than it does.
    if (f.key == key && f.kind == records::FieldKind::kText && !f.optional) {
      return static_cast<const std::string*>(f.at(const_cast<void*>(record)));
    }
  }
  return nullptr;
}
}  // namespace

base::Status RowInserts::insert(Connection& conn, const void* record) {
  const auto& spec = *state_->spec;
  // One value for each field with a column, in field order, exactly as `own` was filled. That is
  // why values[i] belongs to own[i] below.
  Params values = column_values(spec, record);
  if (!state_->layout) {
    auto read = table_layout(conn, state_->table);
    if (!read) return base::fail(read.error());
    state_->layout = std::move(*read);
  }
  const TableLayout* layout = &*state_->layout;
  const auto& own = state_->own;
  if (layout->is_own(own)) return conn.execute_cached(state_->insert_sql, values);

  // Another layout: only the columns the table has.
  // The user before the team, which may name the user as its owner.
  // Once both are "local" the owner rows exist for the rest of the run.
  const std::string* user = owner_text(spec, record, "user_id");
  const std::string* team = owner_text(spec, record, "organization_id");
  // One local id is not enough to stop the checks. If the first record has user "local" and team
  // "t1", only the user is made, and a later record with team "local" must still make the team.
  // The flag is set after the loop, so a failed owner insert leaves it false.
  const bool both_local = user && team && *user == kLocalOwner && *team == kLocalOwner;
  for (std::string_view from : {"user_id", "organization_id"}) {
    if (state_->owner_made) break;
    const std::string* value = from == "user_id" ? user : team;
    if (value == nullptr || *value != kLocalOwner) continue;
    for (const auto& fk : layout->foreign_keys) {
      if (fk.from != from) continue;
      if (auto st = ensure_local_owner(conn, fk); !st) return st;
    }
  }
  if (both_local) state_->owner_made = true;
  std::string cols, marks;
  Params bound;
  for (size_t i = 0; i < own.size(); ++i) {
    // A column the table lacks is dropped together with its value, and marks are numbered by what
    // was bound, not by i. With own columns a, b, c and a table without b, this gives (a, c)
    // VALUES (?1, ?2), bound to values[0] and values[2].
    if (!layout->has(own[i])) continue;
    if (!bound.empty()) {
      cols += ", ";
      marks += ", ";
    }
    bound.push_back(values[i]);
    cols += sql_name(own[i]);
    marks += "?" + std::to_string(bound.size());
  }
  return conn.execute_cached(
      "INSERT INTO " + state_->table + " (" + cols + ") VALUES (" + marks + ")", bound);
}

base::Status delete_clipboard_item_row(Connection& conn, std::string_view id) {
  return conn.execute_cached("DELETE FROM clipboard_items WHERE id = ?1", {Param(id)});
}

// A row that cannot be read is an error, so an empty result means there was no row. SELECT * is
// read by position, so the record's fields must follow the table's column order.
base::Result<std::optional<records::UserPreferences>> load_user_preferences(
    Connection& conn, std::string_view user_id) {
  std::optional<records::UserPreferences> out;
  auto st = conn.query("SELECT * FROM user_preferences WHERE user_id = ?1", {Param(user_id)},
                       [&](const Row& row) -> base::Status {
                         if (out) return {};  // the first row only
                         auto p = map_user_preferences_row(row);
                         if (!p) return base::fail(p.error());
                         out = std::move(*p);
                         return {};
                       });
  if (!st) return base::fail(st.error());
  return out;
}

base::Status upsert_user_preferences(Connection& conn, const records::UserPreferences& p) {
  return conn.execute_cached(upsert_user_preferences_sql(),
                             column_values(records::record_spec<records::UserPreferences>(), &p));
}

base::Status insert_shortcut(Connection& conn, const records::Shortcut& s) {
  return conn.execute_cached(insert_shortcut_sql(),
                             column_values(records::record_spec<records::Shortcut>(), &s));
}

base::Result<std::vector<SyncQueueItem>> list_pending_sync_items(Connection& conn, int32_t limit) {
  // The rowid settles ties, so changes queued with the same created_at keep their insertion order.
  return list_of<SyncQueueItem>(
      conn, "SELECT * FROM sync_queue WHERE status = 'pending' ORDER BY created_at, rowid LIMIT ?1",
      {i32(limit)}, map_sync_queue_row);
}

base::Result<int64_t> count_pending_sync_items(Connection& conn) {
  int64_t count = 0;
  auto st = conn.query("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending'", {},
                       [&](const Row& row) -> base::Status {
                         auto n = row.i64(0);
                         if (!n) return base::fail(n.error());
                         count = *n;
                         return {};
                       });
  if (!st) return base::fail(st.error());
  return count;
}

base::Status mark_sync_item_synced(Connection& conn, std::string_view id) {
  auto now = static_cast<int64_t>(std::time(nullptr));
  // The id alone selects the row: whatever its status was, it becomes "synced".
  return conn.execute("UPDATE sync_queue SET status = 'synced', synced_at = ?1 WHERE id = ?2",
                      {i64(now), Param(id)});
}

base::Status mark_sync_item_refused(Connection& conn, std::string_view id,
                                    std::string_view reason) {
  return conn.execute(
      "UPDATE sync_queue SET status = 'failed', error_message = ?1, retry_count = retry_count + 1 "
      "WHERE id = ?2",
      {Param(reason), Param(id)});
}

base::Status supersede_refused_before(Connection& conn, std::string_view stored_row_id) {
  // The stored row s is matched by type and item id, and only failed rows queued before it change.
  // A failed row created at 10 is superseded by a stored one created at 20; at equal times the
  // lower rowid counts as earlier. The status of s is not tested, so call this only after the
  // store succeeded. An unknown id changes nothing.
  return conn.execute(
      "UPDATE sync_queue SET status = 'superseded', error_message = 'superseded by a later "
      "change that the server stored' WHERE status = 'failed' AND EXISTS (SELECT 1 FROM "
      "sync_queue s WHERE s.id = ?1 AND s.item_type = sync_queue.item_type AND s.item_id = "
      "sync_queue.item_id AND (sync_queue.created_at < s.created_at OR (sync_queue.created_at = "
      "s.created_at AND sync_queue.rowid < s.rowid)))",
      {Param(stored_row_id)});
}

base::Result<RefusedSyncItems> refused_sync_items(Connection& conn) {
  RefusedSyncItems out;
  // The count is a subquery, so LIMIT 1 does not cut it: three failed rows give one result row
  // with count 3 and the oldest row's details. With no failed rows the callback does not run, and
  // `out` keeps count 0 and empty strings.
  auto st = conn.query(
      "SELECT (SELECT COUNT(*) FROM sync_queue WHERE status = 'failed'), item_type, item_id, "
      "COALESCE(error_message, '') FROM sync_queue WHERE status = 'failed' ORDER BY created_at, "
      "rowid LIMIT 1",
      {}, [&](const Row& row) -> base::Status {
        auto n = row.i64(0);
        if (!n) return base::fail(n.error());
        auto type = row.text(1);
        if (!type) return base::fail(type.error());
        auto id = row.text(2);
        if (!id) return base::fail(id.error());
        auto reason = row.text(3);
        if (!reason) return base::fail(reason.error());
        out = {*n, std::move(*type), std::move(*id), std::move(*reason)};
        return {};
      });
  if (!st) return base::fail(st.error());
  return out;
}

std::string clipboard_title(std::string_view text) {
  constexpr size_t kMaxBytes = 50;
  std::string_view t = base::TrimSpace(text);
  if (t.size() <= kMaxBytes) return std::string(t);
  // `end` moves by whole characters, so a multi-byte one is not split. With 49 ASCII bytes
  // followed by a two-byte character, 49 + 2 passes 50 and the cut falls at 49. The dots come on
  // top of the limit, so a title can reach 53 bytes.
  size_t end = 0;
  while (end < t.size()) {
    size_t step = base::DecodeRune(t, end).size;
    if (end + step > kMaxBytes) break;
    end += step;
  }
  return std::string(t.substr(0, end)) + "...";
}

}  // namespace velquin::store

namespace velquin::records {
// The field table above is private to this file; this specialization is how other code reaches it.
template <>
const RecordSpec& record_spec<store::SyncQueueItem>() {
  return store::kSyncQueueSpec;
}
}  // namespace velquin::records
