/*
 * Stores, lists and deletes saved responses in `request_examples` and answers two ownership
 * questions through the shared anyRow. The checks and the writes are separate calls: Create,
 * GetByRequest and Delete take no user and test no ownership, so a caller that needs the check has
 * to make it first.
 */
#include "internal/repository/example_repo.hpp"

#include "internal/repository/helpers.hpp"

namespace velquin::repository {

namespace {

// The query must take the record's id as $1 and the user as $2. An unknown id and a record of
// another user both give false; only a failed query gives an error.
base::Result<bool> anyRow(database::Manager& db, const char* query, const std::string& id,
                          const std::string& userID) {
  auto rows = db.Query(query, {id, userID});
  if (!rows) return base::fail(rows.error());
  return !rows->empty();
}

}  // namespace

std::unique_ptr<ExampleRepository> NewExampleRepository(database::Manager& db) {
  return std::make_unique<ExampleRepository>(db);
}

base::Result<bool> ExampleRepository::RequestOwnedBy(const std::string& requestID,
                                                     const std::string& userID) const {
  return anyRow(db, "SELECT 1 FROM requests WHERE id = $1 AND user_id = $2", requestID, userID);
}

base::Result<bool> ExampleRepository::ExampleOwnedBy(const std::string& exampleID,
                                                     const std::string& userID) const {
  // Ownership comes from the parent request through the join. An example without a matching
  // request row finds nothing and counts as not owned.
  return anyRow(db,
                "SELECT 1 FROM request_examples e JOIN requests r ON r.id = e.request_id "
                "WHERE e.id = $1 AND r.user_id = $2",
                exampleID, userID);
}

// The argument list follows the column list by position, so the two have to change together.
base::Status ExampleRepository::Create(const models::Example& e) const {
  // Numbered placeholders bind by number on both databases, so one text serves both.
  auto r = db.Exec(
      "INSERT INTO request_examples (id, request_id, name, status_code, status_text, headers, "
      "body, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      {e.ID, e.RequestID, e.Name, e.StatusCode, e.StatusText, e.Headers, e.Body,
       e.CreatedAt.RFC3339()});
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<std::vector<models::Example>> ExampleRepository::GetByRequest(
    const std::string& requestID) const {
  auto rows = db.Query(
      "SELECT id, request_id, name, status_code, status_text, headers, body, created_at FROM "
      "request_examples "
      "WHERE request_id = $1 ORDER BY created_at DESC",
      {requestID});
  if (!rows) return base::fail(rows.error());
  std::vector<models::Example> out;
  out.reserve(rows->size());
  for (const auto& row : rows->rows) {
    // The scanner is made anew for each row, because it keeps its first failure and would
    // otherwise drop every row after a bad one.
    RowScanner s(rows->columns, row);
    models::Example e;
    e.ID = s.Text(0);
    e.RequestID = s.Text(1);
    e.Name = s.Text(2);
    e.StatusCode = s.Int(3);
    e.StatusText = s.Text(4);
    // NULL headers (rows written elsewhere) read as none rather than costing the row.
    e.Headers = s.TextOrEmpty(5);
    e.Body = s.Text(6);
    e.CreatedAt = s.Time(7);
    // Err() is false in a test when a column could not be read, so this skips the damaged row and
    // keeps the rest of the list.
    if (!s.Err()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<bool> ExampleRepository::Delete(const std::string& id) const {
  auto r = db.Exec("DELETE FROM request_examples WHERE id = $1", {id});
  if (!r) return base::fail(r.error());
  // Deleting an id that is not there is an ordinary false, not an error, so a repeated delete is
  // harmless.
  return r->rows_affected != 0;
}

}  // namespace velquin::repository
