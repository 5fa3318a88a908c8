#include "internal/audit/audit.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/redact.hpp"
#include "base/utf8.hpp"
#include "internal/caller/caller.hpp"
#include "internal/repository/audit_repo.hpp"

namespace velquin::audit {

std::string extractResourceType(std::string_view path) {
  std::string_view rest = path;
  if (path.size() > 8 && path.starts_with("/api/v1/")) {
    rest = path.substr(8);
  } else if (path.size() > 5 && path.starts_with("/api/")) {
    rest = path.substr(5);
  }
  if (rest.size() > 1) {
    auto slash = rest.find('/', 1);
    if (slash != std::string_view::npos) return std::string(rest.substr(0, slash));
  }
  if (rest.starts_with("/")) return std::string(rest.substr(1));
  return std::string(rest);
}

base::Status Log(const database::Manager& db, const AuditLog& e) {
  if (auto r = repository::InsertAuditLog(db, e); !r) {
    base::log::Printf("Failed to create audit log: {}", r.error().text());
    return base::fail_wrap("failed to create audit log", r.error());
  }
  return {};
}

namespace {

// Each text of a row is cut to this: the client chooses most of them.
constexpr size_t kTextMax = 4096;

// One rule for every text of the row, the details' too, so that whatever
// bytes a client sends, its row is one the database takes.
std::string storable(std::string_view s) { return base::StorableText(s, kTextMax); }

// One writer thread per audit step, fed by a bounded queue, so the answer
// never waits for the insert and a burst of requests does not start a
// thread each. When the queue is full the request writes its own row:
// slower under overload, but no row is lost. Dropping the step (the
// engine, at the end of the process or of a test) writes what is queued
// and joins the thread, so no write outlives the Manager.
class Writer {
 public:
  explicit Writer(const database::Manager& db) : db_(db), thread_([this] { run(); }) {}

  ~Writer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // `may_wait` false: the caller runs on an I/O thread, so past the bound
  // its row is dropped, with a line in the log, rather than written here.
  void Push(AuditLog entry, bool may_wait) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() < kQueueMax) {
        queue_.push_back(std::move(entry));
        cv_.notify_one();
        return;
      }
    }
    if (!may_wait) {
      base::log::Printf(
          "Audit logging failed: {} rows wait to be written; the row of {} is dropped", kQueueMax,
          entry.Action);
      return;
    }
    write(entry);
  }

 private:
  static constexpr size_t kQueueMax = 4096;

  void write(const AuditLog& entry) {
    // A busy pool only delays the row: the writer waits its turn again.
    for (;;) {
      auto st = Log(db_, entry);
      if (st) return;
      if (st.error().is(base::ErrorKind::kBusy) && !stopping()) continue;
      base::log::Printf("Audit logging failed: {}: {}", entry.Action, st.error().text());
      return;
    }
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is written
      AuditLog entry = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      write(entry);
      lock.lock();
    }
  }

  const database::Manager& db_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AuditLog> queue_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace

web::HandlerFunc Middleware(const database::Manager& db) {
  auto writer = std::make_shared<Writer>(db);
  return [writer](web::Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    base::json details = {{"duration_ms", ms},
                          {"method", storable(c.Method())},
                          {"path", storable(c.Path())},
                          {"query", storable(base::RedactQuery(c.RawQuery()))}};
    AuditLog entry;
    entry.UserID = storable(caller::CallerOf(c).UserID);
    entry.Action = storable(c.Method() + " " + c.Path());
    entry.ResourceType = storable(extractResourceType(c.Path()));
    entry.ResourceID = storable(c.Param("id"));
    entry.IPAddress = storable(c.ClientIP());
    entry.UserAgent = storable(c.GetHeader("User-Agent"));
    entry.Status = std::to_string(c.StatusCode());
    entry.Details = base::WriteJSON(details);
    writer->Push(std::move(entry), !c.RunsInline());
  };
}

}  // namespace velquin::audit
