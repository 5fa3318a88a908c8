/*
 * Reads and writes rows of `environments`, turning the variables text between its stored form and
 * plain JSON on the way. GetAll scans the user's rows and opens each text when a key is set.
 * Create and Update first get the text to store from storedVariables, then share write, which runs
 * the statement, reads back the returned row, puts the plain JSON into it and queues that record
 * for sync. Delete queues its own sync entry once a row has really gone.
 */
#include "internal/repository/environment_repo.hpp"

#include "base/uuid.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/repository/helpers.hpp"
#include "internal/repository/sync_payload.hpp"

namespace velquin::repository {

namespace {

// The order is a contract with scanEnvironment, which reads by position; a column added or moved
// here must change there as well. The SELECT and both RETURNING clauses use this list.
constexpr const char* kColumns = "id, user_id, name, variables, is_shared, created_at, updated_at";

// Leaves Variables exactly as stored, possibly sealed; GetAll and write each replace it afterwards
// in their own way.
base::Result<models::Environment> scanEnvironment(const std::vector<sql::Column>& cols,
                                                  const std::vector<sql::Value>& vals) {
  RowScanner s(cols, vals);
  models::Environment e;
  e.ID = s.Text(0);
  e.UserID = s.Text(1);
  e.Name = s.Text(2);
  e.Variables = s.Text(3);
  e.IsShared = s.Bool(4);
  e.CreatedAt = s.Time(5);
  e.UpdatedAt = s.Time(6);
  // The getters return empty values on a bad column, so this one check after all the reads catches
  // a NULL or wrong kind in any field.
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return e;
}

}  // namespace

std::unique_ptr<EnvironmentRepository> NewEnvironmentRepository(database::Manager& db,
                                                                std::string key) {
  return std::make_unique<EnvironmentRepository>(db, std::move(key));
}

base::Result<std::vector<models::Environment>> EnvironmentRepository::GetAll(
    const std::string& userID) const {
  auto rows = db.Query(
      std::string("SELECT ") + kColumns + " FROM environments WHERE user_id = $1 ORDER BY name ASC",
      {userID});
  if (!rows) return base::fail_wrap("failed to query environments", rows.error());
  std::vector<models::Environment> out;
  out.reserve(rows->size());
  for (const auto& r : rows->rows) {
    auto e = scanEnvironment(rows->columns, r);
    // One unreadable row fails the whole list, so a caller never gets a shortened list as if it
    // were complete.
    if (!e) return base::fail_wrap("failed to scan environment", e.error());
    // Decryption is tried only with a key and a non-empty text. A failed attempt leaves the stored
    // text in place and is not an error.
    if (!e->Variables.empty() && !encryptionKey.empty()) {
      if (auto plain = crypto::Decrypt(e->Variables, encryptionKey))
        e->Variables = std::move(*plain);
    }
    out.push_back(std::move(*e));
  }
  return out;
}

base::Result<std::string> EnvironmentRepository::storedVariables(
    const models::EnvironmentInput& in) const {
  // The default is filled in before sealing, so with a key even missing variables are stored as a
  // sealed "[]".
  std::string text = ensureJSON(in.Variables, "[]");
  if (encryptionKey.empty()) return text;
  auto sealed = crypto::Encrypt(text, encryptionKey);
  if (!sealed) return base::fail_wrap("failed to encrypt variables", sealed.error());
  return sealed;
}

base::Result<models::Environment> EnvironmentRepository::write(const std::string& op,
                                                               const std::string& query,
                                                               const base::sql::Args& args,
                                                               const std::string& plain) const {
  // The statement has to end in RETURNING with kColumns, since the record is built from the row it
  // gives back.
  auto row = db.QueryRow(query, args);
  if (!row) {
    // An UPDATE whose id matches nothing returns no row, which is the only sign of a missing
    // environment. For "create" the same error would be a real failure and is wrapped as such.
    if (op == "update" && row.error().is(base::ErrorKind::kNoRows)) {
      return base::fail("environment not found", base::ErrorKind::kNotFound);
    }
    return base::fail_wrap("failed to " + op + " environment", row.error());
  }
  auto e = scanEnvironment(row->columns, row->values);
  if (!e) return base::fail_wrap("failed to " + op + " environment", e.error());
  // With a key the returned row holds the sealed text. This must come before the payload is built,
  // or the sync entry and the caller would get the sealed form.
  e->Variables = plain;
  if (auto payload = environmentSyncPayload(*e)) {
    queueSync(db, "environment", e->ID, op, *payload);
  } else {
    // The row has been written by now, so a payload that cannot be built is logged and the call
    // still succeeds.
    logNotQueued("environment", e->ID, op, payload.error());
  }
  return e;
}

base::Result<models::Environment> EnvironmentRepository::Create(
    const std::string& userID, const models::EnvironmentInput& in) const {
  auto vars = storedVariables(in);
  if (!vars) return base::fail(vars.error());
  // The last argument repeats the default used by storedVariables; the two must agree, or the
  // returned record would differ from what is stored.
  return write("create",
               std::string("INSERT INTO environments (id, user_id, name, variables, is_shared) "
                           "VALUES ($1, $2, $3, $4, $5) RETURNING ") +
                   kColumns,
               {base::NewUUID(), userID, in.Name, *vars, in.IsShared},
               ensureJSON(in.Variables, "[]"));
}

base::Result<models::Environment> EnvironmentRepository::Update(
    const std::string& id, const models::EnvironmentInput& in) const {
  auto vars = storedVariables(in);
  if (!vars) return base::fail(vars.error());
  return write("update",
               std::string("UPDATE environments SET name = $1, variables = $2, is_shared = $3, "
                           "updated_at = CURRENT_TIMESTAMP WHERE id = $4 RETURNING ") +
                   kColumns,
               {in.Name, *vars, in.IsShared, id}, ensureJSON(in.Variables, "[]"));
}

base::Status EnvironmentRepository::Delete(const std::string& id) const {
  auto r = db.Exec("DELETE FROM environments WHERE id = $1", {id});
  if (!r) return base::fail_wrap("failed to delete environment", r.error());
  // Returning here also keeps a delete that removed nothing out of the sync queue.
  if (r->rows_affected == 0) return base::fail("environment not found", base::ErrorKind::kNotFound);
  queueSync(db, "environment", id, "delete");
  return {};
}

}  // namespace velquin::repository
