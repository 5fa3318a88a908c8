/*
 * Keeps mock-server records with one SQL statement a call on the manager it was given, and reads
 * what a mock call is answered from. Rows go through the scan helpers, which read their columns
 * first and ask the scanner for an error once, so a row counts whole or not at all. The lists drop
 * an unreadable row and go on, while a statement that fails is returned as an error; FindTarget
 * and EnvironmentVariables answer both cases with an empty optional.
 */
#include "internal/repository/mock_repo.hpp"

#include "internal/repository/helpers.hpp"

namespace velquin::repository {

namespace {

// scanMockServer reads these columns by position, 0 to 6, so the order here and there must change
// together.
constexpr const char* kColumns =
    "id, collection_id, name, environment_id, user_id, created_at, updated_at";

// NULL is how the table says that there is no environment; the reads turn it back into an empty
// text.
sql::Value nullIfEmpty(const std::string& s) { return s.empty() ? sql::Value() : sql::Value(s); }

// Expects the six columns in the order NewestExample selects them. The scanner remembers a failed
// read, so the one check at the end covers them all.
std::optional<models::Example> scanExample(const sql::Rows& rows,
                                           const std::vector<sql::Value>& row) {
  RowScanner s(rows.columns, row);
  models::Example ex;
  ex.ID = s.Text(0);
  ex.Name = s.Text(1);
  ex.StatusCode = s.Int(2);
  ex.StatusText = s.Text(3);
  ex.Headers = s.Text(4);
  ex.Body = s.Text(5);
  if (!s.Err()) return std::nullopt;
  return ex;
}

std::optional<models::MockServer> scanMockServer(const sql::Rows& rows,
                                                 const std::vector<sql::Value>& row) {
  RowScanner s(rows.columns, row);
  models::MockServer m{s.Text(0), s.Text(1), s.Text(2), s.TextOrEmpty(3), s.Text(4), "", ""};
  // Both times are parsed and written again as RFC 3339, whatever form the column held. A time
  // that scanTime refuses drops the row, as a bad text does.
  auto created = scanTime(s.Value(5), s.Type(5));
  auto updated = scanTime(s.Value(6), s.Type(6));
  if (!s.Err() || !created || !updated) return std::nullopt;
  m.CreatedAt = created->RFC3339();
  m.UpdatedAt = updated->RFC3339();
  return m;
}

}  // namespace

base::Status MockServerRepository::Create(const models::MockServer& m) const {
  auto r = db.Exec(
      "INSERT INTO mock_servers (id, collection_id, name, environment_id, user_id, created_at, "
      "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {m.ID, m.CollectionID, m.Name, nullIfEmpty(m.EnvironmentID), m.UserID, m.CreatedAt,
       m.UpdatedAt});
  if (!r) return base::fail(r.error());
  return {};
}

// The column name is joined into the statement because a placeholder can stand only for a value.
// It must stay a literal written in this class, as with the two callers below; the value itself is
// bound.
base::Result<std::vector<models::MockServer>> MockServerRepository::list(
    const char* column, const std::string& value) const {
  auto rows = db.Query(std::string("SELECT ") + kColumns + " FROM mock_servers WHERE " +
                           std::string(column) + " = $1 ORDER BY created_at DESC",
                       {value});
  if (!rows) return base::fail(rows.error());
  std::vector<models::MockServer> out;
  for (const auto& row : rows->rows) {
    if (auto m = scanMockServer(*rows, row)) out.push_back(std::move(*m));
  }
  return out;
}

base::Result<std::vector<models::MockServer>> MockServerRepository::ListByUser(
    const std::string& userID) const {
  return list("user_id", userID);
}

base::Result<std::vector<models::MockServer>> MockServerRepository::ListByCollection(
    const std::string& collectionID) const {
  return list("collection_id", collectionID);
}

base::Result<bool> MockServerRepository::Update(const std::string& id, const std::string& name,
                                                const std::string& environmentID,
                                                const std::string& updatedAt) const {
  auto r = db.Exec(
      "UPDATE mock_servers SET name = $1, environment_id = $2, updated_at = $3 WHERE id = $4",
      {name, nullIfEmpty(environmentID), updatedAt, id});
  if (!r) return base::fail(r.error());
  // Both databases count a row that matched even when its new values equal the old, so zero means
  // that no row has this id.
  return r->rows_affected != 0;
}

base::Result<bool> MockServerRepository::Delete(const std::string& id) const {
  auto r = db.Exec("DELETE FROM mock_servers WHERE id = $1", {id});
  if (!r) return base::fail(r.error());
  return r->rows_affected != 0;
}

std::optional<MockServerRepository::Target> MockServerRepository::FindTarget(
    const std::string& mockID) const {
  auto server =
      db.QueryRow("SELECT collection_id, environment_id FROM mock_servers WHERE id = $1", {mockID});
  if (!server) return std::nullopt;
  RowScanner s(server->columns, server->values);
  Target t{s.Text(0), s.TextOrEmpty(1)};
  if (!s.Err()) return std::nullopt;
  return t;
}

std::optional<std::string> MockServerRepository::EnvironmentVariables(
    const std::string& environmentID) const {
  auto env = db.QueryRow("SELECT variables FROM environments WHERE id = $1", {environmentID});
  if (!env || (*env)[0].is_null()) return std::nullopt;
  return (*env)[0].AsText();
}

base::Result<std::vector<models::MockCandidate>> MockServerRepository::CollectionRequests(
    const std::string& collectionID) const {
  auto requests =
      db.Query("SELECT id, method, url FROM requests WHERE collection_id = $1", {collectionID});
  if (!requests) return base::fail(requests.error());
  std::vector<models::MockCandidate> out;
  out.reserve(requests->size());
  for (const auto& row : requests->rows) {
    RowScanner s(requests->columns, row);
    models::MockCandidate r{s.Text(0), s.Text(1), s.Text(2)};
    // One unreadable request is passed over so that the others can still be matched.
    if (!s.Err()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::optional<models::Example>> MockServerRepository::NewestExample(
    const std::string& requestID) const {
  // Only the newest readable example is read, so the common case reads one
  // row rather than every saved body; the whole list is read only when that
  // row is unreadable in a way the filter cannot see.
  constexpr const char* kExamples =
      "SELECT id, name, status_code, status_text, headers, body FROM request_examples "
      "WHERE request_id = $1";
  // Passes over rows with a NULL, then takes the newest. With examples from 12:00 (body NULL),
  // 11:00 and 10:00, it yields the 11:00 one.
  constexpr const char* kReadable =
      " AND id IS NOT NULL AND name IS NOT NULL AND status_code IS NOT NULL AND status_text IS "
      "NOT NULL AND headers IS NOT NULL AND body IS NOT NULL ORDER BY created_at DESC LIMIT 1";
  auto newest = db.Query(std::string(kExamples) + kReadable, {requestID});
  if (!newest) return base::fail(newest.error());
  // No row passed the filter, so each example there may be has a NULL that scanning would refuse
  // too; reading the whole list could not help.
  if (newest->empty()) return std::optional<models::Example>();
  if (auto example = scanExample(*newest, newest->rows.front())) return example;
  // Reached when the filtered row has no NULL but still does not scan. If that is the 11:00 row,
  // the walk fails on 12:00 and again on 11:00, and answers with 10:00.
  auto all = db.Query(std::string(kExamples) + " ORDER BY created_at DESC", {requestID});
  if (!all) return base::fail(all.error());
  for (const auto& row : all->rows) {
    if (auto example = scanExample(*all, row)) return example;
  }
  return std::optional<models::Example>();
}

}  // namespace velquin::repository
