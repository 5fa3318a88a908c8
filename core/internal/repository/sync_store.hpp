// The team server's sync store: who a caller is on this server, which
// organizations they belong to, applying a pushed batch in one transaction
// and gathering the changes a pull returns. Owned by the repository package;
// the sync routes and the hub call it. Free functions over a connection the
// caller took from the Manager for the current request only; they keep no
// state, so they run on many request threads at once. A push holds its one
// pooled connection for the transaction, and a pull its one for the read,
// and neither asks for another while it is open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "internal/database/database.hpp"
#include "internal/models/sync.hpp"
#include "internal/repository/sync_push_queue.hpp"

namespace velquin::repository {

// The server's own user id for an authenticated id: the id itself when a
// `users` row has it, else the row whose `firebase_uid` it is, else (and on
// SQLite, which keeps no provider ids) the id unchanged. A failed read is
// the error: under the raw id a push would write rows that no pull of the
// user returns, and a pull would move the cursor past the user's changes.
base::Result<std::string> resolveUser(database::DB& db, const std::string& rawID);

// The organizations in which the user has an active membership. A failed read
// is the error, not "none": a pull would leave out every organization record.
base::Result<std::vector<std::string>> activeOrganizations(database::DB& db,
                                                           const std::string& userID);

// The active members of an organization; a failed read is the error.
base::Result<std::unordered_set<std::string>> activeMembers(database::DB& db,
                                                            const std::string& organizationID);

// How a push names a JSON value's kind in its messages ("a string", "an object", ...).
const char* jsonKindName(const nlohmann::ordered_json& v);

// Whether this database knows organizations (has `organization_members`),
// asked of PostgreSQL's catalogue and then of SQLite's; the error when
// neither answers.
base::Result<bool> hasOrganizationSupport(database::DB& db);

// An item a push did not apply: its position in the batch, what it was, and why.
struct SkippedItem {
  size_t index = 0;
  std::string itemType;
  std::string itemID;
  std::string reason;
};

// What a push did: items applied, items skipped (each named, in batch order),
// and the organizations its payloads name (in first-seen order; a record an
// access key files under its organization names that one), whether applied
// or not.
struct PushOutcome {
  int64_t processed = 0;
  std::vector<SkippedItem> skippedItems;
  std::vector<std::string> organizations;
};

// The longest a push stays open (see applyPush), and how far back a pull's
// cursor looks for open transactions (see pullCursor).
inline constexpr std::chrono::seconds kMaxPushDuration{300};
inline constexpr std::chrono::seconds kPullHorizon{600};

// A push kept from its rows is answered "Database busy" once it has spent
// kPushBusyBound waiting, however long it has worked: it waits at most
// kPushQueueWait for its turn, and each of its statements waits at most
// kPushLockWait for a lock another session holds; only the waits that got
// it nowhere (a turn or a lock not granted, the pauses between tries) count.
inline constexpr std::chrono::seconds kPushBusyBound{28};
inline constexpr std::chrono::seconds kPushQueueWait{10};
inline constexpr std::chrono::milliseconds kPushLockWait = database::kServerLockWait;

// The answer of a push that ran past its bound; nothing of it was stored.
inline constexpr std::string_view kPushTooLongText = "Push took too long; nothing was stored";

// Applies the items in one transaction, each under its own savepoint: an
// item that cannot be stored (bad payload, out of the user's reach, a value
// the database can never hold) is rolled back alone and named in
// `skippedItems` with a reason in plain words; the database's own report
// goes only to the log. Only the rows the caller may write count as the
// batch's (stored ones the user, or the access key's organization, reaches,
// and rows not stored yet), read first through the pool: with a `queue`,
// the push then waits for its turn there by those (kPushQueueWait at most,
// in the user's share of the places), and each try first locks those of
// them that are stored, in one order for every push; a row of another's is
// never held beyond its item's refusal. A passing conflict with another
// session (a deadlock, a serialization failure, a lock not granted within
// kPushLockWait) is not the item's fault: the whole transaction is rolled
// back and the batch runs again, up to five tries with a short random pause
// between them, within kPushBusyBound of waiting; past them, or past its
// turn's wait, the error is kind kBusy, text "Database busy", and nothing is
// stored. A failure of the database that is neither ends the push with
// "Failed to store the push; nothing was stored". `orgSupport` must have
// been learnt before (no second connection is asked for while the
// transaction is open). With `keyOrg` the
// caller is an access key and reaches that organization's records only; a
// record that names no organization is filed under it.
// A failure of the transaction itself is the error, whose text is the
// answer's ("Failed to start transaction", "Failed to create savepoint",
// "Failed to roll back savepoint", "Failed to commit transaction"). On
// PostgreSQL every statement runs under a statement time-out of what is
// left of `bound`: a batch not done within it is rolled back, kind kTimeout
// (kPushTooLongText).
base::Result<PushOutcome> applyPush(database::DB& db, const std::string& userID, bool orgSupport,
                                    const std::optional<std::string>& keyOrg,
                                    const std::vector<models::SyncItem>& items,
                                    PushQueue* queue = nullptr,
                                    std::chrono::milliseconds bound = kMaxPushDuration);

// The cursor a pull hands out: whole Unix seconds of the database's own
// clock, held back behind the oldest transaction still open in this
// database (a push stamps its rows with its transaction's start, and they
// become visible only at its commit, after pulls that began meanwhile). Every
// row that is not yet visible to a pull that starts after this call is
// stamped later than the cursor, so the next pull from it returns the row.
// Transactions open for longer than kPullHorizon are not waited for: a push
// never lasts that long (applyPush ends it at kMaxPushDuration). Where the
// database hides open transactions (activity tracking off, or sessions of
// other roles it does not show this one), the cursor is held back by
// kMaxPushDuration instead, and what is hidden is logged once per process
// for each cause; the team server calls it at start to say so at once.
base::Result<int64_t> pullCursor(database::DB& db);

// Every record the caller can see that changed after `since` (Unix seconds),
// as "upsert" items in the order a pull returns them: their own collections
// and requests (none when `owner` is absent) and, with organizations, those
// of the organizations too, with their projects, tasks, task comments and
// shared environments. Read a page at a time, each type in the order of its
// change time and id: every page is one statement on a connection taken for
// it alone, and nothing is held between pages (no connection, no snapshot),
// so a pull that waits for a slow client holds nothing another needs. A row
// that changes meanwhile is stamped later than a cursor taken (pullCursor)
// before the first page, so the next pull from that cursor brings it if
// this one did not; a row may come twice, its newer form last. One pull's
// pages are read one after another, from any thread.
class PulledChanges {
 public:
  static constexpr int kPage = 500;

  // A page ends once its rows' text passes `pageBytes` (and holds one row at
  // least), so that a page of large records holds only a few.
  PulledChanges(std::optional<std::string> owner, std::vector<std::string> orgs, int64_t since,
                size_t pageBytes);

  // The next page (up to kPage items, about pageBytes) handed to `each`; false once every
  // type has been read. A failed read is logged and is the error, whose text
  // is the answer's ("Failed to pull collections", ...): an answer without
  // those rows would move the caller's cursor past them for good.
  base::Result<bool> next(database::DB& db,
                          const std::function<void(const models::SyncItem&)>& each);

 private:
  std::optional<std::string> owner_;
  std::vector<std::string> orgs_;
  std::string orgArray_;
  int64_t since_;
  size_t pageBytes_;
  size_t type_ = 0;                       // in itemTypes()
  std::string afterStamp_ = "-infinity";  // the last row read of this type
  std::string afterKey_;
};

}  // namespace velquin::repository
