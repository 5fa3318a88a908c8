#include "desktop/src/store/queries.hpp"

#include <ctime>

#include "base/utf8.hpp"

namespace velquin::store {

namespace {

// Reads the columns of one row in order into fields; the first failure is kept
// and the record is then dropped by the caller.
class Fields {
 public:
  explicit Fields(const Row& row) : row_(row) {}

  void text(std::string& f) { take(row_.text(next()), f); }
  void opt_text(std::optional<std::string>& f) { take(row_.opt_text(next()), f); }
  void i64(int64_t& f) { take(row_.i64(next()), f); }
  void opt_i64(std::optional<int64_t>& f) { take(row_.opt_i64(next()), f); }
  void i32(int32_t& f) { take(row_.i32(next()), f); }
  void boolean(bool& f) { take(row_.boolean(next()), f); }
  void opt_bytes(std::optional<Bytes>& f) { take(row_.opt_bytes(next()), f); }

  template <typename T>
  base::Result<T> finish(T&& record) {
    if (error_) return base::fail(*error_);
    return std::forward<T>(record);
  }

 private:
  int next() { return col_++; }
  template <typename T>
  void take(base::Result<T> r, T& f) {
    if (error_) return;
    if (!r) {
      error_ = r.error();
      return;
    }
    f = std::move(*r);
  }

  const Row& row_;
  int col_ = 0;
  std::optional<base::Error> error_;
};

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

Param opt(const std::optional<std::string>& v) { return Param(v); }
Param opt(const std::optional<int64_t>& v) {
  return v ? Param(static_cast<long long>(*v)) : Param();
}
Param i64(int64_t v) { return Param(static_cast<long long>(v)); }
// Booleans and the preferences' numbers are written as 32-bit integers.
Param i32(int32_t v) { return Param(static_cast<int>(v)); }
Param flag(bool v) { return Param(v ? 1 : 0); }

constexpr std::string_view kInsertClipboardItem =
    "INSERT INTO clipboard_items (id, user_id, organization_id, content_type, content_text, "
    "content_data, content_metadata, title, description, tags, is_favorite, is_pinned, source_app, "
    "source_device, sync_status, last_synced_at, server_id, created_at, updated_at, accessed_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20)";

constexpr std::string_view kUpsertUserPreferences =
    "INSERT OR REPLACE INTO user_preferences (user_id, theme, language, clipboard_history_limit, "
    "clipboard_auto_sync, clipboard_auto_paste, clipboard_sound_enabled, search_fuzzy_enabled, "
    "search_case_sensitive, exclude_passwords, exclude_credit_cards, auto_clear_after_days, "
    "notifications_enabled, notification_sound, advanced_settings, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

constexpr std::string_view kInsertShortcut =
    "INSERT INTO shortcuts (id, user_id, name, description, shortcut_key, action_type, "
    "action_config, is_global, app_filter, is_enabled, sync_status, server_id, created_at, "
    "updated_at, last_used_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

}  // namespace

base::Result<records::ClipboardItem> map_clipboard_item_row(const Row& row) {
  records::ClipboardItem r;
  Fields f(row);
  f.text(r.id);
  f.text(r.user_id);
  f.text(r.organization_id);
  f.text(r.content_type);
  f.opt_text(r.content_text);
  f.opt_bytes(r.content_data);
  f.opt_text(r.content_metadata);
  f.opt_text(r.title);
  f.opt_text(r.description);
  f.opt_text(r.tags);
  f.boolean(r.is_favorite);
  f.boolean(r.is_pinned);
  f.opt_text(r.source_app);
  f.opt_text(r.source_device);
  f.text(r.sync_status);
  f.opt_i64(r.last_synced_at);
  f.opt_text(r.server_id);
  f.i64(r.created_at);
  f.i64(r.updated_at);
  f.i64(r.accessed_at);
  return f.finish(std::move(r));
}

base::Result<SyncQueueItem> map_sync_queue_row(const Row& row) {
  SyncQueueItem r;
  Fields f(row);
  f.text(r.id);
  f.text(r.item_type);
  f.text(r.item_id);
  f.text(r.operation);
  f.text(r.payload);
  f.text(r.status);
  f.i32(r.retry_count);
  f.opt_text(r.error_message);
  f.i64(r.created_at);
  f.opt_i64(r.synced_at);
  return f.finish(std::move(r));
}

base::Result<records::UserPreferences> map_user_preferences_row(const Row& row) {
  records::UserPreferences r;
  Fields f(row);
  f.text(r.user_id);
  f.text(r.theme);
  f.text(r.language);
  f.i32(r.clipboard_history_limit);
  f.boolean(r.clipboard_auto_sync);
  f.boolean(r.clipboard_auto_paste);
  f.boolean(r.clipboard_sound_enabled);
  f.boolean(r.search_fuzzy_enabled);
  f.boolean(r.search_case_sensitive);
  f.boolean(r.exclude_passwords);
  f.boolean(r.exclude_credit_cards);
  f.i32(r.auto_clear_after_days);
  f.boolean(r.notifications_enabled);
  f.boolean(r.notification_sound);
  f.text(r.advanced_settings);
  f.i64(r.created_at);
  f.i64(r.updated_at);
  return f.finish(std::move(r));
}

namespace {

// The shell's own layout of `clipboard_items`, in column order.
constexpr std::string_view kClipboardColumns[] = {
    "id",           "user_id",       "organization_id",  "content_type",
    "content_text", "content_data",  "content_metadata", "title",
    "description",  "tags",          "is_favorite",      "is_pinned",
    "source_app",   "source_device", "sync_status",      "last_synced_at",
    "server_id",    "created_at",    "updated_at",       "accessed_at"};

bool is_time_column(std::string_view c) {
  return c == "last_synced_at" || c == "created_at" || c == "updated_at" || c == "accessed_at";
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

struct ForeignKey {
  std::string from;   // column of clipboard_items
  std::string table;  // the table it points into
  std::string to;     // that table's column; empty for its primary key
};

// What the file's `clipboard_items` looks like: the sidecar makes the table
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
  bool is_own() const {
    if (columns.empty()) return true;
    if (!foreign_keys.empty() || columns.size() != std::size(kClipboardColumns)) return false;
    for (size_t i = 0; i < columns.size(); ++i)
      if (columns[i] != kClipboardColumns[i]) return false;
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
        if (key.empty() && *pk == 1) key = *name;
        if (*name != key && *notnull != 0 && *no_default != 0) fill.push_back(*name);
        return {};
      });
  if (!st) return st;
  if (key.empty()) return {};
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
  for (size_t i = 0; i < std::size(kClipboardColumns); ++i) {
    auto c = kClipboardColumns[i];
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
  sql += layout->has("created_at") ? time_expr("created_at") : std::string("rowid");
  sql += " DESC LIMIT ?1 OFFSET ?2";
  return list_of<records::ClipboardItem>(conn, sql, {i32(limit), i32(offset)},
                                         map_clipboard_item_row);
}

struct ClipboardInserts::State {
  std::optional<TableLayout> layout;
  bool owner_made = false;
};
ClipboardInserts::ClipboardInserts() : state_(std::make_unique<State>()) {}
ClipboardInserts::~ClipboardInserts() = default;

base::Status insert_clipboard_item(Connection& conn, const records::ClipboardItem& c) {
  return ClipboardInserts().insert(conn, c);
}

base::Status ClipboardInserts::insert(Connection& conn, const records::ClipboardItem& c) {
  Params values = {Param(c.id),
                   Param(c.user_id),
                   Param(c.organization_id),
                   Param(c.content_type),
                   opt(c.content_text),
                   bytes_param(c.content_data),
                   opt(c.content_metadata),
                   opt(c.title),
                   opt(c.description),
                   opt(c.tags),
                   flag(c.is_favorite),
                   flag(c.is_pinned),
                   opt(c.source_app),
                   opt(c.source_device),
                   Param(c.sync_status),
                   opt(c.last_synced_at),
                   opt(c.server_id),
                   i64(c.created_at),
                   i64(c.updated_at),
                   i64(c.accessed_at)};
  if (!state_->layout) {
    auto read = table_layout(conn, "clipboard_items");
    if (!read) return base::fail(read.error());
    state_->layout = std::move(*read);
  }
  const TableLayout* layout = &*state_->layout;
  if (layout->is_own()) return conn.execute_cached(std::string(kInsertClipboardItem), values);

  // Another layout: only the columns the table has.
  // The user before the team, which may name the user as its owner.
  // Once both are "local" the owner rows exist for the rest of the run.
  const bool both_local = c.user_id == kLocalOwner && c.organization_id == kLocalOwner;
  for (std::string_view from : {"user_id", "organization_id"}) {
    if (state_->owner_made) break;
    const std::string& value = from == "user_id" ? c.user_id : c.organization_id;
    if (value != kLocalOwner) continue;
    for (const auto& fk : layout->foreign_keys) {
      if (fk.from != from) continue;
      if (auto st = ensure_local_owner(conn, fk); !st) return st;
    }
  }
  if (both_local) state_->owner_made = true;
  std::string cols, marks;
  Params bound;
  for (size_t i = 0; i < std::size(kClipboardColumns); ++i) {
    if (!layout->has(kClipboardColumns[i])) continue;
    if (!bound.empty()) {
      cols += ", ";
      marks += ", ";
    }
    bound.push_back(values[i]);
    cols += sql_name(kClipboardColumns[i]);
    marks += "?" + std::to_string(bound.size());
  }
  return conn.execute_cached("INSERT INTO clipboard_items (" + cols + ") VALUES (" + marks + ")",
                             bound);
}

base::Status delete_clipboard_item_row(Connection& conn, std::string_view id) {
  return conn.execute_cached("DELETE FROM clipboard_items WHERE id = ?1", {Param(id)});
}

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
  return conn.execute_cached(
      std::string(kUpsertUserPreferences),
      {Param(p.user_id), Param(p.theme), Param(p.language), i32(p.clipboard_history_limit),
       flag(p.clipboard_auto_sync), flag(p.clipboard_auto_paste), flag(p.clipboard_sound_enabled),
       flag(p.search_fuzzy_enabled), flag(p.search_case_sensitive), flag(p.exclude_passwords),
       flag(p.exclude_credit_cards), i32(p.auto_clear_after_days), flag(p.notifications_enabled),
       flag(p.notification_sound), Param(p.advanced_settings), i64(p.created_at),
       i64(p.updated_at)});
}

base::Status insert_shortcut(Connection& conn, const records::Shortcut& s) {
  return conn.execute_cached(
      std::string(kInsertShortcut),
      {Param(s.id), Param(s.user_id), Param(s.name), opt(s.description), Param(s.shortcut_key),
       Param(s.action_type), opt(s.action_config), flag(s.is_global), opt(s.app_filter),
       flag(s.is_enabled), Param(s.sync_status), opt(s.server_id), i64(s.created_at),
       i64(s.updated_at), opt(s.last_used_at)});
}

base::Result<std::vector<SyncQueueItem>> list_pending_sync_items(Connection& conn, int32_t limit) {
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
  return conn.execute("UPDATE sync_queue SET status = 'synced', synced_at = ?1 WHERE id = ?2",
                      {i64(now), Param(id)});
}

std::string clipboard_title(std::string_view text) {
  constexpr size_t kMaxBytes = 50;
  std::string_view t = base::TrimSpace(text);
  if (t.size() <= kMaxBytes) return std::string(t);
  size_t end = 0;
  while (end < t.size()) {
    size_t step = base::DecodeRune(t, end).size;
    if (end + step > kMaxBytes) break;
    end += step;
  }
  return std::string(t.substr(0, end)) + "...";
}

}  // namespace velquin::store
