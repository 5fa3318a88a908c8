/*
 * Runs the collection, environment, history and workspace stores against real databases and checks
 * the records, the error texts and the rows queued for sync. The parameterized suites share one
 * fixture and its manager, and run once per engine; sqlite() picks the expectations that differ,
 * above all the sync queue, which stays empty on PostgreSQL. Many tests read the queue last, so
 * that its length also shows that refused calls queued nothing. The two plain tests of the history
 * writer build a manager over their own temporary file, since they lock it or switch away from it.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/repository/environment_repo.hpp"
#include "internal/repository/history_repo.hpp"
#include "internal/repository/history_writer.hpp"
#include "internal/repository/store_fixture.hpp"
#include "internal/repository/workspace_repo.hpp"
#include "tests/harness/sqlite_reader.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::repository {
namespace {

using base::ordered_json;
using testing::StoreTest;

// No parent and an empty parent are different inputs: Create takes both as top-level, while Update
// refuses the empty text.
models::CollectionInput named(std::string name, std::optional<std::string> parent = std::nullopt,
                              int64_t sort = 0) {
  models::CollectionInput in;
  in.Name = std::move(name);
  in.ParentID = std::move(parent);
  in.SortOrder = sort;
  return in;
}

using CollectionStore = StoreTest;

// The failing create comes before the queue is read, so the row count at the end covers it too.
TEST_P(CollectionStore, CreateListReadAndSyncRows) {
  CollectionRepository repo(mgr_);
  auto top = repo.Create("u1", named("Top", "", 2));
  ASSERT_TRUE(top) << top.error().text();
  EXPECT_TRUE(base::IsUUID(top->ID));
  EXPECT_FALSE(top->ParentID.Valid);
  EXPECT_FALSE(top->Description.Valid);
  EXPECT_EQ(top->Version, 1);
  EXPECT_FALSE(top->CreatedAt.IsZero());
  // One time is used for both stamps, so a new record reads as never updated.
  EXPECT_EQ(top->CreatedAt, top->UpdatedAt);

  auto in = named("Child", top->ID, 1);
  // An empty description is a value of its own: it must come back as an empty text, where Top,
  // given none, has NULL.
  in.Description = "";
  in.IsFolder = true;
  auto child = repo.Create("u1", in);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(child->ParentID, models::NullString::Of(top->ID));
  EXPECT_EQ(child->Description, models::NullString::Of(""));
  ASSERT_TRUE(repo.Create("u2", named("Other")));

  auto all = repo.GetAll("u1");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Top was created first but has sort order 2 against the child's 1, so this order can only come
  // from the sort column.
  EXPECT_EQ((*all)[0].Name, "Child");
  EXPECT_EQ((*all)[1].Name, "Top");
  EXPECT_TRUE(repo.GetAll("nobody")->empty());

  auto got = repo.GetByID(child->ID);
  ASSERT_TRUE(got);
  // Comparing the JSON checks every field it shows at once: what Create returned must be what a
  // later read finds.
  EXPECT_EQ(models::ToJSON(*got), models::ToJSON(*child));
  auto missing = repo.GetByID("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "collection not found");

  // The parent must exist: the schema's key refuses the row, and the store puts its own prefix
  // before the database's text.
  auto orphan = repo.Create("u1", named("Orphan", "no-such-parent"));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().text().starts_with("failed to create collection: "))
      << orphan.error().text();

  auto rows = syncRows();
  if (!sqlite()) {
    EXPECT_TRUE(rows.empty());
    return;
  }
  // Top, Child and Other; the refused orphan has no row, so the record and its queue row are
  // stored together or not at all.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].item_type, "collection");
  EXPECT_EQ(rows[0].item_id, top->ID);
  EXPECT_EQ(rows[0].operation, "create");
  // The dump is compared as text, which fixes the key order and the explicit nulls as well. The id
  // is not in the payload, since the row carries it as item_id.
  EXPECT_EQ(
      rows[0].payload.dump(),
      R"({"description":null,"is_folder":false,"name":"Top","parent_id":null,"sort_order":2,"version":1})");
  EXPECT_EQ(rows[1].payload.dump(),
            R"({"description":"","is_folder":true,"name":"Child","parent_id":")" + top->ID +
                R"(","sort_order":1,"version":1})");
}

// Builds the chain A, B, C, each the parent of the next, and then tries updates that must pass and
// updates that must be refused.
TEST_P(CollectionStore, UpdateVersionsParentsAndCycles) {
  CollectionRepository repo(mgr_);
  auto a = repo.Create("u", named("A"));
  auto b = repo.Create("u", named("B", a->ID));
  auto c = repo.Create("u", named("C", b->ID));
  ASSERT_TRUE(a && b && c);
  // An old time stamp: the desktop's updates leave it alone (its changes
  // travel through the queue), the team server's, which its pulls select
  // rows by, move it on.
  exec("UPDATE collections SET updated_at = '2020-05-06 07:08:09' WHERE id = $1", {a->ID});

  auto in = named("A2");
  in.Description = "d";
  auto u1 = repo.Update(a->ID, in);
  ASSERT_TRUE(u1) << u1.error().text();
  // The same input again still counts as a change: the version goes from 1 to 2 with the first
  // update and to 3 with this one.
  auto u2 = repo.Update(a->ID, in);
  ASSERT_TRUE(u2);
  EXPECT_EQ(u2->Version, 3);
  if (sqlite()) {
    EXPECT_EQ(u2->UpdatedAt.RFC3339(), "2020-05-06T07:08:09Z");
  } else {
    // The database's own clock is the measure here, so a difference from the test machine's clock
    // cannot fail the test; the hour only has to exclude the stamp of 2020.
    EXPECT_EQ(count("SELECT count(*) FROM collections WHERE id = $1 AND updated_at "
                    "BETWEEN now() - interval '1 hour' AND now()",
                    {a->ID}),
              1);
  }
  EXPECT_EQ(u2->Description, models::NullString::Of("d"));

  // Update hands the empty text on as a parent id, and no collection has that id, so the key
  // refuses it. Create with the same text makes a top-level collection.
  auto empty_parent = repo.Update(c->ID, named("C", ""));
  ASSERT_FALSE(empty_parent);
  EXPECT_TRUE(empty_parent.error().text().starts_with("failed to update collection: "))
      << empty_parent.error().text();

  // A under itself, A under its grandchild C, and B under its child C: the check has to follow the
  // parents all the way up, not only compare with the direct one.
  struct Case {
    std::string id, parent;
  } cycles[] = {{a->ID, a->ID}, {a->ID, c->ID}, {b->ID, c->ID}};
  for (const auto& k : cycles) {
    auto r = repo.Update(k.id, named("X", k.parent));
    ASSERT_FALSE(r);
    // The kind is checked besides the text, so that callers can tell a refused move from a failing
    // database.
    EXPECT_TRUE(r.error().is(base::ErrorKind::kInvalidInput));
    EXPECT_EQ(r.error().text(), kCollectionCycleText);
  }
  // Moving within the tree the other way is fine, and no parent makes it top-level.
  auto moved = repo.Update(c->ID, named("C", a->ID));
  ASSERT_TRUE(moved) << moved.error().text();
  auto top = repo.Update(b->ID, named("B"));
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->ParentID.Valid);

  auto missing = repo.Update("nope", named("X"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "collection not found");

  if (sqlite()) {
    auto rows = syncRows();
    // The updates that passed are the two of A, the move of C and the move of B. The empty parent,
    // the three cycles and the unknown id left no row.
    ASSERT_EQ(rows.size(), 7u);  // three creates, four updates
    EXPECT_EQ(rows[3].operation, "update");
    EXPECT_EQ(rows[3].payload["version"], 2);
    EXPECT_EQ(rows[4].payload["version"], 3);
  }
}

// Deletes only the top of the tree: B and the request beneath it must go through the schema's
// cascade.
TEST_P(CollectionStore, DeleteCascadesToChildrenAndRequests) {
  CollectionRepository repo(mgr_);
  auto a = repo.Create("u", named("A"));
  auto b = repo.Create("u", named("B", a->ID));
  ASSERT_TRUE(a && b);
  exec(
      "INSERT INTO requests (id, collection_id, user_id, name, method, url) VALUES ('r', $1, 'u', "
      "'R', 'GET', '/')",
      {b->ID});
  ASSERT_TRUE(repo.Delete(a->ID));
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests"), 0);
  auto again = repo.Delete(a->ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "collection not found");
  if (sqlite()) {
    auto rows = syncRows();
    // Two creates and one delete. The request was inserted by plain SQL and so has no row, B's
    // removal queues none of its own, and the second, failing delete adds nothing.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].operation, "delete");
    EXPECT_EQ(rows[2].item_id, a->ID);
    EXPECT_EQ(rows[2].payload.dump(), "{}");
  }
}

// A collection that cannot be read fails the whole list instead of being left out, so a caller
// never takes a partial list for the full one. Index 5, counted from zero, is the is_folder
// column.
TEST_P(CollectionStore, NullInAPlainFieldFailsTheList) {
  CollectionRepository repo(mgr_);
  ASSERT_TRUE(repo.Create("u", named("A")));
  exec("UPDATE collections SET is_folder = NULL");
  auto all = repo.GetAll("u");
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().text().starts_with(
      "failed to scan collection: sql: Scan error on column index 5"))
      << all.error().text();
}

using EnvironmentStore = StoreTest;

// An empty key turns sealing off, so the variables can be looked for in the table as plain text.
TEST_P(EnvironmentStore, PlainJSONLifecycle) {
  EnvironmentRepository repo(mgr_, "");
  auto e = repo.Create("u", {"Dev", "", false});
  ASSERT_TRUE(e) << e.error().text();
  // Empty variables are stored as an empty JSON array, which keeps the column valid JSON for the
  // models and the sync payload.
  EXPECT_EQ(e->Variables, "[]");
  EXPECT_EQ(models::ToJSON(*e)["variables"], ordered_json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE variables = '[]'"), 1);
  ASSERT_TRUE(repo.Create("u", {"Alpha", R"([{"key":"k","value":"v","enabled":true}])", true}));

  auto all = repo.GetAll("u");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Alpha was created second and comes first: the list is ordered by name.
  EXPECT_EQ((*all)[0].Name, "Alpha");
  EXPECT_TRUE((*all)[0].IsShared);
  EXPECT_TRUE(repo.GetAll("nobody")->empty());

  // Sets the stamp far back, so that the move made by the update shows however fast the test runs.
  exec("UPDATE environments SET updated_at = '2020-01-01 00:00:00' WHERE id = $1", {e->ID});
  auto up = repo.Update(e->ID, {"Dev2", R"({"a":1})", true});
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->Name, "Dev2");
  EXPECT_EQ(up->Variables, R"({"a":1})");
  EXPECT_GT(up->UpdatedAt, *base::Time::FromCivil({2020, 1, 1}));

  auto missing = repo.Update("nope", {"X", "", false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "environment not found");
  ASSERT_TRUE(repo.Delete(e->ID));
  auto gone = repo.Delete(e->ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "environment not found");

  // Only Alpha is left by now; its NULL must fail the list, as a NULL in a collection does.
  exec("UPDATE environments SET variables = NULL");
  auto broken = repo.GetAll("u");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("failed to scan environment: "))
      << broken.error().text();

  if (sqlite()) {
    auto rows = syncRows();
    // Two creates, one update and one delete; the update of an unknown id and the second delete
    // queued nothing.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].item_type, "environment");
    EXPECT_EQ(rows[0].payload, models::ToJSON(*e));  // the whole record, variables included
    EXPECT_EQ(rows[2].operation, "update");
    EXPECT_EQ(rows[2].payload["variables"], ordered_json::parse(R"({"a":1})"));
    EXPECT_EQ(rows[3].operation, "delete");
    EXPECT_EQ(rows[3].payload.dump(), "{}");
  }
}

TEST_P(EnvironmentStore, SealedWithAKey) {
  const std::string kVars = R"([{"key":"token","value":"s3cret","enabled":true}])";
  // Written by plain SQL to stand for a row stored before a key was set; it also stays out of the
  // queue.
  exec(
      "INSERT INTO environments (id, user_id, name, variables) VALUES ('plain', 'u', 'Old', '[]')");
  const std::string kKey = "a key text that is longer than thirty-two bytes";
  EnvironmentRepository repo(mgr_, kKey);
  auto e = repo.Create("u", {"New", kVars, false});
  ASSERT_TRUE(e) << e.error().text();
  // The answer and the sync payload stay JSON; only the row is sealed.
  EXPECT_EQ(e->Variables, kVars);
  auto stored = mgr_.QueryRow("SELECT variables FROM environments WHERE id = $1", {e->ID});
  ASSERT_TRUE(stored);
  const std::string sealed = (*stored)[0].text();
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
  // Only the first 32 bytes of the key text are used, so decrypting with that prefix must give the
  // variables back.
  EXPECT_EQ(crypto::Decrypt(sealed, kKey.substr(0, 32)).value_or(""), kVars);

  auto all = repo.GetAll("u");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Variables, kVars);
  EXPECT_EQ((*all)[1].Variables, "[]");  // stored in plain: read as it is

  EnvironmentRepository keyless(mgr_, "");
  // Without a key the store hands out the sealed text as it lies in the row rather than failing.
  EXPECT_EQ((*keyless.GetAll("u"))[0].Variables, sealed);
  if (sqlite()) {
    auto rows = syncRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].payload["variables"], ordered_json::parse(kVars));
  }
}

using HistoryStore = StoreTest;

// Sets just the fields a row needs. Headers and bodies stay absent, which lets tests check how
// absent values are stored and read.
models::RequestHistory entry(std::string id, const std::string& user, base::Time at) {
  models::RequestHistory h;
  h.ID = std::move(id);
  h.UserID = user;
  h.Method = "GET";
  h.URL = "http://x/";
  h.ExecutedAt = at;
  h.ResponseStatus = 200;
  return h;
}

TEST_P(HistoryStore, NewestHundredDateBoundsAndHeaders) {
  HistoryRepository repo(mgr_);
  const base::Time start = *base::Time::FromCivil({2024, 3, 1, 10, 0, 0});
  for (int i = 0; i < 105; ++i) {
    // Four days, about a day apart for the first entries, then an hour apart.
    const int64_t step = i < 3 ? 86400 : 3600;
    // h0, h1 and h2 fall on 1, 2 and 3 March at 10:00. From h3 on, the entries are a minute apart
    // from 4 March 10:00, so h104, 101 minutes later, is at 11:41.
    const int64_t at = i < 3 ? i * step : 3 * 86400 + (i - 3) * 60;
    ASSERT_TRUE(repo.Create(entry("h" + std::to_string(i), "u", start.AddSeconds(at))));
  }
  ASSERT_TRUE(repo.Create(entry("other", "v", start)));

  auto all = repo.GetAll("u", "", "");
  ASSERT_TRUE(all) << all.error().text();
  // The list stops at a hundred, newest first: of h0 to h104 the five oldest, h0 to h4, are cut
  // off.
  ASSERT_EQ(all->size(), 100u);
  EXPECT_EQ(all->front().ID, "h104");
  EXPECT_EQ(all->back().ID, "h5");
  // The list leaves the user id empty, though each row was stored with one.
  EXPECT_TRUE(all->front().UserID.empty());

  // Both bounds name the same day and include it, so h1 at 10:00 is found; an end bound read as
  // midnight would miss it.
  auto day = repo.GetAll("u", "2024-03-02", "2024-03-02");
  ASSERT_TRUE(day) << day.error().text();
  ASSERT_EQ(day->size(), 1u);
  EXPECT_EQ((*day)[0].ID, "h1");
  EXPECT_EQ((*day)[0].ExecutedAt.RFC3339(), "2024-03-02T10:00:00Z");
  auto from = repo.GetAll("u", "2024-03-03", "");
  ASSERT_TRUE(from);
  // h2 to h104 are 103 entries, so the limit still applies under a date bound.
  EXPECT_EQ(from->size(), 100u);
  auto until = repo.GetAll("u", "", "2024-03-02");
  ASSERT_TRUE(until);
  // Only h0 and h1 are dated 2 March or earlier.
  EXPECT_EQ(until->size(), 2u);

  auto h = entry("hdr", "w", start);
  h.Headers = models::HeaderMap{{"X-B", "2"}, {"A", "<1>"}};
  // A map that is present but empty must not come back as an absent one.
  h.ResponseHeaders = models::HeaderMap{};
  h.Body = "{}";
  h.ResponseBody = "ok";
  // Too large for 32 bits, so a narrower type anywhere on the way would show.
  h.ResponseSize = 5'000'000'000;
  h.DurationMs = 7;
  auto st = repo.Create(h);
  ASSERT_TRUE(st) << st.error().text();
  auto got = repo.GetAll("w", "", "");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Headers, h.Headers);
  EXPECT_EQ((*got)[0].ResponseHeaders, models::HeaderMap{});
  EXPECT_EQ((*got)[0].ResponseSize, 5'000'000'000);
  EXPECT_EQ((*got)[0].ExecutedAt, start);

  // A text that does not decode leaves the map absent; NULL body and size read as empty and 0.
  exec(
      "UPDATE request_history SET headers = 'not json', response_headers = '[1]', response_body = "
      "NULL, "
      "response_size = NULL WHERE id = 'hdr'");
  got = repo.GetAll("w", "", "");
  ASSERT_TRUE(got);
  // The two texts fail in different ways: one is not JSON at all, the other is valid JSON but an
  // array where an object is needed.
  EXPECT_FALSE((*got)[0].Headers);
  EXPECT_FALSE((*got)[0].ResponseHeaders);
  EXPECT_EQ((*got)[0].ResponseBody, "");
  EXPECT_EQ((*got)[0].ResponseSize, 0);

  ASSERT_TRUE(repo.Clear("u"));
  EXPECT_TRUE(repo.GetAll("u", "", "")->empty());
  // Clearing one user's history must leave the other user's single entry in place.
  EXPECT_EQ(repo.GetAll("v", "", "")->size(), 1u);
  // History is not queued for sync on either engine, whether it is created or cleared.
  EXPECT_TRUE(syncRows().empty());
}

using WorkspaceStore = StoreTest;

TEST_P(WorkspaceStore, UpsertKeepsTheFirstOwner) {
  WorkspaceRepository repo(mgr_);
  // The second field is an owner that must not be used: the store takes the owner from the
  // argument of Upsert.
  models::Workspace ws{"w1", "ignored", "Mine", "personal", "{}", false, {}, {}};
  ASSERT_TRUE(repo.Upsert("u1", ws));
  ws.Name = "Team";
  ws.Type = "team";
  ws.Config = R"({"url":"x"})";
  ws.IsActive = true;
  // The same id from another user changes the name, type, config and active flag, but the row
  // stays with u1, and u2 does not see it.
  ASSERT_TRUE(repo.Upsert("u2", ws));

  auto mine = repo.GetAll("u1");
  ASSERT_TRUE(mine) << mine.error().text();
  ASSERT_EQ(mine->size(), 1u);
  const auto& w = (*mine)[0];
  EXPECT_EQ(w.UserID, "u1");
  EXPECT_EQ(w.Name, "Team");
  EXPECT_EQ(w.Type, "team");
  EXPECT_EQ(w.Config, R"({"url":"x"})");
  EXPECT_TRUE(w.IsActive);
  EXPECT_FALSE(w.CreatedAt.IsZero());
  EXPECT_FALSE(w.UpdatedAt.IsZero());
  EXPECT_TRUE(repo.GetAll("u2")->empty());

  ASSERT_TRUE(repo.Delete("w1"));
  auto gone = repo.Delete("w1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "workspace not found");
  EXPECT_TRUE(syncRows().empty());
}

// Rows queued from several threads are all stored, a bad one is reported
// on standard output without losing its batch, and Flush makes them visible.
TEST_P(HistoryStore, WriterStoresQueuedRowsAndReportsFailures) {
  const base::Time at = *base::Time::FromCivil({2024, 3, 1, 10, 0, 0});
  ::testing::internal::CaptureStdout();
  {
    // Standard output is captured before the writer exists and read only after it is gone, so its
    // last report is caught too.
    HistoryWriter writer(mgr_);
    writer.Add(entry("dup", "u", at));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 150; ++i) {
          writer.Add(entry("t" + std::to_string(t) + "-" + std::to_string(i), "u", at));
        }
      });
    }
    writer.Add(entry("dup", "u", at));  // the same id again: refused by the key
    // The joins come before Flush, because only rows added by then are sure to be covered by it.
    for (auto& th : threads) th.join();
    writer.Flush();
    // Four threads of 150 rows make 600, and the first dup makes 601; the second dup is refused by
    // the key.
    EXPECT_EQ(count("SELECT COUNT(*) FROM request_history WHERE user_id = $1", {"u"}), 601);
    writer.Add(entry("last", "u", at));
  }  // the destructor stores what is left
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_history WHERE id = $1", {"last"}), 1);
  size_t lines = 0;
  for (size_t p = out.find("Failed to save history: "); p != std::string::npos;
       p = out.find("Failed to save history: ", p + 1)) {
    ++lines;
  }
  // Exactly one report, for the second dup: more would mean that it took other rows of its batch
  // down with it.
  EXPECT_EQ(lines, 1u) << out;
}

// While another program reads the file, commits are refused: every row is
// then either stored or reported, never both or neither, and the connection
// is fit for use afterwards.
TEST(HistoryWriterLocked, EveryRowIsStoredOrReported) {
  test::TempDir tmp;
  const std::string path = tmp.file("h.db");
  database::Config cfg{std::string(database::kSQLite), path, "", true};
  database::Manager mgr;
  auto db = database::InitDatabase(cfg);
  ASSERT_TRUE(db) << db.error().text();
  mgr.SetDB(*db, cfg);
  // Shortens the wait for the lock to 50 ms, so that each refused commit gives up quickly.
  ASSERT_TRUE(mgr.Exec("PRAGMA busy_timeout = 50"));
  test::SQLiteReader reader(path);  // reads until every row was tried
  const base::Time at = *base::Time::FromCivil({2024, 3, 1, 10, 0, 0});
  constexpr int kRows = 40;
  ::testing::internal::CaptureStdout();
  {
    HistoryWriter writer(mgr);
    for (int i = 0; i < kRows; ++i) writer.Add(entry("r" + std::to_string(i), "u", at));
    // Returns once the queued rows have been tried, here with the reader still holding the file;
    // releasing it earlier would let the commits through.
    writer.Flush();
    reader.Release();
    // Added with the lock gone, and stored only if the refused commits left no transaction open on
    // the connection.
    writer.Add(entry("after", "u", at));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  int reported = 0;
  for (size_t p = out.find("Failed to save history: "); p != std::string::npos;
       p = out.find("Failed to save history: ", p + 1)) {
    ++reported;
  }
  auto stored = mgr.QueryRow("SELECT COUNT(*) FROM request_history WHERE id <> 'after'");
  ASSERT_TRUE(stored) << stored.error().text();
  // The two counts must add up to 40: a row both stored and reported would make 41, and a row lost
  // without a report 39.
  EXPECT_EQ((*stored)[0].AsInt64().value_or(-1) + reported, kRows) << out;
  // Without a single refusal the sum above would hold trivially and the test would prove nothing.
  EXPECT_GT(reported, 0) << "the reader should have held the commits off";
  auto after = mgr.QueryRow("SELECT COUNT(*) FROM request_history WHERE id = 'after'");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0].AsInt64().value_or(-1), 1);
}

// A switch of database waits for rows still queued for the current one.
TEST(HistoryWriterSwitch, QueuedRowsLandInTheFileTheyWereMeantFor) {
  test::TempDir tmp;
  database::Config first{std::string(database::kSQLite), tmp.file("a.db"), "", true};
  database::Config second{std::string(database::kSQLite), tmp.file("b.db"), "", true};
  database::Manager mgr;
  auto db = database::InitDatabase(first);
  ASSERT_TRUE(db) << db.error().text();
  mgr.SetDB(*db, first);
  // Hold the connection so the rows are certainly still queued at the switch,
  // until the switch starts its flushes: this one runs before the writer's.
  // The transaction begins and ends on the holder's thread: the connection's
  // mutex must be unlocked by the thread that locked it.
  test::Gate switching;
  // The gate's address is the key under which the flusher is removed again at the end.
  mgr.AddFlusher(&switching, [&] { switching.Open(); });
  HistoryWriter writer(mgr);
  // Tells this thread that the holder has the connection; rows added before that could be stored
  // too soon.
  std::promise<bool> begun;
  std::thread holder([&] {
    auto tx = (*db)->Begin();
    begun.set_value(tx.has_value());
    if (!tx) return;
    (void)switching.Wait();
    (void)(*tx)->Commit();
  });
  if (!begun.get_future().get()) {
    // The thread must be joined before the test returns, since destroying a joinable std::thread
    // ends the process.
    holder.join();
    FAIL() << "could not begin the holding transaction";
  }
  const base::Time at = *base::Time::FromCivil({2024, 3, 1, 10, 0, 0});
  for (int i = 0; i < 5; ++i) writer.Add(entry("r" + std::to_string(i), "u", at));
  // The expected course: the switch runs the flushers, the first opens the gate, the holder
  // commits and frees the connection, the writer's flush stores the five rows in a.db, and only
  // then does b.db take over.
  const auto swapped = mgr.SwapConnection(second);
  // Read before the gate is opened by hand on the next line, which would hide a switch that ran no
  // flush.
  const bool flushed = switching.IsOpen();
  switching.Open();  // a switch that ran no flush lets the rows go now, into the new file
  holder.join();
  // The flusher refers to the local gate, which is destroyed before the manager, so it must not
  // stay registered.
  mgr.RemoveFlusher(&switching);
  // Checked only after the join, because a failing assertion leaves the function at once.
  ASSERT_TRUE(swapped) << swapped.error().text();
  EXPECT_TRUE(flushed) << "the switch ran no flush";
  auto inNew = mgr.QueryRow("SELECT COUNT(*) FROM request_history");
  ASSERT_TRUE(inNew);
  EXPECT_EQ((*inNew)[0].AsInt64().value_or(-1), 0);
  // The manager now points at b.db, so the first file is opened anew to count what reached it.
  auto old = database::InitDatabase(first);
  ASSERT_TRUE(old);
  auto inOld = (*old)->QueryRow("SELECT COUNT(*) FROM request_history");
  ASSERT_TRUE(inOld);
  EXPECT_EQ((*inOld)[0].AsInt64().value_or(-1), 5);
}

// Every suite needs a line like this, or its tests do not run. The engine's name is the test
// parameter and part of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, CollectionStore, ::testing::Values("sqlite", "postgres"),
                         testing::engineName);
INSTANTIATE_TEST_SUITE_P(Engines, EnvironmentStore, ::testing::Values("sqlite", "postgres"),
                         testing::engineName);
INSTANTIATE_TEST_SUITE_P(Engines, HistoryStore, ::testing::Values("sqlite", "postgres"),
                         testing::engineName);
INSTANTIATE_TEST_SUITE_P(Engines, WorkspaceStore, ::testing::Values("sqlite", "postgres"),
                         testing::engineName);

// SQLite keeps whatever a writer put into a time column; each form reads by the column rule.
class SQLiteTimes : public StoreTest {};

// The whole number of ten digits is read as seconds and the one of thirteen digits as
// milliseconds, hence the .123. A text keeps its offset, and one that is no time gives the zero
// time instead of an error.
TEST_P(SQLiteTimes, StoredFormsReadByTheColumnRule) {
  CollectionRepository repo(mgr_);
  struct Case {
    base::sql::Value stored;
    const char* want;
  } cases[] = {
      {1700000000, "2023-11-14T22:13:20Z"},
      {1700000000123LL, "2023-11-14T22:13:20.123Z"},
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.5+01:00", "2024-01-02T03:04:05.5+01:00"},
      {"not a time", "0001-01-01T00:00:00Z"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "c" + std::to_string(n++);
    exec("INSERT INTO collections (id, user_id, name, created_at) VALUES ($1, 'u', 'n', $2)",
         {id, c.stored});
    auto got = repo.GetByID(id);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->CreatedAt.RFC3339(), c.want) << c.stored.AsText();
  }
  // Neither NULL nor a fraction is a time, yet for a workspace both read as the zero time and the
  // list succeeds.
  exec(
      "INSERT INTO workspaces (id, user_id, name, type, created_at, updated_at) "
      "VALUES ('w', 'u', 'W', 'personal', NULL, 1.5)");
  auto ws = WorkspaceRepository(mgr_).GetAll("u");
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_TRUE((*ws)[0].CreatedAt.IsZero());
  EXPECT_TRUE((*ws)[0].UpdatedAt.IsZero());
  // The same NULL in a collection fails the list: there the time is a plain field that must be
  // set.
  exec("UPDATE collections SET created_at = NULL");
  auto all = repo.GetAll("u");
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().text().starts_with("failed to scan collection: ")) << all.error().text();
}

TEST_P(SQLiteTimes, HistoryTextKeepsTheOffsetOfItsTime) {
  HistoryRepository repo(mgr_);
  // The last two values are 250,000,000 nanoseconds, a quarter of a second, and an offset of two
  // hours in seconds.
  const base::Time at = *base::Time::FromCivil({2024, 3, 1, 23, 30, 0, 250000000}, 2 * 3600);
  ASSERT_TRUE(repo.Create(entry("h", "u", at)));
  // The cast returns the characters as they lie in the file, so the stored form is checked apart
  // from how the store reads it back.
  auto stored =
      mgr_.QueryRow("SELECT CAST(executed_at AS TEXT), typeof(headers) FROM request_history");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].text(), "2024-03-01 23:30:00.25+02:00");
  // The entry was given no headers, and still the column holds a blob rather than NULL.
  EXPECT_EQ((*stored)[1].text(), "blob");
  EXPECT_EQ((*repo.GetAll("u", "", ""))[0].ExecutedAt.RFC3339(), "2024-03-01T23:30:00.25+02:00");
  // The bounds act on the calendar date written in the text.
  EXPECT_EQ(repo.GetAll("u", "2024-03-01", "2024-03-01")->size(), 1u);
}

// SQLite alone: PostgreSQL's time columns would refuse values such as a bare number or a text that
// is no time.
INSTANTIATE_TEST_SUITE_P(Engines, SQLiteTimes, ::testing::Values("sqlite"), testing::engineName);

}  // namespace
}  // namespace velquin::repository
