// PostgreSQL handle: a pool of libpq connections (at most 25 open, 5 kept
// idle), whose callers wait a bounded time for one, and whose sessions wait
// for a lock as long as the handle was told (lock_timeout).
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/turn_wait.hpp"
#include "internal/database/database.hpp"
#include "internal/database/request_scope.hpp"

namespace velquin::database {

namespace sql = base::sql;

namespace {

constexpr int kMaxOpen = 25;
constexpr size_t kMaxIdle = 5;

// libpq messages end in a line break and may span lines; one line reads better in logs.
std::string one_line(const char* msg) {
  std::string out;
  bool space = false;
  for (const char* p = msg; p && *p; ++p) {
    if (*p == '\n' || *p == '\t' || *p == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(*p);
  }
  return out;
}

// Type names of the OIDs the stores meet, so readers can tell time stamps from text.
std::string type_name(Oid oid) {
  switch (oid) {
    case 16: return "BOOL";
    case 17: return "BYTEA";
    case 20: return "INT8";
    case 21: return "INT2";
    case 23: return "INT4";
    case 25: return "TEXT";
    case 26: return "OID";
    case 114: return "JSON";
    case 700: return "FLOAT4";
    case 701: return "FLOAT8";
    case 1042: return "BPCHAR";
    case 1043: return "VARCHAR";
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "TIMESTAMP";
    case 1184: return "TIMESTAMPTZ";
    case 1700: return "NUMERIC";
    case 2950: return "UUID";
    case 3802: return "JSONB";
    case 1009: return "_TEXT";
    default: return "";
  }
}

sql::Value read_value(PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return sql::Value();
  const char* v = PQgetvalue(res, row, col);
  const size_t len = static_cast<size_t>(PQgetlength(res, row, col));
  switch (PQftype(res, col)) {
    case 16:
      return sql::Value(v[0] == 't');
    case 20: case 21: case 23: case 26: {
      long long n = 0;
      std::from_chars(v, v + len, n);
      return sql::Value(n);
    }
    case 700: case 701: {
      double d = 0;
      std::from_chars(v, v + len, d);
      return sql::Value(d);
    }
    case 17: {
      size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
      sql::Blob b{std::string(reinterpret_cast<char*>(raw), n)};
      PQfreemem(raw);
      return sql::Value(std::move(b));
    }
    default:
      return sql::Value(std::string(v, len));
  }
}

// Whether read_value gives the cell's text unchanged.
bool read_value_is_text(Oid oid) {
  switch (oid) {
    case 16: case 17: case 20: case 21: case 23: case 26: case 700: case 701:
      return false;
    default:
      return true;
  }
}

// Text-format parameters (blobs go binary), so the server infers types from context.
struct Params {
  std::vector<std::string> text;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  explicit Params(const sql::Args& args) {
    using K = sql::Value::Kind;
    text.reserve(args.size());
    for (const auto& a : args) {
      switch (a.kind()) {
        case K::kBool: text.push_back(a.boolean() ? "true" : "false"); break;
        case K::kBlob: text.push_back(a.blob().bytes); break;
        default: text.push_back(a.AsText()); break;
      }
    }
    for (size_t i = 0; i < args.size(); ++i) {
      values.push_back(args[i].is_null() ? nullptr : text[i].c_str());
      lengths.push_back(static_cast<int>(text[i].size()));
      formats.push_back(args[i].kind() == K::kBlob ? 1 : 0);
    }
  }
};

void quiet_notices(void*, const char*) {}

struct ResultGuard {
  PGresult* r;
  ~ResultGuard() { PQclear(r); }
};

// A text parameter goes to the server as a C string, which ends at its
// first NUL: sent, the rest of the text would be lost without a word (an id
// "X\0anything" would write onto record X). Such a text is refused before
// anything is sent, and the request in progress hears of it; so is one that
// is not UTF-8, which the server would refuse as a fault of its own.
Status refuse_unstorable_text(const sql::Args& args) {
  for (const auto& a : args) {
    if (a.is_null() || a.kind() == sql::Value::Kind::kBlob || a.kind() == sql::Value::Kind::kBool) {
      continue;
    }
    const std::string text = a.AsText();
    if (PostgresCanHold(text)) continue;
    const bool nul = text.find('\0') != std::string::npos;
    base::Error err(std::string(nul ? kNulTextRefused : kInvalidUTF8Refused),
                    base::ErrorKind::kInvalidInput);
    err.WithCode(std::string(kNulTextCode));
    if (RequestScope* scope = RequestScope::Current()) scope->RefuseText(err);
    return base::fail(std::move(err));
  }
  return {};
}

// Runs one statement (or, without arguments, a whole script) on a
// connection; the result is the caller's to clear.
Result<PGresult*> execute(PGconn* c, std::string_view query, const sql::Args& args, bool* broken) {
  std::string q(query);
  PGresult* res;
  if (args.empty()) {
    res = PQexec(c, q.c_str());
  } else {
    if (auto st = refuse_unstorable_text(args); !st) return base::fail(st.error());
    Params p(args);
    res = PQexecParams(c, q.c_str(), static_cast<int>(args.size()), nullptr, p.values.data(),
                       p.lengths.data(), p.formats.data(), 0);
  }
  const auto status = PQresultStatus(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    ResultGuard g{res};
    *broken = PQstatus(c) != CONNECTION_OK;
    const char* msg = PQresultErrorMessage(res);
    // Cancelled (a statement time-out or a cancel request) or refused a lock
    // (a lock time-out): the caller's bound may be what ended it.
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const bool timedOut = state != nullptr && (std::string_view(state) == "57014" ||
                                               std::string_view(state) == "55P03");
    // The text is the report's first line; the rest (detail, hint,
    // context, which may quote stored values and name processes) travels
    // apart for the log, as does what it concerns, for callers that answer
    // in words.
    const std::string_view report = msg && *msg ? msg : PQerrorMessage(c);
    const size_t first = std::min(report.find('\n'), report.size());
    base::Error err(one_line(std::string(report.substr(0, first)).c_str()),
                    timedOut ? base::ErrorKind::kTimeout : base::ErrorKind::kNone);
    if (first < report.size()) {
      err.WithDetail(one_line(std::string(report.substr(first + 1)).c_str()));
    }
    const char* subject = PQresultErrorField(res, PG_DIAG_COLUMN_NAME);
    if (subject == nullptr) subject = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
    err.WithCode(state != nullptr ? state : "", subject != nullptr ? subject : "");
    if (RequestScope* scope = RequestScope::Current()) scope->NoteFailure(err);
    return base::fail(std::move(err));
  }
  return res;
}

std::vector<sql::Column> columns_of(PGresult* res) {
  std::vector<sql::Column> columns;
  const int ncols = PQnfields(res);
  for (int i = 0; i < ncols; ++i) columns.push_back({PQfname(res, i), type_name(PQftype(res, i))});
  return columns;
}

// The rows one at a time through reused cells (see sql::RowFunc).
Status run_each(PGconn* c, std::string_view query, const sql::Args& args, bool* broken,
                const sql::RowFunc& each) {
  auto res = execute(c, query, args, broken);
  if (!res) return base::fail(res.error());
  ResultGuard g{*res};
  const auto columns = columns_of(*res);
  const int ncols = static_cast<int>(columns.size());
  const int nrows = PQntuples(*res);
  std::vector<sql::Value> cells;
  for (int r = 0; r < nrows && ncols > 0; ++r) {
    cells.resize(columns.size());
    for (int i = 0; i < ncols; ++i) {
      auto& cell = cells[static_cast<size_t>(i)];
      if (!PQgetisnull(*res, r, i) && read_value_is_text(PQftype(*res, i))) {
        cell.AssignText(std::string_view(PQgetvalue(*res, r, i),
                                         static_cast<size_t>(PQgetlength(*res, r, i))));
      } else {
        cell = read_value(*res, r, i);
      }
    }
    if (!each(columns, cells)) break;
  }
  return {};
}

Result<sql::Rows> run(PGconn* c, std::string_view query, const sql::Args& args,
                      sql::ExecResult* exec, bool* broken) {
  auto executed = execute(c, query, args, broken);
  if (!executed) return base::fail(executed.error());
  PGresult* res = *executed;
  ResultGuard g{res};
  sql::Rows rows;
  rows.columns = columns_of(res);
  const int ncols = static_cast<int>(rows.columns.size());
  const int nrows = PQntuples(res);
  rows.rows.reserve(static_cast<size_t>(nrows));
  for (int r = 0; r < nrows; ++r) {
    std::vector<sql::Value> row;
    row.reserve(static_cast<size_t>(ncols));
    for (int i = 0; i < ncols; ++i) row.push_back(read_value(res, r, i));
    rows.rows.push_back(std::move(row));
  }
  if (exec != nullptr) {
    const char* n = PQcmdTuples(res);
    long long affected = 0;
    if (n && *n) std::from_chars(n, n + std::char_traits<char>::length(n), affected);
    exec->rows_affected = affected;
  }
  return rows;
}

// An idle connection has nothing to say: anything waiting on its socket is
// the server's goodbye (the notice of a shutdown or restart, then the end of
// the stream) or a reset, so the connection is dead or not worth trusting.
bool idle_connection_alive(PGconn* c) {
  if (PQstatus(c) != CONNECTION_OK) return false;
  pollfd p{PQsocket(c), POLLIN | POLLRDHUP, 0};
  if (p.fd < 0) return false;
  const int n = ::poll(&p, 1, 0);
  return n == 0;
}

class Pool {
 public:
  Pool(std::string conninfo, std::chrono::milliseconds wait, std::chrono::milliseconds lock_wait)
      : conninfo_(std::move(conninfo)), wait_(wait), lock_wait_(lock_wait) {}
  ~Pool() {
    for (auto* c : idle_) PQfinish(c);
  }

  Result<PGconn*> Acquire() {
    RequestScope* scope = RequestScope::Current();
    if (scope != nullptr) {
      if (const base::Error* refused = scope->Refusal()) return base::fail(*refused);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return base::fail("sql: database is closed", base::ErrorKind::kClosed);
      if (!idle_.empty()) {
        PGconn* c = idle_.back();
        idle_.pop_back();
        lock.unlock();
        if (idle_connection_alive(c)) return c;
        PQfinish(c);
        lock.lock();
        --open_;
        continue;  // its place is free: the next turn opens a fresh one
      }
      if (open_ < kMaxOpen) break;
      if (scope != nullptr) {
        lock.unlock();
        const bool left = scope->ClientLeft();
        lock.lock();
        if (left) {
          return refuse(scope,
                        base::Error("the client left while waiting for a database connection",
                                    base::ErrorKind::kClientGone));
        }
        if (!idle_.empty() || open_ < kMaxOpen || closed_) continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return refuse(scope, base::Error("database busy: no connection came free within " +
                                             std::to_string(wait_.count()) + " ms",
                                         base::ErrorKind::kBusy));
      }
      base::TurnWait turn;
      // A request looks now and then whether its client is still there.
      cv_.wait_until(lock, scope != nullptr ? std::min(deadline, now + kClientLook) : deadline);
    }
    ++open_;
    lock.unlock();
    PGconn* c = PQconnectdb(conninfo_.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = one_line(PQerrorMessage(c));
      PQfinish(c);
      lock.lock();
      --open_;
      cv_.notify_one();
      return base::fail(msg);
    }
    PQsetNoticeProcessor(c, quiet_notices, nullptr);
    // Time stamps come back in one zone, whatever the server's default; the
    // lock wait, for a server that sets one, in the same round trip.
    std::string set = "SET TIME ZONE 'UTC'";
    if (lock_wait_.count() > 0) set += "; SET lock_timeout = " + std::to_string(lock_wait_.count());
    PQclear(PQexec(c, set.c_str()));
    return c;
  }

  void Release(PGconn* c, bool broken) {
    std::lock_guard lock(mu_);
    if (closed_ || broken || PQstatus(c) != CONNECTION_OK || idle_.size() >= kMaxIdle) {
      PQfinish(c);
      --open_;
    } else {
      idle_.push_back(c);
    }
    cv_.notify_one();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto* c : idle_) {
      PQfinish(c);
      --open_;
    }
    idle_.clear();
    cv_.notify_all();
  }

 private:
  // Under mu_. A wake-up this waiter may have taken goes to the next one.
  std::unexpected<base::Error> refuse(RequestScope* scope, base::Error err) {
    if (!idle_.empty() || open_ < kMaxOpen) cv_.notify_one();
    if (scope != nullptr) scope->Refuse(err);
    return base::fail(std::move(err));
  }

  std::string conninfo_;
  const std::chrono::milliseconds wait_;
  const std::chrono::milliseconds lock_wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;
  int open_ = 0;
  bool closed_ = false;
};

class PostgresTx : public Tx {
 public:
  PostgresTx(std::shared_ptr<Pool> pool, PGconn* c) : pool_(std::move(pool)), conn_(c) {}
  ~PostgresTx() override {
    if (conn_) (void)Rollback();
  }
  Result<sql::Rows> Query(std::string_view q, const sql::Args& args) override {
    if (!conn_) return done();
    return run(conn_, q, args, nullptr, &broken_);
  }
  Result<sql::ExecResult> Exec(std::string_view q, const sql::Args& args) override {
    if (!conn_) return done();
    sql::ExecResult er;
    auto r = run(conn_, q, args, &er, &broken_);
    if (!r) return base::fail(r.error());
    return er;
  }
  Status Commit() override { return finish("COMMIT"); }
  Status Rollback() override { return finish("ROLLBACK"); }

 private:
  static std::unexpected<base::Error> done() {
    return base::fail("sql: transaction has already been committed or rolled back");
  }
  Status finish(const char* stmt) {
    if (!conn_) return done();
    auto r = run(conn_, stmt, {}, nullptr, &broken_);
    pool_->Release(conn_, broken_);
    conn_ = nullptr;
    if (!r) return base::fail(r.error());
    return {};
  }
  std::shared_ptr<Pool> pool_;
  PGconn* conn_;
  bool broken_ = false;
};

class PostgresDB : public DB {
 public:
  PostgresDB(std::string conninfo, std::chrono::milliseconds pool_wait,
             std::chrono::milliseconds lock_wait)
      : pool_(std::make_shared<Pool>(std::move(conninfo), pool_wait, lock_wait)) {}
  ~PostgresDB() override { pool_->Close(); }

  DatabaseType Type() const override { return DatabaseType(kPostgres); }

  Result<sql::Rows> Query(std::string_view q, const sql::Args& args) override {
    auto c = pool_->Acquire();
    if (!c) return base::fail(c.error());
    bool broken = false;
    auto r = run(*c, q, args, nullptr, &broken);
    pool_->Release(*c, broken);
    return r;
  }

  Status QueryEach(std::string_view q, const sql::Args& args, const sql::RowFunc& each) override {
    auto c = pool_->Acquire();
    if (!c) return base::fail(c.error());
    bool broken = false;
    auto r = run_each(*c, q, args, &broken, each);
    pool_->Release(*c, broken);
    return r;
  }

  Result<sql::ExecResult> Exec(std::string_view q, const sql::Args& args) override {
    auto c = pool_->Acquire();
    if (!c) return base::fail(c.error());
    bool broken = false;
    sql::ExecResult er;
    auto r = run(*c, q, args, &er, &broken);
    pool_->Release(*c, broken);
    if (!r) return base::fail(r.error());
    return er;
  }

  Result<std::unique_ptr<Tx>> Begin() override {
    // A connection that broke under BEGIN has done nothing: one more try on
    // another (a server restart the idle check could not see yet).
    for (int attempt = 1;; ++attempt) {
      auto c = pool_->Acquire();
      if (!c) return base::fail(c.error());
      bool broken = false;
      auto r = run(*c, "BEGIN", {}, nullptr, &broken);
      if (r) return std::unique_ptr<Tx>(new PostgresTx(pool_, *c));
      pool_->Release(*c, broken);
      if (!broken || attempt == 2) return base::fail(r.error());
    }
  }

  Status Ping() override {
    auto c = pool_->Acquire();
    if (!c) return base::fail(c.error());
    bool broken = false;
    auto r = run(*c, ";", {}, nullptr, &broken);
    pool_->Release(*c, broken);
    if (!r) return base::fail(r.error());
    return {};
  }

  void Close() override { pool_->Close(); }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

Result<Handle> initPostgres(const std::string& url, std::chrono::milliseconds pool_wait,
                            std::chrono::milliseconds lock_wait) {
  // Parse now so a malformed text fails here; no connection is made yet.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? one_line(err) : "invalid connection string";
    PQfreemem(err);
    return base::fail(msg);
  }
  PQconninfoFree(opts);
  return Handle(std::make_shared<PostgresDB>(url, pool_wait, lock_wait));
}

}  // namespace velquin::database
