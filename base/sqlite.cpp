#include "base/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace velquin::base::sqlite {

namespace {

Error sqlite_error(sqlite3* db) {
  switch (sqlite3_extended_errcode(db)) {
    // SQLite's words ("attempt to write a readonly database") name no file;
    // this is the file whose write permission the user took away.
    case SQLITE_READONLY:
      return Error("the database file is read-only");
    case SQLITE_BUSY:
      return Error(sqlite3_errmsg(db), ErrorKind::kBusy);
    default:
      return Error(sqlite3_errmsg(db));
  }
}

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
// on a connection without a mutex (SQLITE_OPEN_NOMUTEX, as open makes it),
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

// The argument number of every parameter slot of the statement, in order.
std::vector<int> argument_numbers(sqlite3_stmt* stmt) {
  const int slots = sqlite3_bind_parameter_count(stmt);
  std::vector<int> numbers(static_cast<size_t>(slots));
  for (int slot = 1; slot <= slots; ++slot) {
    numbers[static_cast<size_t>(slot) - 1] = argument_number(stmt, slot);
  }
  return numbers;
}

// Binds every parameter slot of the statement from args, by number; `known`,
// when given, holds the slots' argument numbers (argument_numbers).
Status bind_args(sqlite3* db, sqlite3_stmt* stmt, const sql::Args& args,
                 const std::vector<int>* known = nullptr) {
  const int slots =
      known != nullptr ? static_cast<int>(known->size()) : sqlite3_bind_parameter_count(stmt);
  for (int slot = 1; slot <= slots; ++slot) {
    int n = known != nullptr ? (*known)[static_cast<size_t>(slot) - 1] : argument_number(stmt, slot);
    if (n == 0) {
      return fail(std::string("sql: unsupported named parameter ") +
                  sqlite3_bind_parameter_name(stmt, slot));
    }
    if (static_cast<size_t>(n) > args.size()) {
      return fail("sql: expected " + std::to_string(n) + " arguments, got " +
                  std::to_string(args.size()));
    }
    if (bind_value(stmt, slot, args[static_cast<size_t>(n) - 1]) != SQLITE_OK) {
      return fail(sqlite_error(db));
    }
  }
  return {};
}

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

constexpr size_t kMaxCachedStatements = 256;

}  // namespace

Param bytes_param(const std::optional<Bytes>& bytes) {
  if (!bytes) return Param();
  return Param(sql::Blob{std::string(bytes->begin(), bytes->end())});
}

int Row::type(int i) const {
  if (i < 0 || i >= sqlite3_column_count(stmt_)) return -1;
  return sqlite3_column_type(stmt_, i);
}

Error Row::type_error(int i, int want) const {
  if (type(i) < 0) return Error("Invalid column index: " + std::to_string(i));
  const char* name = sqlite3_column_name(stmt_, i);
  return Error(std::string("Invalid column type ") + type_name(type(i)) +
               " at index: " + std::to_string(i) + ", name: " + (name ? name : "") +
               " (wanted " + type_name(want) + ")");
}

Result<std::string> Row::text(int i) const {
  if (type(i) != SQLITE_TEXT) return fail(type_error(i, SQLITE_TEXT));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

Result<std::optional<std::string>> Row::opt_text(int i) const {
  if (type(i) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(i);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<int64_t> Row::i64(int i) const {
  if (type(i) != SQLITE_INTEGER) return fail(type_error(i, SQLITE_INTEGER));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<std::optional<int64_t>> Row::opt_i64(int i) const {
  if (type(i) == SQLITE_NULL) return std::optional<int64_t>();
  auto v = i64(i);
  if (!v) return fail(v.error());
  return std::optional<int64_t>(*v);
}

Result<int32_t> Row::i32(int i) const {
  auto v = i64(i);
  if (!v) return fail(v.error());
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return fail("Integer " + std::to_string(*v) + " out of range at index " + std::to_string(i));
  }
  return static_cast<int32_t>(*v);
}

Result<bool> Row::boolean(int i) const {
  auto v = i32(i);
  if (!v) return fail(v.error());
  return *v != 0;
}

Result<std::optional<Bytes>> Row::opt_bytes(int i) const {
  const int t = type(i);
  if (t == SQLITE_NULL) return std::optional<Bytes>();
  if (t != SQLITE_BLOB) return fail(type_error(i, SQLITE_BLOB));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_, i));
  return std::optional<Bytes>(Bytes(p, p + n));
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, OpenOptions options) {
  sqlite3* db = nullptr;
  int flags = (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_URI |
              SQLITE_OPEN_NOMUTEX;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (!options.follow_links) flags |= SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A link found as SQLite resolves the path, one put there before the open
    // itself (O_NOFOLLOW's ELOOP), or one seen by lstat and gone when
    // SQLite read it (readlink's EINVAL).
    const int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
    const bool link =
        db != nullptr && !options.follow_links &&
        (sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK || sys == ELOOP || sys == EINVAL);
    Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc),
              link ? ErrorKind::kInvalidInput : ErrorKind::kNone);
    sqlite3_close(db);
    return fail(err);
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Connection>(new Connection(db, path));
}

namespace {

// The head of the unix VFS's file object, laid out as SQLite has kept it
// since 3.7. SQLite has no call that hands out a file's descriptor, and a
// path stat'ed after the open tells only what the path names then, not what
// SQLite opened. Before the descriptor is trusted, two other fields of the
// head must hold what SQLite reports through its own calls (the VFS and the
// file name, compared as pointers, so nothing is read through a guess): a
// build laid out otherwise fails the call rather than naming a wrong file.
struct UnixFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode_info;
  int fd;
  unsigned char lock;
  unsigned short flags;
  int last_errno;
  void* locking_context;
  void* unused_fd;
  const char* path;
};

}  // namespace

Result<FileID> Connection::main_file() const {
  const Error unknown("the database file's descriptor is not known");
  sqlite3_file* file = nullptr;
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || vfs == nullptr || vfs->zName == nullptr ||
      std::string_view(vfs->zName).substr(0, 4) != "unix" ||
      vfs->szOsFile < static_cast<int>(sizeof(UnixFileHead))) {
    return fail(unknown);
  }
  UnixFileHead head;
  std::memcpy(&head, file, sizeof head);
  if (head.vfs != vfs || head.path != sqlite3_db_filename(db_, "main")) return fail(unknown);
  struct stat st {};
  if (::fstat(head.fd, &st) != 0) return fail(unknown);
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Connection::~Connection() {
  for (auto& [text, k] : cache_) sqlite3_finalize(k.stmt);
  sqlite3_close_v2(db_);
}

const Connection::Kept* Connection::kept(std::string_view text) const {
  auto it = cache_.find(text);
  return it == cache_.end() ? nullptr : &it->second;
}

const Connection::Kept* Connection::keep(std::string text, sqlite3_stmt* stmt) {
  if (cache_.size() >= kMaxCachedStatements) {
    // A statement still stepping belongs to a call further up the stack
    // (a row callback that runs other statements): it stays.
    std::erase_if(cache_, [](const auto& entry) {
      if (sqlite3_stmt_busy(entry.second.stmt) != 0) return false;
      sqlite3_finalize(entry.second.stmt);
      return true;
    });
  }
  return &cache_.emplace(std::move(text), Kept{stmt, argument_numbers(stmt)}).first->second;
}

Result<sql::ExecResult> Connection::run(std::string_view text, const sql::Args& args) {
  return step_all(text, args, nullptr);
}

Result<sql::Rows> Connection::fetch(std::string_view text, const sql::Args& args) {
  sql::Rows rows;
  auto r = step_all(text, args, &rows);
  if (!r) return fail(r.error());
  return rows;
}

Status Connection::fetch_each(std::string_view text, const sql::Args& args,
                              const sql::RowFunc& each) {
  auto r = step_all(text, args, nullptr, &each);
  if (!r) return fail(r.error());
  return {};
}

Status Connection::execute_batch(std::string_view sql) {
  auto r = step_all(sql, {}, nullptr);
  if (!r) return fail(r.error());
  return {};
}

Status Connection::execute(std::string_view sql, const Params& params) {
  return query(sql, params, [](const Row&) -> Status { return {}; });
}

Status Connection::query(std::string_view sql, const Params& params, const RowHandler& on_row) {
  // Prepared for this call alone, so `on_row` may run the same text again.
  StmtGuard g;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &g.s, nullptr) !=
      SQLITE_OK) {
    return fail(sqlite_error(db_));
  }
  if (g.s == nullptr) return {};
  return step_rows(g.s, nullptr, params, on_row);
}

Status Connection::execute_cached(const std::string& sql, const Params& params) {
  return query_cached(sql, params, [](const Row&) -> Status { return {}; });
}

Status Connection::query_cached(const std::string& sql, const Params& params,
                                const RowHandler& on_row) {
  StmtGuard g;
  const Kept* k = kept(sql);
  if (k == nullptr) {
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &g.s, nullptr) != SQLITE_OK) {
      return fail(sqlite_error(db_));
    }
    if (g.s == nullptr) return {};
    k = keep(sql, g.s);
  }
  g.s = k->stmt;
  g.cached = true;
  return step_rows(g.s, &k->slots, params, on_row);
}

Status Connection::step_rows(sqlite3_stmt* stmt, const std::vector<int>* slots,
                             const Params& params, const RowHandler& on_row) {
  if (auto st = bind_args(db_, stmt, params, slots); !st) return st;
  Row row(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (auto st = on_row(row); !st) return st;
  }
  if (rc != SQLITE_DONE) return fail(sqlite_error(db_));
  return {};
}

Result<sql::ExecResult> Connection::step_all(std::string_view text, const sql::Args& args,
                                             sql::Rows* out, const sql::RowFunc* each) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  sql::ExecResult result;
  while (p < end) {
    StmtGuard g;
    const char* tail = nullptr;
    // A whole text that is one statement is prepared once and kept: the
    // stores issue the same few texts over and over.
    const bool whole = p == text.data();
    const Kept* k = whole ? kept(text) : nullptr;
    if (k != nullptr) {
      g.s = k->stmt;
      g.cached = true;
      tail = end;
    }
    if (g.s == nullptr) {
      if (sqlite3_prepare_v3(db_, p, static_cast<int>(end - p), SQLITE_PREPARE_PERSISTENT, &g.s,
                             &tail) != SQLITE_OK) {
        return fail(sqlite_error(db_));
      }
      if (g.s != nullptr && whole && blank(tail, end)) {
        k = keep(std::string(text), g.s);
        g.cached = true;
      }
    }
    p = tail;
    if (g.s == nullptr) continue;  // white space or a comment
    if (auto st = bind_args(db_, g.s, args, k != nullptr ? &k->slots : nullptr); !st) {
      return fail(st.error());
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

}  // namespace velquin::base::sqlite
