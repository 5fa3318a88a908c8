// A single SQLite connection with the binding rules both programs rely on.
//
// Numbered placeholders ($1, ?1, :1, @1) bind by their number, whatever order
// they appear in; plain "?" binds by position. Results are read fully before a
// call returns, so no statement stays open on the connection. A connection is
// not thread-safe: its owner serialises calls (the database layer holds it
// behind a mutex).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/sql.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velquin::base {

class SQLiteConn {
 public:
  // Opens (creating when missing) the file at a plain path, with the busy
  // time-out of 5,000 ms.
  static Result<std::unique_ptr<SQLiteConn>> Open(const std::string& path);
  ~SQLiteConn();
  SQLiteConn(const SQLiteConn&) = delete;
  SQLiteConn& operator=(const SQLiteConn&) = delete;

  // Runs every statement of the text in order; each binds its own numbered
  // placeholders from args. Stops at the first failing statement.
  Result<sql::ExecResult> Exec(std::string_view query, const sql::Args& args = {});

  // Runs the statements of the text and returns the rows of the last one that
  // yields columns.
  Result<sql::Rows> Query(std::string_view query, const sql::Args& args = {});

  // The same rows one at a time, without holding the whole result: `each`
  // runs while the statement is open, so it must not use this connection.
  Status QueryEach(std::string_view query, const sql::Args& args, const sql::RowFunc& each);

  sqlite3* raw() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  SQLiteConn(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  Result<sql::ExecResult> run(std::string_view query, const sql::Args& args, sql::Rows* out,
                              const sql::RowFunc* each = nullptr);

  sqlite3* db_;
  std::string path_;
  // Prepared single-statement texts, reused across calls (bounded).
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace velquin::base
