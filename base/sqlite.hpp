// The one SQLite connection both programs use, with the binding rules they
// rely on.
//
// Opened read-write (created when missing), "file:" names taken as URIs,
// without SQLite's own mutex, with the busy time-out of 5,000 ms: the other
// program may hold the file's lock for a moment when both use one file.
//
// Numbered placeholders ($1, ?1, :1, @1) bind by their number, whatever order
// they appear in; plain "?" binds by position; a statement that wants more
// arguments than it is given fails. Two faces share those rules:
// - `run`, `fetch` and `fetch_each` take a text of any number of statements
//   and read plain values (the sidecar's database layer);
// - `execute`, `query` and their `_cached` forms take one statement and hand
//   its rows to a callback as a `Row` with strict column reads (the shell's
//   store); `execute_batch` runs a text of statements without arguments.
// No statement stays open once a call has returned.
//
// Thread safety: none. A connection is used by one thread at a time; its
// owner serialises calls (the sidecar's database layer and the shell's
// `LocalStore` each hold theirs behind a lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/sql.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velquin::base::sqlite {

using Bytes = std::vector<uint8_t>;

// A value bound by its number: ?1 takes params[0].
using Param = sql::Value;
using Params = std::vector<Param>;

// A blob, or NULL for none.
Param bytes_param(const std::optional<Bytes>& bytes);

// The current row of a running statement, read by column position. Reads are
// strict: a value whose storage class differs from what the field needs is an
// error, not a conversion.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  Result<std::string> text(int i) const;
  Result<std::optional<std::string>> opt_text(int i) const;
  Result<int64_t> i64(int i) const;
  Result<std::optional<int64_t>> opt_i64(int i) const;
  Result<int32_t> i32(int i) const;
  // A 32-bit integer of which any non-zero value is true.
  Result<bool> boolean(int i) const;
  Result<std::optional<Bytes>> opt_bytes(int i) const;

 private:
  // The column's storage class, or -1 for a position the row does not have.
  int type(int i) const;
  Error type_error(int i, int want) const;
  sqlite3_stmt* stmt_;
};

using RowHandler = std::function<Status(const Row&)>;

struct OpenOptions {
  // Off: a symbolic link anywhere on the path, the folders' included, fails
  // the open with an error of kind kInvalidInput.
  bool follow_links = true;
  // Off: a missing file fails the open instead of being made.
  bool create = true;
  // On: opened for reading only; every write fails as on a read-only file.
  bool read_only = false;
};

// Which file a descriptor has open.
struct FileID {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileID&) const = default;
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::string& path,
                                                  OpenOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs every statement of the text in order; each binds its own numbered
  // placeholders from args. Stops at the first failing statement.
  Result<sql::ExecResult> run(std::string_view text, const sql::Args& args = {});

  // Runs the statements of the text and returns the rows of the last one that
  // yields columns.
  Result<sql::Rows> fetch(std::string_view text, const sql::Args& args = {});

  // The same rows one at a time, without holding the whole result: `each`
  // runs while the statement is open, so it must not use this connection.
  Status fetch_each(std::string_view text, const sql::Args& args, const sql::RowFunc& each);

  // Runs the statements of the text one after another, without parameters;
  // the first failure ends the batch with its error.
  Status execute_batch(std::string_view sql);

  // Runs one statement to completion.
  Status execute(std::string_view sql, const Params& params = {});

  // Runs one statement and hands each result row to `on_row`; the first error
  // (of the statement or of `on_row`) ends the call. `on_row` may use the
  // connection.
  Status query(std::string_view sql, const Params& params, const RowHandler& on_row);

  // As `query`, but the prepared statement is kept for the next call with the
  // same text (reset and unbound after each use), for statements repeated in
  // a hot loop such as applying a pull. `on_row` must not run the same text.
  Status query_cached(const std::string& sql, const Params& params, const RowHandler& on_row);
  Status execute_cached(const std::string& sql, const Params& params = {});

  // The file that SQLite's own descriptor of the main database has open,
  // whatever its path names by now. Fails when the descriptor cannot be
  // found (SQLite offers no call that gives it; see the definition).
  Result<FileID> main_file() const;

  sqlite3* raw() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  Result<sql::ExecResult> step_all(std::string_view text, const sql::Args& args, sql::Rows* out,
                                   const sql::RowFunc* each = nullptr);
  Status step_rows(sqlite3_stmt* stmt, const std::vector<int>* slots, const Params& params,
                   const RowHandler& on_row);
  // A prepared statement kept for its text, with the argument number each of
  // its parameter slots takes (read once, as the statement is kept).
  struct Kept {
    sqlite3_stmt* stmt;
    std::vector<int> slots;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The kept statement for this text, or null.
  const Kept* kept(std::string_view text) const;
  const Kept* keep(std::string text, sqlite3_stmt* stmt);

  sqlite3* db_;
  std::string path_;
  // Prepared single-statement texts, reused across calls (bounded); finalized
  // with the connection.
  std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> cache_;
};

}  // namespace velquin::base::sqlite
