// HistoryWriter: stores history rows just after the execution answer has
// left, so the answer never waits for the commit (with SQLite's rollback
// journal a commit waits for the disk). Rows queued while a commit runs are
// stored together in the next one. Readers of the history call Flush first;
// the Manager flushes before a switch of database, and the destructor stores
// what is left. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/database/manager.hpp"
#include "internal/models/workbench.hpp"
#include "internal/repository/history_repo.hpp"

namespace velquin::repository {

class HistoryWriter {
 public:
  explicit HistoryWriter(database::Manager& db);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Queues a row; waits only while kMaxPending rows or kMaxPendingBytes of
  // bodies are already queued (a single row always gets in). A row
  // that cannot be stored is reported as "Failed to save history: <error>" on
  // standard output.
  void Add(models::RequestHistory row);
  // Returns once every row added before the call is stored or reported.
  void Flush();

  static constexpr size_t kMaxPending = 1000;
  static constexpr size_t kMaxPendingBytes = 64 << 20;
  static constexpr size_t kMaxBatch = 200;

 private:
  void run();

  database::Manager& db_;
  HistoryRepository repo_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<models::RequestHistory> queue_;
  size_t pending_bytes_ = 0;  // queued and being written
  uint64_t added_ = 0;
  uint64_t finished_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velquin::repository
