/*
 * Runs SQL on one SQLite connection and reads result columns with strict type checks. A statement
 * is prepared, bound and stepped; its rows go one by one to a callback through a Row, which reads
 * the statement's current row, and an error from the callback ends the read. One path compiles the
 * SQL for a single call and finalises it afterwards; the other keeps the statement in cache_ under
 * its SQL text until the connection is destroyed. SQLite's message is read right after a failure,
 * before cleanup or another call can replace it.
 */
#include "desktop/src/store/connection.hpp"

#include <limits>

namespace velquin::store {

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Slots count from 1. Text and blobs are bound with SQLITE_TRANSIENT, so SQLite takes its own copy
// and the param need not outlive the call.
int bind(sqlite3_stmt* stmt, int slot, const Param& v) {
  using K = Param::Kind;
  switch (v.kind()) {
    case K::kNull:
      return sqlite3_bind_null(stmt, slot);
    case K::kInteger:
      return sqlite3_bind_int64(stmt, slot, v.integer());
    case K::kBool:
      return sqlite3_bind_int(stmt, slot, v.boolean() ? 1 : 0);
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

// Finalising null does nothing, so this also covers a failed prepare and SQL that holds no
// statement.
struct Finalizer {
  sqlite3_stmt* s = nullptr;
  ~Finalizer() { sqlite3_finalize(s); }
};

}  // namespace

// Absent bytes bind as NULL, while present but empty bytes stay a blob of length zero; opt_bytes
// keeps the same distinction when reading.
Param bytes_param(const std::optional<Bytes>& bytes) {
  if (!bytes) return Param();
  return Param(base::sql::Blob{std::string(bytes->begin(), bytes->end())});
}

// SQLite leaves an out-of-range column undefined, so the index is checked first. No SQLite type
// code is -1, which makes the readers' type checks fail and type_error report the index.
int Row::type(int i) const {
  if (i < 0 || i >= sqlite3_column_count(stmt_)) return -1;
  return sqlite3_column_type(stmt_, i);
}

base::Error Row::type_error(int i, int want) const {
  if (type(i) < 0) return base::Error("Invalid column index: " + std::to_string(i));
  const char* name = sqlite3_column_name(stmt_, i);
  return base::Error(std::string("Invalid column type ") + type_name(type(i)) +
                     " at index: " + std::to_string(i) + ", name: " + (name ? name : "") +
                     " (wanted " + type_name(want) + ")");
}

// No conversion is made: an integer column is an error here, not its digits. The length comes from
// SQLite, so text with an embedded zero byte is read whole.
base::Result<std::string> Row::text(int i) const {
  if (type(i) != SQLITE_TEXT) return base::fail(type_error(i, SQLITE_TEXT));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

base::Result<std::optional<std::string>> Row::opt_text(int i) const {
  if (type(i) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(i);
  if (!t) return base::fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

base::Result<int64_t> Row::i64(int i) const {
  if (type(i) != SQLITE_INTEGER) {
    return base::fail(type_error(i, SQLITE_INTEGER));
  }
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
}

base::Result<std::optional<int64_t>> Row::opt_i64(int i) const {
  if (type(i) == SQLITE_NULL) return std::optional<int64_t>();
  auto v = i64(i);
  if (!v) return base::fail(v.error());
  return std::optional<int64_t>(*v);
}

// Reads 64 bits and then checks the range, so 2147483648 is an error instead of wrapping to a
// negative number.
base::Result<int32_t> Row::i32(int i) const {
  auto v = i64(i);
  if (!v) return base::fail(v.error());
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return base::fail("Integer " + std::to_string(*v) + " out of range at index " +
                      std::to_string(i));
  }
  return static_cast<int32_t>(*v);
}

// Any non-zero value that fits 32 bits is true, so 2 reads as true; NULL is an error, not false.
base::Result<bool> Row::boolean(int i) const {
  auto v = i32(i);
  if (!v) return base::fail(v.error());
  return *v != 0;
}

base::Result<std::optional<Bytes>> Row::opt_bytes(int i) const {
  const int t = type(i);
  if (t == SQLITE_NULL) return std::optional<Bytes>();
  if (t != SQLITE_BLOB) return base::fail(type_error(i, SQLITE_BLOB));
  // SQLite returns a null pointer for an empty blob; with n at 0 the range is still valid and
  // gives empty bytes.
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_, i));
  return std::optional<Bytes>(Bytes(p, p + n));
}

base::Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking of the connection, so callers must not use it from two
  // threads at once. URI lets "file:" names through.
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; it
    // is null when SQLite could not allocate one.
    base::Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return base::fail(err);
  }
  // The sidecar may hold the file's lock for a moment when both use one file.
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Connection>(new Connection(db, path));
}

Connection::~Connection() {
  // Cached statements go first, because close_v2 keeps the database open until its last statement
  // is finalised.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

base::Error Connection::error() const { return base::Error(sqlite3_errmsg(db_)); }

// Each statement is compiled only after the one before it has run, so an index can name a table
// created earlier in the same text. Rows are discarded. A failure stops the batch but undoes
// nothing by itself.
base::Status Connection::execute_batch(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    Finalizer f;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &f.s, &tail) != SQLITE_OK) {
      return base::fail(error());
    }
    p = tail;
    if (f.s == nullptr) continue;  // white space or a comment
    int rc;
    while ((rc = sqlite3_step(f.s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return base::fail(error());
  }
  return {};
}

base::Status Connection::execute(std::string_view sql, const Params& params) {
  return query(sql, params, [](const Row&) -> base::Status { return {}; });
}

// Runs only the first statement in sql; params[0] fills ?1, and a param beyond the last
// placeholder is an error. Placeholders without a param stay NULL.
base::Status Connection::query(std::string_view sql, const Params& params,
                               const std::function<base::Status(const Row&)>& on_row) {
  Finalizer f;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &f.s, nullptr) !=
      SQLITE_OK) {
    return base::fail(error());
  }
  if (f.s == nullptr) return {};
  for (size_t i = 0; i < params.size(); ++i) {
    if (bind(f.s, static_cast<int>(i + 1), params[i]) != SQLITE_OK) return base::fail(error());
  }
  Row row(f.s);
  int rc;
  while ((rc = sqlite3_step(f.s)) == SQLITE_ROW) {
    if (auto st = on_row(row); !st) return st;
  }
  if (rc != SQLITE_DONE) return base::fail(error());
  return {};
}

base::Status Connection::execute_cached(const std::string& sql, const Params& params) {
  return query_cached(sql, params, [](const Row&) -> base::Status { return {}; });
}

// Works as query does, but on_row must not run the same SQL text through the cache again: both
// calls would share one statement and its position.
base::Status Connection::query_cached(const std::string& sql, const Params& params,
                                      const std::function<base::Status(const Row&)>& on_row) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &s, nullptr) != SQLITE_OK) {
      return base::fail(error());
    }
    if (s == nullptr) return {};
    it = cache_.emplace(sql, s).first;
  }
  sqlite3_stmt* s = it->second;
  // Runs on every exit after this point. Reset ends the read and any lock it holds; it does not
  // clear bindings, so without the second call a shorter params list would reuse old values.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{s};
  for (size_t i = 0; i < params.size(); ++i) {
    if (bind(s, static_cast<int>(i + 1), params[i]) != SQLITE_OK) return base::fail(error());
  }
  Row row(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (auto st = on_row(row); !st) return st;
  }
  if (rc != SQLITE_DONE) return base::fail(error());
  return {};
}

}  // namespace velquin::store
