/*
 * Exercises the database layer against real PostgreSQL databases, with SQLite beside it where the
 * two engines differ. Each test asks the harness for its own database. Those that use open_pg
 * start without migrations and either call RunMigrations on a temporary folder or create their
 * tables by hand. Log lines are read through Capture, which has to exist before the call it
 * observes. Failures are told apart by kind, code and text, and in the pool tests also by what the
 * thread's current RequestScope has recorded.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/log.hpp"
#include "internal/database/database.hpp"
#include "internal/database/manager.hpp"
#include "internal/database/request_scope.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::database {
namespace {

using base::log::Capture;
using test::TempDir;

// The last field, false, leaves migrations off, so a test begins with the schema it builds itself.
// A failed open throws, because the ASSERT macros need a function that returns void.
Handle open_pg(const std::string& url) {
  auto db = InitDatabase({"postgres", "", url, false});
  if (!db) throw std::runtime_error(db.error().text());
  return *db;
}

// Sorted by id, not by name, so comparing the result with a list also checks the order in which
// the files were recorded. It needs the schema_migrations table, so call it after RunMigrations.
std::vector<std::string> applied(DB& db) {
  std::vector<std::string> out;
  auto rows = db.Query("SELECT version FROM schema_migrations ORDER BY id");
  for (const auto& r : rows->rows) out.push_back(r[0].text());
  return out;
}

// to_regclass gives NULL for an unknown name instead of an error, so a missing table reads as
// false. A query that fails reads as false too.
bool has_table(DB& db, const std::string& name) {
  auto row = db.QueryRow("SELECT to_regclass($1) IS NOT NULL", {"public." + name});
  return row && (*row)[0].boolean();
}

// Runs a test from another working folder and comes back.
struct ScopedCwd {
  // Initialized before the constructor's body changes the folder. The working folder belongs to
  // the whole process, so without the way back later tests would resolve relative paths from the
  // wrong place.
  std::string old = std::filesystem::current_path().string();
  explicit ScopedCwd(const std::string& dir) { std::filesystem::current_path(dir); }
  ~ScopedCwd() { std::filesystem::current_path(old); }
};

TEST(RunMigrations, OrderFilterAndIdempotence) {
  auto db = open_pg(test::CreatePostgresDatabase("mig"));
  TempDir dir;
  // Written before 001 although it refers to table a: the run succeeds only if files are sorted by
  // name and not taken in the order they were created.
  test::WriteFile(dir.file("002_b.up.sql"), "CREATE TABLE b (id INT REFERENCES a(id));");
  test::WriteFile(dir.file("001_a.up.sql"), "CREATE TABLE a (id INT PRIMARY KEY);\nINSERT INTO a VALUES (1);");
  test::WriteFile(dir.file("001_a.down.sql"), "DROP TABLE a;");
  // Has the right ending but is marked for the other engine, so a postgres run has to pass it over
  // without recording it.
  test::WriteFile(dir.file("003_c_sqlite.up.sql"), "CREATE TABLE c (id INTEGER);");
  // A directory whose name passes the suffix test; it must be skipped, not opened as a script.
  std::filesystem::create_directory(dir.file("004_folder.up.sql"));
  {
    Capture cap;
    ASSERT_TRUE(RunMigrations(*db, dir.path(), "postgres"));
    EXPECT_EQ(cap.Lines(), (std::vector<std::string>{
                               "Starting migrations for postgres from directory: " + dir.path(),
                               "Running migration: 001_a.up.sql", "Running migration: 002_b.up.sql",
                               "All migrations completed successfully"}));
  }
  EXPECT_EQ(applied(*db), (std::vector<std::string>{"001_a.up.sql", "002_b.up.sql"}));
  EXPECT_FALSE(has_table(*db, "c"));
  {
    Capture cap;
    ASSERT_TRUE(RunMigrations(*db, dir.path(), "postgres"));
    EXPECT_EQ(cap.Count("All migrations completed successfully"), 1u);
    // Just the starting and the closing line: with both files already recorded, no "Running
    // migration" line comes between them.
    EXPECT_EQ(cap.Lines().size(), 2u);
  }
  EXPECT_EQ(applied(*db).size(), 2u);
}

TEST(RunMigrations, FailurePartWayKeepsEarlierFiles) {
  auto db = open_pg(test::CreatePostgresDatabase("mig"));
  TempDir dir;
  test::WriteFile(dir.file("001_ok.up.sql"), "CREATE TABLE ok1 (id INT);");
  // The first statement is valid and the second names a type that does not exist, so the file
  // fails after it has already created a table.
  test::WriteFile(dir.file("002_bad.up.sql"), "CREATE TABLE half (id INT);\nCREATE TABLE broken (id NOPE);");
  test::WriteFile(dir.file("003_later.up.sql"), "CREATE TABLE later (id INT);");
  auto st = RunMigrations(*db, dir.path(), "postgres");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("failed to execute migration 002_bad.up.sql: "))
      << st.error().text();
  EXPECT_EQ(applied(*db), (std::vector<std::string>{"001_ok.up.sql"}));
  EXPECT_TRUE(has_table(*db, "ok1"));
  EXPECT_FALSE(has_table(*db, "half"));  // the failed file rolled back whole
  EXPECT_FALSE(has_table(*db, "later"));

  // A folder that cannot be read is an error with its own prefix, unlike a folder that holds
  // nothing to run.
  auto missing = RunMigrations(*db, dir.file("gone"), "postgres");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("failed to read migrations directory: "));
}

TEST(InitDatabase, PostgresMigratesFromFolderElseFromBuiltInCopy) {
  // Without the variable the test fails at the next check instead of being skipped. Its text goes
  // unchanged into the expected log line, so a trailing slash would give a doubled one there.
  const std::string src = std::getenv("VELQUIN_SOURCE_DIR") ? std::getenv("VELQUIN_SOURCE_DIR") : "";
  ASSERT_FALSE(src.empty());
  ASSERT_FALSE(EmbeddedMigrations().empty());
  {
    // The migrations folder is looked for from the working folder, so this move decides that the
    // copy on disk is found.
    ScopedCwd cwd(src);
    Capture cap;
    auto db = InitDatabase({"postgres", "", test::CreatePostgresDatabase("disk"), true});
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(cap.Count("Starting migrations for postgres from directory: " + src + "/migrations"), 1u);
    EXPECT_TRUE(has_table(**db, "collections"));
  }
  TempDir empty;
  // Declared after the temporary folder and so destroyed before it: the process has left the
  // folder by the time TempDir ends.
  ScopedCwd cwd(empty.path());
  Capture cap;
  auto db = InitDatabase({"postgres", "", test::CreatePostgresDatabase("embedded"), true});
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(cap.Count("⚠️  Migrations directory not found for PostgreSQL: migrations directory not "
                      "found in common locations"),
            1u);
  EXPECT_EQ(cap.Count("Starting migrations for postgres from the migrations built into the program"), 1u);
  // Equal counts show that no built-in migration was skipped or left unrecorded.
  EXPECT_EQ(applied(**db).size(), EmbeddedMigrations().size());
  for (const char* t : {"collections", "requests", "users", "organizations", "invitations", "sync_queue"}) {
    EXPECT_TRUE(has_table(**db, t)) << t;
  }
}

// The migrations folder's files before `upTo`, or from it on, copied into `dir`.
void copyMigrations(const std::string& dir, const std::string& upTo, bool before) {
  // ASSERT_NE leaves only this function, not the test that called it.
  const char* src = std::getenv("VELQUIN_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  for (const auto& e : std::filesystem::directory_iterator(std::string(src) + "/migrations")) {
    const std::string name = e.path().filename().string();
    // Names compare as text: with upTo "008", a name starting "007_" is less, while one starting
    // "008_" is longer than its equal prefix and so is not. The first kind is copied when before
    // is true, the second when it is false.
    if (!name.ends_with(".up.sql") || (name < upTo) != before) continue;
    std::filesystem::copy_file(e.path(), dir + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// Requests stored with both body columns keep one body: what an
// organization's members received, else the request's own.
TEST(RunMigrations, OneRequestBodyKeepsWhatEachRequestShowed) {
  auto db = open_pg(test::CreatePostgresDatabase("body"));
  TempDir dir;
  // Stops short of 008, so the requests table still has both body columns when the rows go in.
  copyMigrations(dir.path(), "008", true);
  ASSERT_TRUE(RunMigrations(*db, dir.path(), "postgres"));
  ASSERT_TRUE(db->Exec("INSERT INTO collections (id, user_id, name) VALUES ('c', 'u', 'c')"));

  // nullopt stands for NULL and differs from an empty text. An empty body in an organization is
  // still a value and wins over "local", while an empty organization id counts as having none, so
  // that request keeps its own content.
  struct Case {
    const char* id;
    std::optional<std::string> org, body, content, want;
  } cases[] = {
      {"org-both", "org-1", "shared", "local", "shared"},
      {"org-empty-body", "org-1", "", "local", ""},
      {"org-no-body", "org-1", std::nullopt, "local", "local"},
      {"own-both", std::nullopt, "shared", "local", "local"},
      {"own-empty-org", "", "shared", "local", "local"},
      {"own-no-content", std::nullopt, "shared", std::nullopt, "shared"},
      {"neither", "org-1", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = db->Exec(
        "INSERT INTO requests (id, collection_id, user_id, organization_id, name, method, url, "
        "body, body_content) VALUES ($1, 'c', 'u', $2, 'r', 'GET', '/', $3, $4)",
        {c.id, c.org, c.body, c.content});
    ASSERT_TRUE(r) << c.id << ": " << r.error().text();
  }
  // Adds the remaining files to the same folder. The earlier ones are already recorded, so the
  // second run starts at 008 and converts the rows just stored.
  copyMigrations(dir.path(), "008", false);
  ASSERT_TRUE(RunMigrations(*db, dir.path(), "postgres"));

  for (const auto& c : cases) {
    auto row = db->QueryRow("SELECT body_content FROM requests WHERE id = $1", {c.id});
    ASSERT_TRUE(row) << c.id;
    // The nullable read keeps NULL apart from an empty text, without which "neither" and
    // "org-empty-body" would look alike.
    EXPECT_EQ((*row)[0].AsNullableText(), c.want) << c.id;
  }
  auto left = db->QueryRow(
      "SELECT count(*) FROM information_schema.columns WHERE table_name = 'requests' AND "
      "column_name = 'body'");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)[0].integer(), 0);
}

TEST(Postgres, ValuesKeepTheirTypesAndPlaceholdersBind) {
  auto db = open_pg(test::CreatePostgresDatabase("vals"));
  // The placeholders appear out of order, $2 before $1, so binding by position in the text would
  // fail: "two" belongs in the fourth column and 41 + 1 = 42 in the sixth.
  auto row = db->QueryRow(
      "SELECT TIMESTAMPTZ '2024-01-02 03:04:05+00', true, 7::int8, $2::text, NULL::text, "
      "$1::int + 1, '\\x0001ff'::bytea",
      {41, "two"});
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->columns[0].decl_type, "TIMESTAMPTZ");
  EXPECT_EQ((*row)[0].text(), "2024-01-02 03:04:05+00");
  EXPECT_TRUE((*row)[1].boolean());
  EXPECT_EQ((*row)[2].integer(), 7);
  EXPECT_EQ((*row)[3].text(), "two");
  EXPECT_TRUE((*row)[4].is_null());
  EXPECT_EQ((*row)[5].integer(), 42);
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once.
  EXPECT_EQ((*row)[6].blob().bytes, std::string("\x00\x01\xff", 3));

  ASSERT_TRUE(db->Exec("CREATE TABLE t (id TEXT PRIMARY KEY, n INT)"));
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES ($1, $2)", {"a", 1}));
    // Dropped without commit: rolled back.
  }
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM t")->values[0].integer(), 0);
  // $2 is used twice, giving the rows (a, 5) and (b, 5). The key "a" is free only because the
  // transaction above left nothing behind.
  auto ex = db->Exec("INSERT INTO t VALUES ($1, $2), ($3, $2)", {"a", 5, "b"});
  ASSERT_TRUE(ex) << ex.error().text();
  EXPECT_EQ(ex->rows_affected, 2);
}

// PostgreSQL reads a text argument only up to its first NUL: such a text is
// refused before it is sent (and the request in progress hears of it), never
// stored cut; SQLite stores it whole. A text that is not UTF-8 is refused the
// same way, as the client's. A refusal of the database itself carries its
// code and what it concerns, apart from its report.
TEST(Postgres, ATextHoldingANulOrNotUTF8IsRefusedBeforeItIsSent) {
  // Five bytes with the NUL in third place; without the length the string would be just "ab".
  const std::string nul("ab\0cd", 5);
  TempDir dir;
  auto lite = InitDatabase({"sqlite", dir.file("nul.db"), "", false});
  ASSERT_TRUE(lite) << lite.error().text();
  ASSERT_TRUE((*lite)->Exec("CREATE TABLE t (id TEXT PRIMARY KEY, note TEXT NOT NULL)"));
  ASSERT_TRUE((*lite)->Exec("INSERT INTO t VALUES ($1, $2)", {"k", nul}));
  EXPECT_EQ((*lite)->QueryRow("SELECT note FROM t")->values[0].text(), nul);

  auto db = open_pg(test::CreatePostgresDatabase("nul"));
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id TEXT PRIMARY KEY, note TEXT NOT NULL)"));
  RequestScope scope;
  // C3 opens a two-byte sequence that never gets its second byte, and ED A0 80 would decode to
  // U+D800, which UTF-8 does not allow.
  struct Case {
    std::string text;
    std::string_view refused;
  } cases[] = {
      {nul, kNulTextRefused},
      {"caf\xC3", kInvalidUTF8Refused},
      {"\xED\xA0\x80", kInvalidUTF8Refused},  // a surrogate
  };
  for (const auto& c : cases) {
    // Puts the bad text first as the key, then as the note, so a check of one argument position
    // alone would not pass.
    for (const auto& args : {base::sql::Args{c.text, "n"}, base::sql::Args{"k", c.text}}) {
      auto r = db->Exec("INSERT INTO t VALUES ($1, $2)", args);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(base::ErrorKind::kInvalidInput));
      EXPECT_EQ(r.error().code(), kNulTextCode);
      EXPECT_EQ(r.error().text(), c.refused);
    }
  }
  ASSERT_NE(scope.TextRefusal(), nullptr);
  EXPECT_EQ(scope.Refusal(), nullptr);  // later statements still run
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM t")->values[0].integer(), 0);

  // Leaves out the NOT NULL column. This refusal comes from the server: 23502 is its code for a
  // not-null violation, and the subject is the column.
  auto missing = db->Exec("INSERT INTO t (id) VALUES ($1)", {"k"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "23502");
  EXPECT_EQ(missing.error().subject(), "note");
  // The text is the report's first line; the rest of it is for the log.
  EXPECT_EQ(missing.error().text().find("DETAIL"), std::string::npos) << missing.error().text();
  EXPECT_NE(missing.error().detail().find("DETAIL"), std::string::npos) << missing.error().detail();
  EXPECT_NE(missing.error().report().find("DETAIL"), std::string::npos);
}

TEST(Postgres, ManagerOverPostgres) {
  const std::string url = test::CreatePostgresDatabase("mgr");
  Manager m;
  TempDir tmp;
  ASSERT_TRUE(m.SwapConnection({"sqlite", tmp.file("a.db"), "", true}));
  EXPECT_FALSE(m.IsPostgres());
  ASSERT_TRUE(m.SwapConnection({"postgres", "", url, true}));
  EXPECT_TRUE(m.IsPostgres());
  EXPECT_EQ(m.GetConfig().PostgresURL, url);
  // Changes are queued only in a local SQLite file.
  ASSERT_TRUE(m.EnqueueSync("collection", "c1", "create"));
  // EnqueueSync reports success even when it queues nothing, so only the row count shows that the
  // change was left out.
  EXPECT_EQ(m.QueryRow("SELECT COUNT(*) FROM sync_queue")->values[0].integer(), 0);
}

// With all 25 connections taken a caller waits the pool's bound and fails
// with kBusy; inside a request's scope the refusal marks the scope, once, and
// every later ask of that request is refused too (its answer is decided), and
// a request whose client has left gives up with kClientGone instead.
TEST(Postgres, AWaitForAConnectionIsBoundedAndSeesItsClient) {
  // The last field bounds the wait for a connection, kept at 300 ms so that the refusals below
  // come quickly.
  auto db = InitDatabase({"postgres", "", test::CreatePostgresDatabase("poolwait"), false,
                          std::chrono::milliseconds(300)});
  ASSERT_TRUE(db) << db.error().text();
  // An open transaction keeps its connection, so holding 25 of them leaves the pool with none to
  // give.
  std::vector<std::unique_ptr<Tx>> held;
  for (int i = 0; i < 25; ++i) {
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx) << tx.error().text();
    held.push_back(std::move(*tx));
  }

  auto busy = (*db)->Query("SELECT 1");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(base::ErrorKind::kBusy));
  EXPECT_EQ(busy.error().text(), "database busy: no connection came free within 300 ms");

  {
    int refusals = 0;
    // With no probe the client never counts as gone, so only the time bound can end the wait.
    RequestScope scope(nullptr, [&] { ++refusals; });
    auto first = (*db)->Exec("SELECT 1");
    ASSERT_FALSE(first);
    EXPECT_TRUE(scope.Busy());
    EXPECT_FALSE(scope.ClientGone());
    ASSERT_TRUE(held.back()->Rollback());  // a connection is free again...
    held.pop_back();
    auto again = (*db)->Query("SELECT 1");  // ...but not for this request
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(base::ErrorKind::kBusy));
    EXPECT_EQ(refusals, 1);
  }
  EXPECT_EQ(RequestScope::Current(), nullptr);
  ASSERT_TRUE((*db)->Query("SELECT 1"));  // outside it the free one is taken

  // Takes the one free connection again: 24 held plus this one make the pool full for the next
  // case.
  auto last = (*db)->Begin();
  ASSERT_TRUE(last);
  held.push_back(std::move(*last));
  {
    RequestScope outer;
    bool gone = false;
    // The probe reads the flag by reference at the time of asking, so setting it after the scope
    // is built still counts.
    RequestScope scope([&] { return gone; });
    gone = true;
    auto left = (*db)->Begin();
    ASSERT_FALSE(left);
    EXPECT_TRUE(left.error().is(base::ErrorKind::kClientGone));
    EXPECT_EQ(left.error().text(), "the client left while waiting for a database connection");
    EXPECT_TRUE(scope.ClientGone());
    EXPECT_FALSE(scope.Busy());
    EXPECT_FALSE(outer.ClientGone());  // only the inner scope was current
  }
  // Ending the transactions gives their connections back, and the pool serves again after both
  // kinds of refusal.
  held.clear();
  ASSERT_TRUE((*db)->Query("SELECT 1"));
}

// Idle connections whose server sessions were ended (as a restart or an
// administrator ends them) are dropped, not handed out: the next statement
// and the next transaction succeed.
TEST(Postgres, IdleConnectionsEndedByTheServerAreNotHandedOut) {
  const std::string url = test::CreatePostgresDatabase("idle");
  auto db = open_pg(url);
  // Selects the sessions on this database except the one asking, so the harness's own connection
  // is neither counted nor ended.
  const std::string others =
      "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
  struct Case {
    const char* name;
    std::function<bool()> use;
  } cases[] = {
      {"a statement", [&] { return db->Query("SELECT 1").has_value(); }},
      {"a transaction",
       [&] {
         auto tx = db->Begin();
         return tx && (*tx)->Exec("SELECT 1") && (*tx)->Commit();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Three at once leave three idle connections.
      std::vector<std::unique_ptr<Tx>> txs;
      // Held at the same time, so that each needs its own connection; one after another they could
      // all share a single one.
      for (int i = 0; i < 3; ++i) {
        auto tx = db->Begin();
        ASSERT_TRUE(tx) << tx.error().text();
        txs.push_back(std::move(*tx));
      }
      for (auto& tx : txs) ASSERT_TRUE(tx->Commit());
    }
    ASSERT_EQ(test::ExecPostgres(url, "SELECT COUNT(*) " + others), "3");
    test::ExecPostgres(url, "SELECT pg_terminate_backend(pid) " + others);
    // pg_terminate_backend only signals a session, which ends a little later. Without this wait
    // the next use might meet a connection that is still alive.
    ASSERT_TRUE(test::WaitUntil(
        [&] { return test::ExecPostgres(url, "SELECT COUNT(*) " + others) == "0"; }));
    EXPECT_TRUE(c.use());
  }
}

}  // namespace
}  // namespace velquin::database
