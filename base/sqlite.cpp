#include "base/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velquin::base {

namespace {

Error sqlite_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

std::string upper(const char* s) {
  std::string out = s ? s : "";
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The argument a parameter slot takes: its number for "$N"/"?N"/":N"/"@N",
// its position for a plain "?". Returns 0 for a named parameter.
int argument_number(sqlite3_stmt* stmt, int slot) {
  const char* name = sqlite3_bind_parameter_name(stmt, slot);
  if (name == nullptr) return slot;  // anonymous "?"
  std::string_view n(name + 1);
  int v = 0;
  auto r = std::from_chars(n.data(), n.data() + n.size(), v);
  if (r.ec != std::errc() || r.ptr != n.data() + n.size() || v <= 0) return 0;
  return v;
}

int bind_value(sqlite3_stmt* stmt, int slot, const sql::Value& v) {
  using K = sql::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      return sqlite3_bind_null(stmt, slot);
    case K::kInteger:
      return sqlite3_bind_int64(stmt, slot, v.integer());
    case K::kBool:
      return sqlite3_bind_int64(stmt, slot, v.boolean() ? 1 : 0);
    case K::kReal:
      return sqlite3_bind_double(stmt, slot, v.real());
    case K::kText:
      return sqlite3_bind_text64(stmt, slot, v.text().data(), v.text().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    case K::kBlob:
      return sqlite3_bind_blob64(stmt, slot, v.blob().bytes.data(), v.blob().bytes.size(),
                                 SQLITE_TRANSIENT);
  }
  return SQLITE_MISUSE;
}

sql::Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return sql::Value(static_cast<long long>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return sql::Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return sql::Value(std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return sql::Value(sql::Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)))});
    }
    default:
      return sql::Value();
  }
}

// The same into a cell that is reused row after row: a text keeps its room.
//
// The cell is read through the column's value handle, one lookup where the
// column_* calls make one each: an unprotected value may be read this way
// on a connection without a mutex (SQLITE_OPEN_NOMUTEX, as Open makes it),
// which one thread uses at a time.
void fill_value(sqlite3_stmt* stmt, int i, sql::Value& out) {
  sqlite3_value* v = sqlite3_column_value(stmt, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      out.AssignText(p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v)))
                       : std::string_view());
      return;
    }
    case SQLITE_INTEGER:
      out = sql::Value(static_cast<long long>(sqlite3_value_int64(v)));
      return;
    default:
      out = column_value(stmt, i);
  }
}

// A statement of one call: a cached one is reset for its next use, any other
// is finalized.
struct StmtGuard {
  sqlite3_stmt* s = nullptr;
  bool cached = false;
  ~StmtGuard() {
    if (cached) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    } else {
      sqlite3_finalize(s);
    }
  }
};

bool blank(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
  }
  return true;
}

constexpr size_t kMaxCachedStatements = 256;

}  // namespace

Result<std::unique_ptr<SQLiteConn>> SQLiteConn::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return fail(err);
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  return std::unique_ptr<SQLiteConn>(new SQLiteConn(db, path));
}

SQLiteConn::~SQLiteConn() {
  for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Result<sql::ExecResult> SQLiteConn::Exec(std::string_view query, const sql::Args& args) {
  return run(query, args, nullptr);
}

Result<sql::Rows> SQLiteConn::Query(std::string_view query, const sql::Args& args) {
  sql::Rows rows;
  auto r = run(query, args, &rows);
  if (!r) return fail(r.error());
  return rows;
}

Status SQLiteConn::QueryEach(std::string_view query, const sql::Args& args,
                             const sql::RowFunc& each) {
  auto r = run(query, args, nullptr, &each);
  if (!r) return fail(r.error());
  return {};
}

Result<sql::ExecResult> SQLiteConn::run(std::string_view query, const sql::Args& args,
                                        sql::Rows* out, const sql::RowFunc* each) {
  const char* p = query.data();
  const char* end = query.data() + query.size();
  sql::ExecResult result;
  while (p < end) {
    StmtGuard g;
    const char* tail = nullptr;
    // A whole text that is one statement is prepared once and kept: the
    // stores issue the same few texts over and over.
    const bool whole = p == query.data();
    if (whole) {
      if (auto it = cache_.find(std::string(query)); it != cache_.end()) {
        g.s = it->second;
        g.cached = true;
        tail = end;
      }
    }
    if (g.s == nullptr) {
      if (sqlite3_prepare_v3(db_, p, static_cast<int>(end - p), SQLITE_PREPARE_PERSISTENT, &g.s, &tail) !=
          SQLITE_OK) {
        return fail(sqlite_error(db_));
      }
      if (g.s != nullptr && whole && blank(tail, end)) {
        if (cache_.size() >= kMaxCachedStatements) {
          for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
          cache_.clear();
        }
        cache_.emplace(std::string(query), g.s);
        g.cached = true;
      }
    }
    p = tail;
    if (g.s == nullptr) continue;  // white space or a comment
    const int slots = sqlite3_bind_parameter_count(g.s);
    for (int slot = 1; slot <= slots; ++slot) {
      int n = argument_number(g.s, slot);
      if (n == 0) {
        return fail(std::string("sql: unsupported named parameter ") +
                    sqlite3_bind_parameter_name(g.s, slot));
      }
      if (static_cast<size_t>(n) > args.size()) {
        return fail("sql: expected " + std::to_string(n) + " arguments, got " +
                    std::to_string(args.size()));
      }
      if (bind_value(g.s, slot, args[static_cast<size_t>(n) - 1]) != SQLITE_OK) {
        return fail(sqlite_error(db_));
      }
    }
    const int ncols = sqlite3_column_count(g.s);
    sql::Rows rows;
    if ((out != nullptr || each != nullptr) && ncols > 0) {
      rows.columns.reserve(static_cast<size_t>(ncols));
      for (int i = 0; i < ncols; ++i) {
        rows.columns.push_back({sqlite3_column_name(g.s, i), upper(sqlite3_column_decltype(g.s, i))});
      }
    }
    std::vector<sql::Value> cells(each != nullptr ? static_cast<size_t>(ncols) : 0);
    for (;;) {
      int rc = sqlite3_step(g.s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(sqlite_error(db_));
      if (each != nullptr && ncols > 0) {
        cells.resize(static_cast<size_t>(ncols));  // a callback may have taken cells away
        for (int i = 0; i < ncols; ++i) fill_value(g.s, i, cells[static_cast<size_t>(i)]);
        if (!(*each)(rows.columns, cells)) return result;
        continue;
      }
      if (out != nullptr && ncols > 0) {
        std::vector<sql::Value> row;
        row.reserve(static_cast<size_t>(ncols));
        for (int i = 0; i < ncols; ++i) row.push_back(column_value(g.s, i));
        rows.rows.push_back(std::move(row));
      }
    }
    if (out != nullptr && ncols > 0) *out = std::move(rows);
    result.rows_affected = sqlite3_changes64(db_);
    result.last_insert_id = sqlite3_last_insert_rowid(db_);
  }
  return result;
}

}  // namespace velquin::base
