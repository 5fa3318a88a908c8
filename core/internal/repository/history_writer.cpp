/*
 * Callers queue rows under one mutex, and a single background thread takes them in order and
 * stores them in batches with the mutex released. Flush compares two running counts, rows added
 * and rows finished, instead of watching the queue, which is already empty while its last batch is
 * being written.
 */
#include "internal/repository/history_writer.hpp"

#include <string>
#include <vector>

#include "base/log.hpp"

namespace velquin::repository {

namespace {

// Called once on queueing and again on taking the row out; both must give the same size, or
// pending_bytes_ would drift.
size_t rowBytes(const models::RequestHistory& h) {
  return h.Body.size() + h.ResponseBody.size() + h.URL.size() + 256;
}

}  // namespace

HistoryWriter::HistoryWriter(database::Manager& db) : db_(db), repo_(db) {
  thread_ = std::thread([this] { run(); });
  db_.AddFlusher(this, [this] { Flush(); });
}

HistoryWriter::~HistoryWriter() {
  db_.RemoveFlusher(this);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  thread_.join();
}

void HistoryWriter::Add(models::RequestHistory row) {
  const size_t bytes = rowBytes(row);
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] {
    return pending_bytes_ == 0 ||
           (queue_.size() < kMaxPending && pending_bytes_ + bytes <= kMaxPendingBytes);
  });
  pending_bytes_ += bytes;
  queue_.push_back(std::move(row));
  ++added_;
  lock.unlock();
  work_cv_.notify_one();
}

void HistoryWriter::Flush() {
  std::unique_lock lock(mu_);
  // Fixed here, so rows added later do not prolong the wait.
  const uint64_t target = added_;
  done_cv_.wait(lock, [&] { return finished_ >= target; });
}

void HistoryWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is stored
    std::vector<models::RequestHistory> batch;
    size_t bytes = 0;
    while (!queue_.empty() && batch.size() < kMaxBatch) {
      bytes += rowBytes(queue_.front());
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    const auto statuses = repo_.CreateAll(batch);
    for (const auto& st : statuses) {
      if (st) continue;
      base::log::PrintLine("Failed to save history: " + st.error().text());
    }
    lock.lock();
    // Failed rows count as finished too, or Flush would wait forever.
    finished_ += batch.size();
    pending_bytes_ -= bytes;
    done_cv_.notify_all();
  }
}

}  // namespace velquin::repository
