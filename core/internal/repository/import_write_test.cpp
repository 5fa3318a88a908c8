#include "internal/repository/import_write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/repository/store_fixture.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::repository {
namespace {

// The records of a collection of `folders` folders of `perFolder` requests,
// the collections owned by `owner`.
struct Records {
  PreparedRecord root;
  std::vector<PreparedRecord> folders, requests;
};

Records records(const std::string& user, const std::string& owner, int folders, int perFolder) {
  Records out;
  models::CollectionInput root;
  root.Name = "Imported";
  root.IsFolder = true;
  out.root = CollectionRepository::Prepare(owner, root);
  for (int f = 0; f < folders; ++f) {
    models::CollectionInput in;
    in.Name = "F" + std::to_string(f);
    in.ParentID = out.root.ID;
    in.IsFolder = true;
    in.SortOrder = f;
    out.folders.push_back(CollectionRepository::Prepare(owner, in));
    for (int r = 0; r < perFolder; ++r) {
      models::RequestInput q;
      q.CollectionID = out.folders.back().ID;
      q.Name = "R" + std::to_string(r);
      q.Method = "GET";
      q.URL = "http://127.0.0.1/" + std::to_string(r);
      q.SortOrder = r;
      out.requests.push_back(RequestRepository::Prepare(user, q));
    }
  }
  return out;
}

// Batches cut by their count alone: the time bound is an hour, which no run
// comes near, so the transactions fall where the records say, at any speed.
constexpr ImportWrite::Options kByCount{
    .batchTime = std::chrono::hours(1), .batchRecords = 2, .bigImport = 10};

class ImportWriteTest : public testing::StoreTest {
 protected:
  // Everything an import could leave behind: collections, requests, sync rows.
  int64_t leftovers() {
    return count("SELECT COUNT(*) FROM collections") + count("SELECT COUNT(*) FROM requests") +
           (sqlite() ? count("SELECT COUNT(*) FROM sync_queue") : 0);
  }
};

TEST_P(ImportWriteTest, StoresAllInSmallTransactionsAndHandsThemOverAtTheEnd) {
  // Another caller, who gets the connection between two transactions, sees
  // none of it before the last commits.
  std::atomic<bool> committing{false}, stop{false};
  std::atomic<int> early{0};
  std::thread reader([&] {
    while (!stop) {
      auto all = CollectionRepository(mgr_).GetAll("u");
      // Set before the last commit, so it is set when the read could see it.
      if (all && !all->empty() && !committing) ++early;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The page cache grows, past 50 records, for the import's length only.
  const int64_t cache = sqlite() ? count("PRAGMA cache_size") : 0;
  // Four records a transaction.
  auto w = ImportWrite::Make(
      mgr_, "u", {.batchTime = std::chrono::hours(1), .batchRecords = 4, .bigImport = 50});
  EXPECT_EQ(w->CollectionOwner() != "u", sqlite());
  const Records recs = records("u", w->CollectionOwner(), 5, 20);
  ASSERT_TRUE(w->Begin());
  ASSERT_TRUE(w->InsertCollections({&recs.root, 1}));
  ASSERT_TRUE(w->InsertCollections(recs.folders));
  ASSERT_TRUE(w->InsertRequests(recs.requests));
  committing = true;
  ASSERT_TRUE(w->Commit());
  w.reset();
  stop = true;
  reader.join();
  EXPECT_EQ(early, 0);
  if (sqlite()) {
    EXPECT_EQ(count("PRAGMA cache_size"), cache);
  }

  EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE user_id = 'u'"), 1 + 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections"), 1 + 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE user_id = 'u'"), 100);
  if (sqlite()) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending' AND operation = "
                    "'create'"),
              1 + 5 + 100);
  }
}

TEST_P(ImportWriteTest, AFailureInALaterTransactionLeavesNothing) {
  // A request whose collection does not exist fails on the schema's key,
  // after many transactions have committed.
  for (const size_t bad : {size_t{0}, size_t{29}}) {
    SCOPED_TRACE(bad);
    auto w = ImportWrite::Make(mgr_, "u", kByCount);
    Records recs = records("u", w->CollectionOwner(), 3, 10);
    recs.requests[bad].Args[1] = std::string("no such collection");
    ASSERT_TRUE(w->Begin());
    ASSERT_TRUE(w->InsertCollections({&recs.root, 1}));
    ASSERT_TRUE(w->InsertCollections(recs.folders));
    EXPECT_FALSE(w->InsertRequests(recs.requests));
    w.reset();
    EXPECT_EQ(leftovers(), 0);
    if (sqlite()) {
      EXPECT_EQ(count("PRAGMA cache_size"), -2000);
    }
  }
  // Going without Commit takes everything back as well, also when the
  // requests came a few at a time, each gone after its call, and no record
  // outlived its call.
  {
    auto w = ImportWrite::Make(mgr_, "u", {.batchTime = std::chrono::hours(1), .batchRecords = 3});
    ASSERT_TRUE(w->Begin());
    Records recs = records("u", w->CollectionOwner(), 4, 5);
    ASSERT_TRUE(w->InsertCollections({&recs.root, 1}));
    ASSERT_TRUE(w->InsertCollections(recs.folders));
    for (size_t i = 0; i < recs.requests.size(); i += 3) {
      std::vector<PreparedRecord> chunk(
          recs.requests.begin() + static_cast<std::ptrdiff_t>(i),
          recs.requests.begin() +
              static_cast<std::ptrdiff_t>(std::min(i + 3, recs.requests.size())));
      ASSERT_TRUE(w->InsertRequests(chunk));
    }
    recs = {};
  }
  EXPECT_EQ(leftovers(), 0);
  // The connection is free again.
  exec("INSERT INTO collections (id, user_id, name) VALUES ('c', 'u', 'after')");
}

// A record whose queue row cannot be written would never sync: it fails the
// import, which then leaves nothing, as any failed record does.
TEST_P(ImportWriteTest, ARefusedQueueRowFailsTheImport) {
  if (!sqlite()) GTEST_SKIP() << "the sync queue is the local SQLite file's alone";
  struct Case {
    const char* name;
    std::function<const PreparedRecord&(const Records&)> refused;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const Records& r) -> const PreparedRecord& { return r.folders[2]; }},
      {"a request in a later transaction",
       [](const Records& r) -> const PreparedRecord& { return r.requests[17]; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = ImportWrite::Make(mgr_, "u", kByCount);
    const Records recs = records("u", w->CollectionOwner(), 3, 10);
    exec("CREATE TRIGGER refuse_sync BEFORE INSERT ON sync_queue WHEN NEW.item_id = '" +
         c.refused(recs).ID + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ASSERT_TRUE(w->Begin());
    ASSERT_TRUE(w->InsertCollections({&recs.root, 1}));
    auto st = w->InsertCollections(recs.folders);
    if (st) st = w->InsertRequests(recs.requests);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("failed to insert sync queue record: refused"),
              std::string::npos)
        << st.error().text();
    w.reset();
    EXPECT_EQ(leftovers(), 0);
    exec("DROP TRIGGER refuse_sync");
  }
}

// A write begun with a name keeps a second one of that name for the same
// user from beginning until the first has ended. On PostgreSQL the first
// goes on once the second waits for the name's lock (or has begun); on
// SQLite, where that wait is the process's own, the first commits a
// transaction a record, so a second that waited only for the connection
// would get in between two of them, and the first stops early when one does.
TEST_P(ImportWriteTest, AWriteOfANameWaitsForTheOneHoldingIt) {
  auto first =
      ImportWrite::Make(mgr_, "u", {.batchTime = std::chrono::hours(1), .batchRecords = 1});
  const Records recs = records("u", first->CollectionOwner(), 1, 100);
  ASSERT_TRUE(first->Begin("Same"));
  std::atomic<bool> firstOpen{true}, secondBegun{false};
  bool secondEarly = false;
  std::thread second([&] {
    auto w = ImportWrite::Make(mgr_, "u", kByCount);
    EXPECT_TRUE(w->Begin("Same"));
    secondEarly = firstOpen;
    secondBegun = true;
  });
  if (!sqlite()) {
    EXPECT_TRUE(test::WaitUntil([&] {
      return secondBegun ||
             count(
                 "SELECT COUNT(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                 "WHERE d.datname = current_database() AND l.locktype = 'advisory' AND NOT "
                 "l.granted") == 1;
    }));
  }
  base::Status st = first->InsertCollections({&recs.root, 1});
  if (st) st = first->InsertCollections(recs.folders);
  for (size_t i = 0; st && i < recs.requests.size() && !secondBegun; ++i) {
    st = first->InsertRequests({&recs.requests[i], 1});
  }
  EXPECT_TRUE(st) << st.error().text();
  // Set before the commit that lets the second in on PostgreSQL.
  firstOpen = false;
  EXPECT_TRUE(first->Commit());
  first.reset();
  second.join();
  EXPECT_FALSE(secondEarly) << "the second began while the first was open";
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE name = 'Imported'"), 1);
}

// A process that ended mid-import (a crash, a kill) left its batches under
// the hidden owner; the start-up sweep takes them back, beside the user's own
// and beside what an import of this process, under way while the sweep runs,
// has stored so far.
TEST_P(ImportWriteTest, TheStartUpSweepRemovesWhatAnUnfinishedImportLeft) {
  if (!sqlite()) GTEST_SKIP() << "PostgreSQL imports in one transaction";
  exec("INSERT INTO collections (id, user_id, name) VALUES ('mine', 'u', 'kept')");
  const auto underWay = ImportWrite::Make(mgr_, "u");
  const Records current = records("u", underWay->CollectionOwner(), 1, 1);
  ASSERT_TRUE(CollectionRepository(mgr_).InsertPrepared({&current.root, 1}));
  const Records recs = records("u", "importing:1c7e", 2, 3);
  ASSERT_TRUE(CollectionRepository(mgr_).InsertPrepared({&recs.root, 1}));
  ASSERT_TRUE(CollectionRepository(mgr_).InsertPrepared(recs.folders));
  ASSERT_TRUE(RequestRepository(mgr_).InsertPrepared(recs.requests));
  // One of them had been sent already.
  exec("UPDATE sync_queue SET status = 'synced' WHERE item_id = $1", {recs.requests[0].ID});

  auto swept = SweepAbandonedImports(mgr_);
  ASSERT_TRUE(swept) << swept.error().text();
  EXPECT_EQ(*swept, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending' AND operation = "
                  "'create' AND item_id <> '" +
                  current.root.ID + "'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE operation = 'delete' AND item_id = '" +
                  recs.requests[0].ID + "'"),
            1);
  // Nothing is left for a second start.
  EXPECT_EQ(SweepAbandonedImports(mgr_).value_or(-1), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, ImportWriteTest, ::testing::Values("sqlite", "postgres"),
                         testing::engineName);

}  // namespace
}  // namespace velquin::repository
