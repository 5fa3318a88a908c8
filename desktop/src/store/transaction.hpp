// A write transaction on a store connection, for the length of a scope:
// `begin` opens it with BEGIN IMMEDIATE (the write lock up front, so a
// writer on the same file makes it wait for the busy time-out rather than
// fail half-way); it is rolled back when it leaves the scope uncommitted.
// Thread safety: as the connection (the caller holds the store's lock).
#pragma once

#include <utility>

#include "base/error.hpp"
#include "desktop/src/store/connection.hpp"

namespace velquin::store {

class Transaction {
 public:
  static base::Result<Transaction> begin(Connection& conn) {
    if (auto st = conn.execute("BEGIN IMMEDIATE"); !st) return base::fail(st.error());
    return Transaction(conn);
  }
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }

  // A commit that fails rolls back and gives the commit's error.
  base::Status commit() {
    Connection* conn = std::exchange(conn_, nullptr);
    if (conn == nullptr) return {};
    auto st = conn->execute("COMMIT");
    if (!st) (void)conn->execute("ROLLBACK");
    return st;
  }
  void rollback() {
    if (Connection* conn = std::exchange(conn_, nullptr)) (void)conn->execute("ROLLBACK");
  }

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace velquin::store
