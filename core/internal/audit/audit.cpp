#include "internal/audit/audit.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "internal/caller/caller.hpp"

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

std::string RedactQueryTokens(std::string_view q) {
  std::string out;
  size_t pos = 0;
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view part = q.substr(pos, amp - pos);
    if (!out.empty() || pos > 0) out.push_back('&');
    if (part.starts_with("token=")) {
      out.append("token=REDACTED");
    } else {
      out.append(part);
    }
    pos = amp + 1;
  }
  return out;
}

base::Status Log(const database::Manager& db, const AuditLog& e) {
  const std::string id = e.ID.empty() ? base::NewUUID() : e.ID;
  const base::Time at = e.CreatedAt.IsZero() ? base::Time::Now() : e.CreatedAt;
  auto uuid_or_null = [](const std::string& s) -> base::sql::Value {
    if (!s.empty() && base::IsUUID(s)) return s;
    return nullptr;
  };
  std::string query =
      "INSERT INTO audit_logs (id, user_id, action, resource_type, resource_id, ip_address, "
      "user_agent, status, details, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  if (db.IsPostgres()) query = database::TranslatePlaceholders(query);
  const std::string when = db.IsPostgres() ? at.RFC3339() : at.SQLiteText();
  auto r = db.Exec(query, {id, uuid_or_null(e.UserID), e.Action, e.ResourceType,
                           uuid_or_null(e.ResourceID), e.IPAddress, e.UserAgent, e.Status, e.Details,
                           when});
  if (!r) {
    base::log::Printf("Failed to create audit log: {}", r.error().text());
    return base::fail_wrap("failed to create audit log", r.error());
  }
  return {};
}

namespace {

// Counts the writes still running, so whoever drops the step (the engine, at
// the end of the process or of a test) waits for them instead of leaving
// them with a Manager that is gone.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

struct WaitForWrites {
  std::shared_ptr<Pending> p = std::make_shared<Pending>();
  ~WaitForWrites() {
    std::unique_lock lock(p->mu);
    p->cv.wait(lock, [this] { return p->running == 0; });
  }
};

}  // namespace

web::HandlerFunc Middleware(const database::Manager& db) {
  auto guard = std::make_shared<WaitForWrites>();
  return [&db, guard](web::Context& c) {
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    base::json details = {{"duration_ms", ms},
                          {"method", c.Method()},
                          {"path", c.Path()},
                          {"query", RedactQueryTokens(c.RawQuery())}};
    AuditLog entry;
    entry.UserID = caller::CallerOf(c).UserID;
    entry.Action = c.Method() + " " + c.Path();
    entry.ResourceType = extractResourceType(c.Path());
    entry.ResourceID = c.Param("id");
    entry.IPAddress = c.ClientIP();
    entry.UserAgent = c.GetHeader("User-Agent");
    entry.Status = std::to_string(c.StatusCode());
    entry.Details = base::WriteJSON(details);
    std::shared_ptr<Pending> pending = guard->p;
    {
      std::lock_guard lock(pending->mu);
      ++pending->running;
    }
    std::thread([&db, pending, entry = std::move(entry)] {
      if (auto st = Log(db, entry); !st) {
        base::log::Printf("Audit logging failed: {}", st.error().text());
      }
      std::lock_guard lock(pending->mu);
      --pending->running;
      pending->cv.notify_all();
    }).detach();
  };
}

}  // namespace velquin::audit
