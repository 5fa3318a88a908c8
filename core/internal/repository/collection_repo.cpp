/*
 * Stores users' collections, a tree linked through parent_id, and queues a sync record for
 * changes. Create, Update and Delete each write one row and then queue it. An import instead calls
 * Prepare for each record, which works in memory, and later hands the batch to InsertPrepared.
 * GetByID, Update and Delete go by id alone, so the question of who may touch a row is answered
 * separately, by Reachable.
 */
#include "internal/repository/collection_repo.hpp"

#include "base/uuid.hpp"
#include "internal/repository/helpers.hpp"
#include "internal/repository/sync_payload.hpp"

namespace velquin::repository {

namespace {

// scanCollection reads these by position, 0 to 9. The list also serves as the RETURNING clause of
// Create and Update, so a change here reaches reads and writes alike.
constexpr const char* kColumns =
    "id, user_id, name, description, parent_id, is_folder, sort_order, version, created_at, "
    "updated_at";

base::Result<models::Collection> scanCollection(const std::vector<sql::Column>& cols,
                                                const std::vector<sql::Value>& vals) {
  RowScanner s(cols, vals);
  models::Collection c;
  c.ID = s.Text(0);
  c.UserID = s.Text(1);
  c.Name = s.Text(2);
  c.Description = s.NullText(3);
  c.ParentID = s.NullText(4);
  c.IsFolder = s.Bool(5);
  c.SortOrder = s.Int(6);
  c.Version = s.Int(7);
  c.CreatedAt = s.Time(8);
  c.UpdatedAt = s.Time(9);
  // The getters above return plain values even when a column does not convert; the failure shows
  // only here, so this test must come before the record is used.
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return c;
}

base::Result<models::Collection> scanCollection(const sql::Row& row) {
  return scanCollection(row.columns, row.values);
}

base::Error notFound() { return base::Error("collection not found", base::ErrorKind::kNotFound); }

}  // namespace

std::unique_ptr<CollectionRepository> NewCollectionRepository(database::Manager& db) {
  return std::make_unique<CollectionRepository>(db);
}

// Rows with equal sort_order fall back to creation order. The list is flat and not ordered by
// depth, so a child can come before its parent.
base::Result<std::vector<models::Collection>> CollectionRepository::GetAll(
    const std::string& userID) const {
  auto rows =
      db.Query(std::string("SELECT ") + kColumns +
                   " FROM collections WHERE user_id = $1 ORDER BY sort_order ASC, created_at ASC",
               {userID});
  if (!rows) return base::fail_wrap("failed to query collections", rows.error());
  std::vector<models::Collection> out;
  out.reserve(rows->size());
  for (const auto& r : rows->rows) {
    auto c = scanCollection(rows->columns, r);
    if (!c) return base::fail_wrap("failed to scan collection", c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

base::Result<models::Collection> CollectionRepository::GetByID(const std::string& id) const {
  auto row =
      db.QueryRow(std::string("SELECT ") + kColumns + " FROM collections WHERE id = $1", {id});
  if (!row) {
    // A missing row gets its own kind of error, so callers can tell it from a database fault.
    if (row.error().is(base::ErrorKind::kNoRows)) return base::fail(notFound());
    return base::fail_wrap("failed to get collection", row.error());
  }
  auto c = scanCollection(*row);
  if (!c) return base::fail_wrap("failed to get collection", c.error());
  return c;
}

// Needs no cycle check, unlike Update: a freshly made id cannot already be an ancestor of the
// chosen parent.
base::Result<models::Collection> CollectionRepository::Create(
    const std::string& userID, const models::CollectionInput& in) const {
  const std::string id = base::NewUUID();
  sql::Value parent = nullptr;
  // An empty parent id means the top level, the same as none, and is stored as NULL.
  if (in.ParentID && !in.ParentID->empty()) parent = *in.ParentID;
  auto row = db.QueryRow(
      std::string("INSERT INTO collections (id, user_id, name, description, parent_id, is_folder, "
                  "sort_order) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING ") +
          kColumns,
      {id, userID, in.Name, optionalValue(in.Description), parent, in.IsFolder, in.SortOrder});
  if (!row) return base::fail_wrap("failed to create collection", row.error());
  auto c = scanCollection(*row);
  if (!c) return base::fail_wrap("failed to create collection", c.error());
  // The payload is built from the returned row, so it carries what the database filled in, such as
  // the version. The record is already stored and the queueing has no effect on the result,
  // whereas InsertPrepared fails when it cannot queue.
  queueSync(db, "collection", c->ID, "create", collectionSyncPayload(*c));
  return c;
}

// The collection built here only feeds the sync payload; the insert uses Args. Both must describe
// the same row, including an empty parent id becoming NULL.
PreparedRecord CollectionRepository::Prepare(const std::string& userID,
                                             const models::CollectionInput& in) {
  PreparedRecord out;
  out.ID = base::NewUUID();
  models::Collection c;
  c.ID = out.ID;
  c.UserID = userID;
  c.Name = in.Name;
  if (in.Description) c.Description = models::NullString::Of(*in.Description);
  if (in.ParentID && !in.ParentID->empty()) c.ParentID = models::NullString::Of(*in.ParentID);
  c.IsFolder = in.IsFolder;
  c.SortOrder = in.SortOrder;
  c.Version = 1;  // the column's default
  out.SyncPayload = dumpPayload(collectionSyncPayload(c));
  // Text that is not valid UTF-8 costs the record its sync row, not its insert: it is logged here,
  // and InsertPrepared still writes it.
  if (!out.SyncPayload) {
    logNotQueued("collection", out.ID, "create", base::Error("payload is not valid UTF-8"));
  }
  // Must follow $1 to $7 of the statement in InsertPrepared. The version is not among them, so the
  // payload's 1 is right only while the column's default is 1.
  out.Args = {
      out.ID,      userID,      in.Name, optionalValue(in.Description), nullStringValue(c.ParentID),
      in.IsFolder, in.SortOrder};
  return out;
}

// Stops at the first failure without undoing anything itself: if the third of five records fails,
// the first two have already run, and it takes the caller's rollback to remove them. An empty
// batch succeeds.
base::Status CollectionRepository::InsertPrepared(std::span<const PreparedRecord> records) const {
  for (const auto& r : records) {
    auto st = db.Exec(
        "INSERT INTO collections (id, user_id, name, description, parent_id, is_folder, "
        "sort_order) VALUES ($1, $2, $3, $4, $5, $6, $7)",
        r.Args);
    if (!st) return base::fail_wrap("failed to create collection", st.error());
    // The write's own transaction: without its queue row the record goes too.
    if (r.SyncPayload) {
      if (auto q = db.EnqueueSyncText("collection", r.ID, "create", *r.SyncPayload); !q) {
        return base::fail_wrap("failed to create collection", q.error());
      }
    }
  }
  return {};
}

// Replaces all five editable fields rather than merging: a description missing from the input
// clears the stored one. Each successful call raises the version by one.
base::Result<models::Collection> CollectionRepository::Update(
    const std::string& id, const models::CollectionInput& in) const {
  if (in.ParentID && !in.ParentID->empty()) {
    // Walk up from the new parent; meeting the collection itself means a cycle.
    // UNION (not UNION ALL) also ends the walk on a tree that already holds one.
    auto row = db.QueryRow(
        "WITH RECURSIVE chain(id, parent_id) AS ("
        "SELECT id, parent_id FROM collections WHERE id = $1 "
        "UNION SELECT c.id, c.parent_id FROM collections c JOIN chain ON c.id = chain.parent_id) "
        "SELECT COUNT(*) FROM chain WHERE id = $2",
        {*in.ParentID, id});
    if (!row) return base::fail_wrap("failed to update collection", row.error());
    // The walk starts at the new parent itself. With A above B above C, moving A under C visits C,
    // B, A and counts 1, so it is refused; moving C under A visits only A and counts 0. Making a
    // collection its own parent is caught at the first step.
    if ((*row)[0].AsInt64().value_or(0) > 0) {
      return base::fail(kCollectionCycleText, base::ErrorKind::kInvalidInput);
    }
  }
  // The team server's pulls select rows by updated_at, so there a change
  // moves it; the desktop's changes travel through the sync queue instead.
  auto row = db.QueryRow(
      std::string(
          "UPDATE collections SET name = $1, description = $2, parent_id = $3, is_folder = $4, "
          "sort_order = $5, version = version + 1") +
          (db.IsPostgres() ? ", updated_at = CURRENT_TIMESTAMP" : "") +
          " WHERE id = $6 RETURNING " + kColumns,
      {in.Name, optionalValue(in.Description), optionalValue(in.ParentID), in.IsFolder,
       in.SortOrder, id});
  if (!row) {
    // The UPDATE returns a row only when the id matched, so no row means no such collection.
    if (row.error().is(base::ErrorKind::kNoRows)) return base::fail(notFound());
    return base::fail_wrap("failed to update collection", row.error());
  }
  auto c = scanCollection(*row);
  if (!c) return base::fail_wrap("failed to update collection", c.error());
  // Uses the row as returned, so the queued version is the raised one: after a change from 3 to 4
  // it says 4.
  queueSync(db, "collection", c->ID, "update", collectionSyncPayload(*c));
  return c;
}

base::Status CollectionRepository::Delete(const std::string& id) const {
  auto r = db.Exec("DELETE FROM collections WHERE id = $1", {id});
  if (!r) return base::fail_wrap("failed to delete collection", r.error());
  // Returning here keeps an unknown id from queueing a deletion. The queue entry for a real one
  // carries the id but no payload, as the row is gone.
  if (r->rows_affected == 0) return base::fail(notFound());
  queueSync(db, "collection", id, "delete");
  return {};
}

// A key's organization narrows access and never widens it: the user must own the collection or be
// an active member of its organization, and the collection must also belong to the key's
// organization. A user's own collection without an organization is therefore out of reach through
// a key.
base::Result<bool> CollectionRepository::Reachable(
    const std::string& id, const std::string& userID,
    const std::optional<std::string>& keyOrganization) const {
  base::Result<sql::Rows> rows;
  if (!db.IsPostgres()) {
    // SQLite collections carry no organization, so no key reaches one.
    if (keyOrganization) return false;
    rows = db.Query("SELECT 1 FROM collections WHERE id = $1 AND user_id = $2", {id, userID});
  } else {
    // The cast gives $3 a type, which PostgreSQL cannot infer from an IS NULL test alone. Without
    // a key $3 is NULL and the first condition holds for any row.
    rows = db.Query(
        "SELECT 1 FROM collections c WHERE c.id = $1 AND ($3::text IS NULL OR "
        "c.organization_id = $3) AND (c.user_id = $2 OR (c.organization_id IS NOT NULL AND "
        "EXISTS (SELECT 1 FROM organization_members om WHERE om.organization_id = "
        "c.organization_id AND om.user_id = $2 AND om.status = 'active')))",
        {id, userID, keyOrganization});
  }
  if (!rows) return base::fail_wrap("failed to check collection access", rows.error());
  // False covers both a collection that does not exist and one the user may not reach.
  return !rows->empty();
}

}  // namespace velquin::repository
