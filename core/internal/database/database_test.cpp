/*
 * Drives the database layer and its Manager against real SQLite files in temporary folders; no
 * PostgreSQL server is needed, since the one connection attempt is meant to fail. Migration tests
 * start a log Capture before InitDatabase and then compare the lines it gathered with the state of
 * the tables. ManagerTest hands each of its tests a migrated database already set in a Manager.
 * The tests with threads wait for a condition instead of sleeping, and the lock tests bring in a
 * second handle, a reader or the sqlite3 shell to compete for the file.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "base/turn_wait.hpp"
#include "internal/database/database.hpp"
#include "internal/database/manager.hpp"
#include "tests/harness/sqlite_reader.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::database {
namespace {

using base::log::Capture;
using test::ScopedEnv;
using test::TempDir;

// The column steps in the order they log. The comparison is exact, so a step added to the
// migration needs its name here at the same position.
const std::vector<std::string> kColumnSteps = {
    "pre_request_script", "post_request_script", "task_request_id", "project_columns",
    "task_attachments", "task_tags", "time_entries_timezone", "time_entries_source",
    "time_entries_source_ref", "request_history_body", "request_history_headers",
    "request_history_response_status", "request_history_duration_ms", "request_history_user_id",
    "request_history_response_body", "request_history_response_headers",
    "request_history_response_size", "environments_is_shared", "tasks_organization_id"};

// Cuts the step name out of each skip line, keeping log order: "SQLite migration (task_tags):
// already exists, skipping" yields "task_tags". Lines about a failed step have another ending and
// are passed over.
std::vector<std::string> skipped_steps(const Capture& cap) {
  std::vector<std::string> names;
  const std::string pre = "SQLite migration (", post = "): already exists, skipping";
  for (const auto& l : cap.Lines()) {
    if (l.starts_with(pre) && l.ends_with(post)) {
      names.push_back(l.substr(pre.size(), l.size() - pre.size() - post.size()));
    }
  }
  return names;
}

// Fields go by position: type, path, no PostgreSQL URL, migration on. The two waits keep their
// defaults.
Config sqlite_config(const std::string& path) { return {"sqlite", path, "", true}; }


// Counts the entries of /proc/self/fd, so it works on Linux only. The descriptor that reads the
// folder is counted too, so only the difference between two calls means anything.
int open_fds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Type names are matched exactly: a different letter case is refused, and an empty type does not
// fall back to SQLite.
TEST(InitDatabase, RejectsUnknownTypes) {
  for (std::string type : {"SQLite", "Postgres", "mysql", ""}) {
    auto db = InitDatabase({type, "", "", true});
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), "unsupported database type: " + type);
  }
}

TEST(InitDatabase, SQLitePathResolution) {
  TempDir tmp;
  // Moves the configuration folder into the temporary one, so the relative and empty paths below
  // resolve there and not in the user's own folder.
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path());
  const std::string data = tmp.path() + "/com.velquin.app";
  struct Case {
    std::string given, want;
  } cases[] = {
      {"", data + "/com.velquin.app.db"},
      {"work.db", data + "/work.db"},
      {"nested/dir/w.db", data + "/nested/dir/w.db"},
      {tmp.path() + "/not/yet/there.db", tmp.path() + "/not/yet/there.db"},
  };
  // Relative names land in the application's data folder, absolute ones stay as given, and missing
  // parent folders are created. An empty name selects the default file.
  for (const auto& c : cases) {
    auto db = InitDatabase({"sqlite", c.given, "", false});
    ASSERT_TRUE(db) << c.given << ": " << db.error().text();
    EXPECT_TRUE(std::filesystem::exists(c.want)) << c.given;
    // Masked to the permission bits, the mode must be exactly 0600, whatever the umask of the test
    // run.
    EXPECT_EQ(std::filesystem::status(c.want).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST(InitDatabase, ForeignKeysAreEnforced) {
  TempDir tmp;
  auto db = InitDatabase(sqlite_config(tmp.file("fk.db")));
  ASSERT_TRUE(db) << db.error().text();
  // By default SQLite leaves foreign keys unenforced on a new connection, so this refusal shows
  // that opening switched them on.
  auto r = (*db)->Exec("INSERT INTO requests (id, collection_id, user_id, name, method, url) "
                       "VALUES ('r1', 'missing', 'u', 'n', 'GET', 'http://x')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "FOREIGN KEY constraint failed");
}

TEST(MigrateSQLite, NewAndReopenedFileLogTheColumnSteps) {
  TempDir tmp;
  // The first pass creates the file and the second reopens it. Both log the same skips because the
  // schema of a new file already contains these columns.
  for (int open = 0; open < 2; ++open) {
    Capture cap;
    auto db = InitDatabase(sqlite_config(tmp.file("m.db")));
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(skipped_steps(cap), kColumnSteps) << "opening " << open;
    auto seeds = (*db)->Query("SELECT key, value, updated_at FROM sync_metadata ORDER BY key");
    ASSERT_TRUE(seeds);
    // Still three after the second pass: reopening does not seed the rows twice.
    ASSERT_EQ(seeds->size(), 3u);
    // Only the skip lines: every cause on a current file is an existing column.
    for (const auto& l : cap.Lines()) EXPECT_EQ(l.find("failed:"), std::string::npos) << l;
  }
}

TEST(MigrateSQLite, OlderLayoutIsBroughtUpToDate) {
  TempDir tmp;
  const std::string path = tmp.file("old.db");
  {
    // Built on a plain connection, without the layer's migrations. The block closes it before
    // InitDatabase opens the file.
    auto conn = base::sqlite::Connection::open(path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->run(
        "CREATE TABLE environments (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, name TEXT NOT "
        "NULL, variables TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at "
        "TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
        "CREATE TABLE request_history (id TEXT PRIMARY KEY, request_id TEXT, method TEXT NOT "
        "NULL, url TEXT NOT NULL, executed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO environments (id, user_id, name) VALUES ('e1', 'u', 'Dev');"
        "INSERT INTO request_history (id, method, url) VALUES ('h1', 'GET', 'http://old')"));
  }
  Capture cap;
  auto db = InitDatabase(sqlite_config(path));
  ASSERT_TRUE(db) << db.error().text();
  auto skipped = skipped_steps(cap);
  // These columns were absent from the old tables, so their steps must have run and logged no
  // skip.
  for (const char* added : {"environments_is_shared", "request_history_user_id",
                            "request_history_body", "request_history_response_size"}) {
    EXPECT_EQ(std::count(skipped.begin(), skipped.end(), added), 0) << added;
  }
  auto row = (*db)->QueryRow("SELECT is_shared FROM environments WHERE id = 'e1'");
  ASSERT_TRUE(row) << row.error().text();
  // The row predates the column and takes its default of 0.
  EXPECT_EQ((*row)[0].integer(), 0);
  row = (*db)->QueryRow("SELECT user_id, response_status FROM request_history WHERE id = 'h1'");
  ASSERT_TRUE(row) << row.error().text();
  // Old history rows receive a placeholder user, whereas the response status stays NULL because
  // nothing was recorded for them.
  EXPECT_EQ((*row)[0].text(), "mock-user-id");
  EXPECT_TRUE((*row)[1].is_null());
}

TEST(MigrateSQLite, OtherCausesAreLoggedBesideTheSkipLine) {
  TempDir tmp;
  const std::string path = tmp.file("locked.db");
  // Creates and migrates the file, then lets the handle go at the end of the statement, so the
  // next opening finds a current database.
  ASSERT_TRUE(InitDatabase(sqlite_config(path)));
  // Another program holds the write lock: the seed insert cannot run.
  auto other = base::sqlite::Connection::open(path);
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock at once and keeps it until the ROLLBACK at the end of the
  // test.
  ASSERT_TRUE((*other)->run("BEGIN IMMEDIATE; DELETE FROM sync_metadata"));
  Capture cap;
  const auto start = std::chrono::steady_clock::now();
  auto db = InitDatabase(sqlite_config(path));
  const auto took = std::chrono::steady_clock::now() - start;
  // A seed insert that cannot run does not fail the opening. It is logged twice, once as a skip
  // and once with its cause.
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(cap.Count("SQLite migration (insert_sync_metadata): already exists, skipping"), 1u);
  EXPECT_EQ(cap.Count("⚠️  SQLite migration (insert_sync_metadata) failed: database is locked"), 1u);
  // Refused only once the busy time-out had passed, and long before a hang.
  EXPECT_GE(took, std::chrono::milliseconds(5000));
  EXPECT_LT(took, test::kSafetyNet);
  ASSERT_TRUE((*other)->run("ROLLBACK"));
}

TEST(InitDatabase, FailedSchemaClosesTheFile) {
  TempDir tmp;
  const std::string path = tmp.file("foreign.db");
  {
    auto conn = base::sqlite::Connection::open(path);
    // A projects table with too few columns for the schema: creating the schema fails after the
    // file has been opened.
    ASSERT_TRUE((*conn)->run("CREATE TABLE projects (id TEXT PRIMARY KEY, user_id TEXT)"));
  }
  // Taken once the plain connection above is closed, so a descriptor left behind by the failed
  // opening would show as a higher count.
  const int before = open_fds();
  auto db = InitDatabase(sqlite_config(path));
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().text().starts_with("failed to migrate SQLite: failed to execute schema: "))
      << db.error().text();
  EXPECT_EQ(open_fds(), before);
}

TEST(TranslatePlaceholders, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"SELECT * FROM t WHERE a = ? AND b = ? OR c = ?",
       "SELECT * FROM t WHERE a = $1 AND b = $2 OR c = $3"},
      {"SELECT '?' , \"col?\" -- why?", "SELECT '$1' , \"col$2\" -- why$3"},
      {"no marks here", "no marks here"},
      {"h\xC3\xA9 ? \xFF", "h\xC3\xA9 $1 \xEF\xBF\xBD"},
      {"", ""},
  };
  // The text is not parsed as SQL: question marks inside a literal, a quoted name or a comment are
  // numbered like the others. In the fourth case the valid two-byte character survives and the
  // lone 0xFF becomes U+FFFD, EF BF BD.
  for (const auto& c : cases) EXPECT_EQ(TranslatePlaceholders(c.in), c.want) << c.in;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = sqlite_config(tmp_.file("main.db"));
    auto db = InitDatabase(cfg_);
    ASSERT_TRUE(db) << db.error().text();
    // The handle and its configuration go in together, since GetConfig and the swap tests rely on
    // their matching.
    mgr_.SetDB(*db, cfg_);
  }
  // Declared first, so destroyed last: the folder outlives the manager and the database handle it
  // holds.
  TempDir tmp_;
  Config cfg_;
  Manager mgr_;
};

TEST_F(ManagerTest, PlaceholdersBindByNumberAndRowsAreReadFully) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(mgr_.Exec("INSERT INTO collections (id, user_id, name, sort_order) VALUES ($1, $2, $3, $4)",
                          {"c" + std::to_string(i), "u1", "n" + std::to_string(i), i}));
  }
  // Numbered out of order: each argument goes to its own number.
  auto rows = mgr_.Query(
      "SELECT id FROM collections WHERE user_id = $1 AND sort_order >= $3 AND name <> $4 AND "
      "id <> $2 ORDER BY id",
      {"u1", "c2", 0, "n0"});
  ASSERT_TRUE(rows) << rows.error().text();
  // Of c0, c1 and c2, the name test with $4 drops c0 and the id test with $2 drops c2. Binding by
  // order of appearance would compare sort_order with "c2" instead of 0.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->rows[0][0].text(), "c1");
  // Statements issued while walking a result do not wait on an open cursor.
  rows = mgr_.Query("SELECT id FROM collections");
  for (const auto& r : rows->rows) {
    ASSERT_TRUE(mgr_.Exec("UPDATE collections SET version = version + 1 WHERE id = $1", {r[0]}));
  }
  auto row = mgr_.QueryRow("SELECT SUM(version) FROM collections");
  ASSERT_TRUE(row);
  // Three rows, each raised from version 1 to 2 by the loop.
  EXPECT_EQ((*row)[0].integer(), 6);
  auto none = mgr_.QueryRow("SELECT id FROM collections WHERE id = $1", {"nope"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(base::ErrorKind::kNoRows));
  EXPECT_EQ(none.error().text(), "sql: no rows in result set");
}

// The classes of stored values, not of their texts: a column's affinity has
// already turned "5" into an integer and left "abc" a text.
TEST_F(ManagerTest, StorageClassesOfEachArgument) {
  ASSERT_TRUE(mgr_.Exec("CREATE TABLE k (n INTEGER, t TEXT)"));
  ASSERT_TRUE(mgr_.Exec("INSERT INTO k VALUES ('5', 5), ('abc', NULL), (2.5, x'00')"));
  auto rows = mgr_.Query("SELECT storage_classes(n, t) FROM k ORDER BY rowid");
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<int64_t> got;
  for (const auto& r : rows->rows) got.push_back(r[0].integer());
  // The first argument fills bits 0 to 2 and the second bits 3 to 5. Integer and text give 1 + 3 *
  // 8 = 25, text and NULL 43, real and blob 34. The TEXT column has turned the number 5 into text.
  EXPECT_EQ(got, (std::vector<int64_t>{1 | 3 << 3, 3 | 5 << 3, 2 | 4 << 3}));

  auto none = mgr_.QueryRow("SELECT storage_classes()");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0].integer(), 0);
  std::string all = "SELECT storage_classes(NULL";
  for (int i = 1; i < kMaxStorageClassArgs; ++i) all += ", NULL";
  auto most = mgr_.QueryRow(all + ")");
  ASSERT_TRUE(most) << most.error().text();
  // With 21 arguments the last one sits at bits 60 to 62, and the result still fits a signed
  // 64-bit integer. A twenty-second would not fit.
  EXPECT_EQ((*most)[0].integer() >> (3 * (kMaxStorageClassArgs - 1)), 5);
  auto tooMany = mgr_.QueryRow(all + ", NULL)");
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text(), "storage_classes: too many arguments");
}

TEST_F(ManagerTest, EnqueueSyncWritesPendingRows) {
  // Taken in whole seconds around the writes, because created_at is stored as Unix seconds and
  // must fall between the two.
  const auto before = base::Time::Now().Unix();
  ASSERT_TRUE(mgr_.EnqueueSync("collection", "c1", "delete"));
  // ordered_json keeps the keys in insertion order, which lets the stored text be compared
  // literally below.
  nlohmann::ordered_json payload = {{"id", "c1"}, {"name", "A <b>"}};
  ASSERT_TRUE(mgr_.EnqueueSync("collection", "c1", "update", payload));
  ASSERT_TRUE(mgr_.EnqueueSync("request", "r1", "create", nlohmann::ordered_json(nullptr)));
  const auto after = base::Time::Now().Unix();
  auto rows = mgr_.Query(
      "SELECT id, item_type, item_id, operation, payload, status, retry_count, created_at, "
      "error_message, synced_at FROM sync_queue ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_TRUE(base::IsUUID(rows->rows[0][0].text()));
  // A payload left out is stored as an empty object, while an explicit JSON null is stored as
  // null. The angle brackets in the second row are not escaped.
  EXPECT_EQ(rows->rows[0][4].text(), "{}");
  EXPECT_EQ(rows->rows[1][4].text(), "{\"id\":\"c1\",\"name\":\"A <b>\"}");
  EXPECT_EQ(rows->rows[2][4].text(), "null");
  for (const auto& r : rows->rows) {
    EXPECT_EQ(r[5].text(), "pending");
    EXPECT_EQ(r[6].integer(), 0);
    EXPECT_GE(r[7].integer(), before);
    EXPECT_LE(r[7].integer(), after);
    EXPECT_TRUE(r[8].is_null());
    EXPECT_TRUE(r[9].is_null());
  }
  // Text that cannot be written as JSON is refused before anything is stored.
  auto bad = mgr_.EnqueueSync("request", "r2", "create", nlohmann::ordered_json("\xFF"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to marshal sync payload: ")) << bad.error().text();
}

TEST_F(ManagerTest, FailedSwapKeepsTheCurrentDatabase) {
  // A row to recognise the current database by after the failed swap.
  ASSERT_TRUE(mgr_.Exec("INSERT INTO workspaces (id, user_id, name, type) VALUES ('w', 'u', 'W', 'personal')"));
  // Port 1 on the local host normally has no listener, so the ping fails without a PostgreSQL
  // server. The new database has to answer before the old one is let go.
  auto st = mgr_.SwapConnection({"postgres", "", "postgres://nobody@127.0.0.1:1/none?sslmode=disable", false});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "failed to initialize new database connection: failed to ping database: "))
      << st.error().text();
  EXPECT_EQ(mgr_.GetConfig().SQLitePath, cfg_.SQLitePath);
  EXPECT_FALSE(mgr_.IsPostgres());
  EXPECT_TRUE(mgr_.QueryRow("SELECT id FROM workspaces WHERE id = 'w'"));

  auto bad_type = mgr_.SwapConnection({"oracle", "", "", false});
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().text(),
            "failed to initialize new database connection: unsupported database type: oracle");
}

TEST_F(ManagerTest, SwapClosesTheOldHandleAndQueriesFinishOnTheirOwn) {
  // Keeps a reference of its own, so that the old handle still exists after the swap and can be
  // asked whether it was closed.
  auto old = mgr_.GetDB();
  ASSERT_TRUE(old);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, running{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Each reader adds to running once, after its first query has returned, so a count of 4
      // means that all of them have completed a query.
      for (bool first = true; !stop; first = false) {
        auto r = mgr_.Query("SELECT COUNT(*) FROM sync_metadata");
        // Each database swapped in is migrated and holds the same three seed rows, so the answer
        // is 3 whichever handle served the query.
        if (!r || r->rows[0][0].integer() != 3) ++failures;
        if (first) ++running;
      }
    });
  }
  // Every reader is under way before the first swap.
  EXPECT_TRUE(test::WaitUntil([&] { return running.load() == 4; }));
  for (int i = 0; i < 5; ++i) {
    Config next = sqlite_config(tmp_.file("swap" + std::to_string(i) + ".db"));
    ASSERT_TRUE(mgr_.SwapConnection(next));
    EXPECT_EQ(mgr_.GetConfig().SQLitePath, next.SQLitePath);
  }
  stop = true;
  for (auto& t : readers) t.join();
  // Zero means that no reader was handed a closed handle or had its query cut off by a swap.
  EXPECT_EQ(failures, 0);
  auto closed = (*old)->Query("SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "sql: database is closed");
}

TEST(Manager, EmptyManager) {
  Manager m;
  EXPECT_EQ(m.GetDB().error().text(), "database not initialized");
  EXPECT_EQ(m.Query("SELECT 1").error().text(), "database not initialized");
  EXPECT_EQ(m.Exec("SELECT 1").error().text(), "database not initialized");
  // Unlike Query and Exec, which return an error, QueryRow throws when there is no database.
  EXPECT_THROW((void)m.QueryRow("SELECT 1"), std::logic_error);
  EXPECT_FALSE(m.IsPostgres());
  EXPECT_EQ(m.GetConfig().Type, "");
  // With no database there is no queue to write to, and the call still reports success.
  EXPECT_TRUE(m.EnqueueSync("collection", "c", "create"));
}

// Another program sharing the file: the sqlite3 shell, given its input.
// Returns its exit status (1 when the file was locked).
int otherProgram(const std::string& path, const std::string& input) {
  const std::string in = path + ".in";
  {
    std::FILE* f = std::fopen(in.c_str(), "w");
    std::fputs(input.c_str(), f);
    std::fclose(f);
  }
  // -bail ends the shell at the first error, so a refused statement shows in the exit status. The
  // paths stand in single quotes and must not contain one.
  const std::string cmd = "sqlite3 -bail '" + path + "' < '" + in + "' >/dev/null 2>&1";
  const int st = std::system(cmd.c_str());
  // Gives -1 when the command did not exit normally, for example when a signal ended it.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The file locks belong to the process: letting go of a second handle on the
// same file must not drop those a live transaction holds.
TEST(SQLiteLocks, ClosingASecondHandleKeepsTheLocksOfTheFirst) {
  TempDir tmp;
  const std::string path = tmp.file("l.db");
  Config cfg{std::string(kSQLite), path, "", true};
  auto a = InitDatabase(cfg);
  auto b = InitDatabase(cfg);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*b)->DataVersion());
  // A time-out of 0 makes the shell fail at once on a held lock instead of waiting for it.
  const std::string write =
      ".timeout 0\nBEGIN IMMEDIATE;\nINSERT INTO system_config (config_key, config_value) "
      "VALUES ('other', 'x');\nCOMMIT;\n";
  auto tx = (*a)->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec("INSERT INTO system_config (config_key, config_value) VALUES ('k', 'v')"));
  EXPECT_NE(otherProgram(path, write), 0) << "the write lock is held";
  (*b)->Close();
  // Overwriting the result destroys the handle itself. On POSIX systems closing any descriptor of
  // a file drops the process's record locks on it, which would free the lock the open transaction
  // needs.
  b = base::fail("gone");  // the last reference to the second handle
  EXPECT_NE(otherProgram(path, write), 0) << "the write lock is still held";
  ASSERT_TRUE((*tx)->Commit());
  auto rows = (*a)->Query("SELECT config_key FROM system_config WHERE config_key IN ('k', 'other')");
  ASSERT_TRUE(rows);
  // Only 'k' is there: both outside writes were refused, so 'other' never reached the table.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->rows[0][0].AsText(), "k");
}

// A COMMIT refused because another program reads the file leaves no
// transaction open on the shared connection.
TEST(SQLiteLocks, ARefusedCommitRollsBack) {
  TempDir tmp;
  const std::string path = tmp.file("c.db");
  Config cfg{std::string(kSQLite), path, "", true};
  auto db = InitDatabase(cfg);
  ASSERT_TRUE(db);
  // Shortens the wait for a lock to 100 ms, so that the blocked commit below fails soon.
  ASSERT_TRUE((*db)->Exec("PRAGMA busy_timeout = 100"));
  test::SQLiteReader reader(path);  // reads until released, however long the commit takes
  auto tx = (*db)->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec("INSERT INTO system_config (config_key, config_value) VALUES ('k', 'v')"));
  // The insert can go ahead beside a reader, but the commit needs the file to itself and gives up
  // when the busy time-out runs out.
  auto st = (*tx)->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "database is locked");
  reader.Release();
  // This uses the same single connection, on which SQLite would refuse to begin if the failed
  // transaction were still open.
  auto again = (*db)->Begin();
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE((*again)->Commit());
  auto n = (*db)->QueryRow("SELECT COUNT(*) FROM system_config WHERE config_key = 'k'");
  ASSERT_TRUE(n);
  // The refused insert was undone and not carried along by the commit that followed.
  EXPECT_EQ((*n)[0].AsInt64().value_or(-1), 0);
}

// A caller queued behind a transaction on the one connection is marked as
// waiting its turn for as long as it waits, and no longer: the worker pool
// must not take it for a stuck worker. A long write lets the connection go
// between its transactions, and the caller that was waiting has it before
// the writer takes it back, whoever the lock would have favoured.
TEST(SQLiteLocks, WaitingForTheConnectionIsMarkedAsATurnWait) {
  TempDir tmp;
  auto db = InitDatabase(sqlite_config(tmp.file("t.db")));
  ASSERT_TRUE(db);
  std::atomic<int> marks{0};
  std::atomic<bool> queried{false};
  // Holds the only connection, so the waiter's query has to queue until the commit.
  auto tx = (*db)->Begin();
  ASSERT_TRUE(tx);
  std::thread waiter([&] {
    // Registered from inside the waiting thread and taken back before it ends; marks goes up while
    // that thread queues and down when its turn comes.
    base::SetTurnWaitCounter(&marks);
    auto rows = (*db)->Query("SELECT COUNT(*) FROM system_config");
    queried = rows.has_value();
    base::SetTurnWaitCounter(nullptr);
  });
  EXPECT_TRUE(test::WaitUntil([&] { return marks.load() != 0; }));
  EXPECT_EQ(marks.load(), 1) << "the waiter is not marked";
  EXPECT_FALSE(queried.load());
  ASSERT_TRUE((*tx)->Commit());
  (*db)->LetWaitersIn(test::kSafetyNet);
  // Zero says that the waiter has got the connection, not that its query is finished, so queried
  // is read only after the join.
  EXPECT_EQ(marks.load(), 0) << "the writer went on before its waiter had the connection";
  auto next = (*db)->Begin();  // the writer's next transaction
  EXPECT_TRUE(next);
  waiter.join();
  EXPECT_TRUE(queried.load());
  EXPECT_EQ(marks.load(), 0);

  // With no one waiting it returns at once, not at the end of its bound.
  next->reset();
  // Dropping the transaction has rolled it back and freed the connection, so nobody holds it or
  // waits for it now.
  const auto t0 = std::chrono::steady_clock::now();
  (*db)->LetWaitersIn(2 * test::kSafetyNet);
  // The bound was twice this limit, so a call that sat it out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, test::kSafetyNet);
}

}  // namespace
}  // namespace velquin::database
