#include "internal/repository/history_repo.hpp"

#include <algorithm>
#include <optional>

#include "base/json.hpp"
#include "internal/repository/helpers.hpp"

namespace velquin::repository {

namespace {

sql::Blob headersBlob(const std::optional<models::HeaderMap>& m) {
  if (!m) return {"null"};
  base::json j = base::json::object();
  for (const auto& [k, v] : *m) j[k] = v;
  return {base::WriteJSON(j)};
}

// A JSON object of texts, or nothing for anything else (null included).
std::optional<models::HeaderMap> decodeHeaders(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  models::HeaderMap m;
  for (const auto& [k, v] : j->items()) {
    if (!v.is_string()) return std::nullopt;
    m[k] = v.get<std::string>();
  }
  return m;
}

}  // namespace

std::unique_ptr<HistoryRepository> NewHistoryRepository(database::Manager& db) {
  return std::make_unique<HistoryRepository>(db);
}

namespace {

constexpr const char* kInsertHistory =
    "INSERT INTO request_history (id, user_id, method, url, headers, body, response_body, "
    "response_headers, response_size, executed_at, response_status, duration_ms) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)";

sql::Args historyArgs(const models::RequestHistory& h) {
  return {h.ID, h.UserID, h.Method, h.URL, headersBlob(h.Headers), h.Body, h.ResponseBody,
          headersBlob(h.ResponseHeaders), h.ResponseSize, h.ExecutedAt.SQLiteText(),
          h.ResponseStatus, h.DurationMs};
}

}  // namespace

base::Status HistoryRepository::Create(const models::RequestHistory& h) const {
  auto r = db.Exec(kInsertHistory, historyArgs(h));
  if (!r) return base::fail(r.error());
  return {};
}

std::vector<base::Status> HistoryRepository::CreateAll(
    const std::vector<models::RequestHistory>& rows) const {
  auto one_by_one = [&] {
    std::vector<base::Status> out;
    for (const auto& h : rows) out.push_back(Create(h));
    return out;
  };
  if (rows.size() < 2) return one_by_one();
  base::Status committed;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto handle = db.GetDB();
    if (!handle) return one_by_one();
    auto tx = (*handle)->Begin();
    if (!tx) return one_by_one();
    // A savepoint per row keeps one bad row from undoing the others (PostgreSQL
    // refuses every later statement of a transaction after a failed one).
    // False when the transaction itself broke: a failure that ended it (a
    // full disk, say) leaves no savepoint to return to.
    std::vector<base::Status> out;
    auto insert = [&](const models::RequestHistory& h) {
      if (!(*tx)->Exec("SAVEPOINT history_row")) return false;
      auto r = (*tx)->Exec(kInsertHistory, historyArgs(h));
      if (!r && !(*tx)->Exec("ROLLBACK TO SAVEPOINT history_row")) return false;
      out.push_back(r ? base::Status() : base::Status(base::fail(r.error())));
      return static_cast<bool>((*tx)->Exec("RELEASE SAVEPOINT history_row"));
    };
    if (!std::all_of(rows.begin(), rows.end(), insert)) {
      (void)(*tx)->Rollback();
      return one_by_one();
    }
    committed = (*tx)->Commit();
    if (committed) return out;
    // A SQLite commit refused for a lock rolled everything back: one more
    // try, then report. On PostgreSQL a failed commit may still have landed
    // (a connection lost on the way), so it is reported as it is.
    if (db.IsPostgres()) break;
  }
  return std::vector<base::Status>(rows.size(), committed);
}

namespace {

constexpr const char* kHistoryColumns =
    "id, method, url, headers, body, response_body, response_headers, response_size, "
    "executed_at, response_status, duration_ms";

// The user's rows within the dates, newest first, at most 100: the clauses
// after the column list, their arguments in `args`.
std::string historyFilter(const database::Manager& db, const std::string& userID,
                          const std::string& startDate, const std::string& endDate,
                          sql::Args& args) {
  std::string q = " FROM request_history WHERE user_id = $1";
  args = {userID};
  if (!startDate.empty()) {
    args.push_back(startDate);
    q += " AND executed_at >= $" + std::to_string(args.size());
  }
  if (!endDate.empty()) {
    args.push_back(endDate);
    const std::string n = std::to_string(args.size());
    q += db.IsPostgres() ? " AND executed_at < ($" + n + "::date + INTERVAL '1 day')"
                         : " AND executed_at < date($" + n + ", '+1 day')";
  }
  q += " ORDER BY executed_at DESC LIMIT 100";
  return q;
}

// One row of kHistoryColumns; texts are taken over from the row.
base::Result<models::RequestHistory> scanHistory(const std::vector<sql::Column>& columns,
                                                 std::vector<sql::Value>& row) {
  RowScanner s(columns, row, RowScanner::Take{});
  models::RequestHistory h;
  h.ID = s.Text(0);
  h.Method = s.Text(1);
  h.URL = s.Text(2);
  h.Headers = decodeHeaders(s.TextOrEmpty(3));
  h.Body = s.Text(4);
  h.ResponseBody = s.TextOrEmpty(5);
  h.ResponseHeaders = decodeHeaders(s.TextOrEmpty(6));
  h.ResponseSize = s.IntOrZero(7);
  h.ExecutedAt = s.Time(8);
  h.ResponseStatus = s.Int(9);
  h.DurationMs = s.Int(10);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return h;
}

}  // namespace

base::Result<std::vector<models::RequestHistory>> HistoryRepository::GetAll(
    const std::string& userID, const std::string& startDate, const std::string& endDate) const {
  sql::Args args;
  const std::string filter = historyFilter(db, userID, startDate, endDate, args);
  auto rows = db.Query(std::string("SELECT ") + kHistoryColumns + filter, args);
  if (!rows) return base::fail(rows.error());
  std::vector<models::RequestHistory> out;
  out.reserve(rows->size());
  for (auto& r : rows->rows) {
    auto h = scanHistory(rows->columns, r);
    if (!h) return base::fail(h.error());
    out.push_back(std::move(*h));
  }
  return out;
}

base::Status HistoryRepository::Each(
    const std::string& userID, const std::string& startDate, const std::string& endDate,
    const std::function<bool(models::RequestHistory&)>& each) const {
  // The list's ids first, then each row by its own read: a row may hold a
  // large answer, and `each` may wait for a slow client between reads.
  sql::Args args;
  const std::string filter = historyFilter(db, userID, startDate, endDate, args);
  auto ids = db.Query("SELECT id" + filter, args);
  if (!ids) return base::fail(ids.error());
  const std::string one = std::string("SELECT ") + kHistoryColumns +
                          " FROM request_history WHERE id = $1 AND user_id = $2";
  for (auto& id : ids->rows) {
    std::optional<base::Result<models::RequestHistory>> read;
    auto st =
        db.QueryEach(one, {std::move(id.at(0)), userID},
                     [&](const std::vector<sql::Column>& columns, std::vector<sql::Value>& row) {
                       read = scanHistory(columns, row);
                       return false;
                     });
    if (!st) return base::fail(st.error());
    if (!read) continue;  // cleared since the list was read
    if (!*read) return base::fail(read->error());
    if (!each(**read)) return {};
  }
  return {};
}

base::Status HistoryRepository::Clear(const std::string& userID) const {
  auto r = db.Exec("DELETE FROM request_history WHERE user_id = $1", {userID});
  if (!r) return base::fail(r.error());
  return {};
}

}  // namespace velquin::repository
