// One SQLite connection of the shell's local store, over the C API.
//
// Opened read-write (created when missing), "file:" names accepted, without
// SQLite's own mutex, with the busy time-out of 5,000 ms. Statements are
// prepared anew for every call but for the `_cached` calls. Column reads are strict: a value whose
// storage class differs from what the field needs is an error, not a conversion.
//
// Thread safety: none. A connection is used by one thread at a time; the
// shell's `LocalStore` lock serialises every use.
#pragma once

#include <sqlite3.h>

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

namespace velquin::store {

using Bytes = std::vector<uint8_t>;

// A parameter bound by its number: ?1 takes params[0].
using Param = base::sql::Value;
using Params = std::vector<Param>;

Param bytes_param(const std::optional<Bytes>& bytes);

// The current row of a running statement, read by column position.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  base::Result<std::string> text(int i) const;
  base::Result<std::optional<std::string>> opt_text(int i) const;
  base::Result<int64_t> i64(int i) const;
  base::Result<std::optional<int64_t>> opt_i64(int i) const;
  base::Result<int32_t> i32(int i) const;
  // A 32-bit integer of which any non-zero value is true.
  base::Result<bool> boolean(int i) const;
  base::Result<std::optional<Bytes>> opt_bytes(int i) const;

 private:
  // The column's storage class, or -1 for a position the row does not have.
  int type(int i) const;
  base::Error type_error(int i, int want) const;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  static base::Result<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the statements of the text one after another, without parameters;
  // the first failure ends the batch with its error.
  base::Status execute_batch(std::string_view sql);

  // Runs one statement to completion.
  base::Status execute(std::string_view sql, const Params& params = {});

  // Runs one statement and hands each result row to `on_row`; the first error
  // (of the statement or of `on_row`) ends the call.
  base::Status query(std::string_view sql, const Params& params,
                     const std::function<base::Status(const Row&)>& on_row);

  // As `query`, but the prepared statement is kept for the next call with the
  // same text (reset and unbound after each use), for statements repeated in
  // a hot loop such as applying a pull. `on_row` must not run the same text.
  base::Status query_cached(const std::string& sql, const Params& params,
                            const std::function<base::Status(const Row&)>& on_row);
  base::Status execute_cached(const std::string& sql, const Params& params = {});

  sqlite3* raw() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  base::Error error() const;

  sqlite3* db_;
  std::string path_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;  // finalized with the connection
};

}  // namespace velquin::store
