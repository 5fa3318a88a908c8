/*
 * Exercises the SQLite store on real files in temporary folders: its migrations, path rules,
 * database switching, row mapping, queries and lock. Most checks write through the typed functions
 * and read back with raw SQL, so a mistake shared by a writer and its reader still shows. The
 * StoreTest fixture supplies a private data folder, and QueriesTest adds a migrated connection on
 * top of it. Migrations and switches print to standard output, so the tests capture it around
 * those calls; a capture has to end before the next begins. The open connection of a LocalStore is
 * reached through the guard its lock() returns, which open_database also takes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/datadir.hpp"
#include "desktop/framework/test_thread_probe.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/store/migrations.hpp"
#include "desktop/src/store/queries.hpp"
#include "tests/harness/velquin_process.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::store {
namespace {

namespace fs = std::filesystem;
using records::ClipboardItem;
using records::UserPreferences;

// A newline ends a line rather than starting another: "a\nb\n" gives {"a", "b"}, "a\n\nb" keeps
// the empty middle line, and empty text gives no lines. The line counts checked below rely on
// this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text; `start` then lands past the end
    // and the loop stops.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The first column of every row, as text ("NULL" for NULL).
std::vector<std::string> column(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  // Text is tried first: NULL counts as a successful read with no value, while an integer makes
  // opt_text fail and falls through to i64. A value that neither reader accepts ends the query
  // with an error.
  auto st = conn.query(sql, {}, [&](const Row& row) -> base::Status {
    if (auto v = row.opt_text(0); v) {
      out.push_back(v->value_or("NULL"));
    } else if (auto n = row.i64(0); n) {
      out.push_back(std::to_string(*n));
    } else {
      return base::fail(n.error());
    }
    return {};
  });
  // The message after << is evaluated only when the expectation fails, so error() is not called on
  // a success. The failure is not fatal: rows gathered before it are still returned.
  EXPECT_TRUE(st) << sql << ": " << st.error().text();
  return out;
}

// No row gives "", just as an empty text value does, whereas a NULL value gives "NULL".
std::string scalar(Connection& conn, const std::string& sql) {
  auto v = column(conn, sql);
  return v.empty() ? "" : v.front();
}

// ASSERT_TRUE returns from this helper alone, so the calling test records the failure but carries
// on with its next statement.
void exec(Connection& conn, const std::string& sql) {
  auto st = conn.execute_batch(sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().text();
}

// The mask drops the file-type bits, leaving a value comparable with 0600 or 0700. If stat fails,
// the zeroed struct makes the result 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A private application-data folder for each test.
class StoreTest : public ::testing::Test {
 protected:
  test::TempDir home_;
  // Must stay declared after home_, since members are initialised in declaration order and this
  // one reads its path. With `home` empty, only the temporary folder can be chosen.
  base::UserDirs dirs_{.xdg_config_home = home_.path(), .home = ""};
  std::string data_dir() const { return home_.path() + "/com.velquin.app"; }

  // A failure is recorded here without ending the test and comes back as null, so callers assert
  // the pointer before using it.
  std::unique_ptr<Connection> init() {
    auto conn = init_database(dirs_);
    EXPECT_TRUE(conn) << conn.error().text();
    return conn ? std::move(*conn) : nullptr;
  }
};

ClipboardItem item(std::string id, int64_t created_at) {
  ClipboardItem c;
  c.id = std::move(id);
  c.user_id = "local";
  c.organization_id = "local";
  c.content_type = "text/plain";
  // Built from c.id because `id` has already been moved from.
  c.content_text = "text of " + c.id;
  c.title = "title " + c.id;
  c.sync_status = "pending";
  c.created_at = c.updated_at = c.accessed_at = created_at;
  return c;
}

UserPreferences prefs(std::string user, std::string theme, int64_t created_at) {
  UserPreferences p;
  p.user_id = std::move(user);
  p.theme = std::move(theme);
  p.language = "en";
  p.clipboard_history_limit = 1000;
  p.clipboard_auto_sync = true;
  p.search_fuzzy_enabled = true;
  p.exclude_passwords = true;
  p.auto_clear_after_days = 30;
  p.notification_sound = true;
  p.advanced_settings = "{}";
  p.created_at = created_at;
  // One later than created_at, so a mix-up of the two columns breaks the equality checks.
  p.updated_at = created_at + 1;
  return p;
}

TEST_F(StoreTest, NewFileGetsNineMigrationsOnceWithPrivateModes) {
  ::testing::internal::CaptureStdout();
  auto conn = init();
  // The capture ends before the assertion below: an early return would leave it active, and
  // GoogleTest aborts on a second capture.
  std::vector<std::string> got = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(conn);
  std::vector<std::string> want;
  for (const auto& m : migrations()) {
    want.push_back("Running migration: " + std::string(m.name));
    want.push_back("✓ Migration " + std::string(m.name) + " applied");
  }
  EXPECT_EQ(got, want);
  // `want` is built from migrations() and grows with it, so this pins the number itself: nine
  // migrations with two lines each.
  EXPECT_EQ(want.size(), 18u);
  EXPECT_EQ(
      column(*conn, "SELECT name FROM _migrations ORDER BY id"),
      (std::vector<std::string>{"001_clipboard_items", "002_shortcuts", "003_user_preferences",
                                "004_collections", "005_sync_queue", "006_sync_metadata",
                                "007_requests", "008_environments", "009_request_versions"}));
  EXPECT_EQ(scalar(*conn, "SELECT typeof(applied_at) FROM _migrations LIMIT 1"), "integer");
  EXPECT_EQ(
      column(*conn,
             "SELECT key || '=' || value || '@' || updated_at FROM sync_metadata "
             "ORDER BY key"),
      (std::vector<std::string>{"device_id=@0", "last_sync_timestamp=0@0", "sync_enabled=1@0"}));
  // SQLite keeps this setting per connection, not in the file, so it has to be switched on at each
  // opening.
  EXPECT_EQ(scalar(*conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(data_dir() + "/velquin.db"), 0600u);

  const std::string schema_sql =
      "SELECT type || ' ' || name || ' ' || sql FROM sqlite_master ORDER BY name";
  // Comparing the SQL text catches a changed definition as well as an added or dropped object.
  // Indexes that SQLite makes by itself have NULL for sql, which turns the whole concatenation
  // into "NULL".
  auto schema = column(*conn, schema_sql);
  // Closes the first connection, so the second init works on a reopened file.
  conn.reset();

  ::testing::internal::CaptureStdout();
  conn = init();
  // Migrations already recorded in _migrations are skipped before their "Running" line, so a
  // second start prints nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(conn);
  EXPECT_EQ(column(*conn, schema_sql), schema);
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM _migrations"), "9");
}

TEST_F(StoreTest, ExistingSyncCursorSurvivesTheMigrations) {
  // SQLite creates a database file but not its parent folders.
  ASSERT_TRUE(base::MakeDirs(data_dir(), 0700));
  {
    auto raw = Connection::open(data_dir() + "/velquin.db");
    ASSERT_TRUE(raw);
    // The table and its cursor exist before the first migration runs. The migrations may only add
    // the keys it lacks; overwriting would turn "1700000000@42" back into the seed value "0@0" and
    // lose the sync position.
    exec(
        **raw,
        "CREATE TABLE sync_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at "
        "INTEGER NOT NULL); INSERT INTO sync_metadata VALUES ('last_sync_timestamp', '1700000000', "
        "42)");
  }
  ::testing::internal::CaptureStdout();
  auto conn = init();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(conn);
  EXPECT_EQ(column(*conn,
                   "SELECT key || '=' || value || '@' || updated_at FROM sync_metadata "
                   "ORDER BY key"),
            (std::vector<std::string>{"device_id=@0", "last_sync_timestamp=1700000000@42",
                                      "sync_enabled=1@0"}));
  // A file wider than 0600 from an older build is tightened.
  EXPECT_EQ(mode_of(data_dir() + "/velquin.db"), 0600u);
}

TEST_F(StoreTest, MigrationFailingAtItsThirdStatementResumesFromItsStart) {
  ASSERT_TRUE(base::MakeDirs(data_dir(), 0700));
  const std::string file = data_dir() + "/velquin.db";
  {
    // The third statement of the first migration creates this index.
    auto raw = Connection::open(file);
    ASSERT_TRUE(raw);
    // Tables and indexes share one namespace in SQLite, so a table of this name makes the CREATE
    // INDEX fail, even one written with IF NOT EXISTS.
    exec(**raw, "CREATE TABLE idx_clipboard_favorite (x)");
  }
  ::testing::internal::CaptureStdout();
  auto failed = init_database(dirs_);
  auto out = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("idx_clipboard_favorite"), std::string::npos)
      << failed.error().text();
  // The "✓" line is printed only on success, and no later migration is started after a failure.
  EXPECT_EQ(out, std::vector<std::string>{"Running migration: 001_clipboard_items"});
  {
    auto raw = Connection::open(file);
    ASSERT_TRUE(raw);
    Connection& c = **raw;
    // Statements that ran before the failure stay in the file: the table and its first index are
    // there, the later objects are not. As the migration is not recorded either, it runs again
    // from its first statement, which therefore has to tolerate objects that already exist.
    EXPECT_EQ(column(c,
                     "SELECT name FROM sqlite_master WHERE name IN ('clipboard_items', "
                     "'idx_clipboard_created', 'idx_clipboard_pinned', 'clipboard_search', "
                     "'shortcuts') ORDER BY name"),
              (std::vector<std::string>{"clipboard_items", "idx_clipboard_created"}));
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM _migrations"), "0");
    exec(c, "DROP TABLE idx_clipboard_favorite");
  }
  ::testing::internal::CaptureStdout();
  auto conn = init();
  out = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(conn);
  // Again two lines for each of the nine: the half-applied first migration counts as not applied.
  EXPECT_EQ(out.size(), 18u);
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM _migrations"), "9");
  // The type matters, because the blocking table bore the same name.
  EXPECT_EQ(scalar(*conn,
                   "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_clipboard_favorite' "
                   "AND type = 'index'"),
            "1");
}

TEST(InvalidPath, UnresolvableOrUncreatableDataFolder) {
  test::TempDir tmp;
  test::WriteFile(tmp.file("plain-file"), "x");
  // An absent value becomes "" below, so unset and empty mean the same here. In the second case
  // the configuration folder is a plain file, so no folder can be made beneath it.
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want_prefix;
  } cases[] = {
      {std::nullopt, std::nullopt, "Invalid path: neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {tmp.file("plain-file"), std::nullopt, "Invalid path: mkdir " + tmp.file("plain-file")},
  };
  for (const auto& c : cases) {
    const base::UserDirs dirs{.xdg_config_home = c.xdg.value_or(""), .home = c.home.value_or("")};
    auto conn = Connection::open(tmp.file("old.db"));
    ASSERT_TRUE(conn);
    LocalStore store(std::move(*conn), dirs);
    auto init = init_database(dirs);
    ASSERT_FALSE(init);
    EXPECT_TRUE(init.error().text().starts_with(c.want_prefix)) << init.error().text();
    // Resolved even for a path that would not need it; the store stays put.
    auto held = store.lock();
    auto st = open_database(held, "/abs/elsewhere.db");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.want_prefix)) << st.error().text();
    EXPECT_EQ(held.conn().path(), tmp.file("old.db"));
  }
}

// A store handed no folder values has no application-data folder: a path
// that would live in it is refused, one taken as it is opens.
TEST(InvalidPath, StoreWithoutDataFolderTakesOnlyGivenPaths) {
  test::TempDir tmp;
  auto conn = Connection::open(tmp.file("old.db"));
  ASSERT_TRUE(conn);
  LocalStore store(std::move(*conn));
  auto held = store.lock();
  for (std::string relative : {"", "w.db", "./w.db"}) {
    auto st = open_database(held, relative);
    ASSERT_FALSE(st) << relative;
    EXPECT_TRUE(st.error().text().starts_with("Invalid path: ")) << st.error().text();
    EXPECT_EQ(held.conn().path(), tmp.file("old.db"));
  }
  ::testing::internal::CaptureStdout();
  auto st = open_database(held, tmp.file("given.db"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(held.conn().path(), tmp.file("given.db"));
}

// Only one leading "./" is dropped, so "././w.db" keeps its second one. Absolute paths,
// drive-letter paths and "file:" URIs pass through unchanged. An empty name yields the folder
// itself with a trailing slash, which cannot be opened as a database.
TEST(ResolveDatabasePath, Rules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"./data/w.db", "/d/data/w.db"},
      {"w.db", "/d/w.db"},
      {"././w.db", "/d/./w.db"},
      {"/abs/w.db", "/abs/w.db"},
      {"C:\\work\\w.db", "C:\\work\\w.db"},
      {"file:w.db?mode=rwc", "file:w.db?mode=rwc"},
      {"", "/d/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_database_path("/d", c.in), c.want) << c.in;
}

TEST_F(StoreTest, OpenDatabaseSwitchesFilesAndKeepsTheOldOneOnFailure) {
  auto first = init();
  ASSERT_TRUE(first);
  LocalStore store(std::move(first), dirs_);

  struct Case {
    std::string path;
    std::string want_file;
  } cases[] = {
      {"./data/w.db", data_dir() + "/data/w.db"},
      {"w.db", data_dir() + "/w.db"},
      {home_.path() + "/elsewhere/abs.db", home_.path() + "/elsewhere/abs.db"},
  };
  // Each guard ends with its iteration, before the next lock() is requested.
  for (const auto& c : cases) {
    auto held = store.lock();
    ::testing::internal::CaptureStdout();
    auto st = open_database(held, c.path);
    auto out = lines_of(::testing::internal::GetCapturedStdout());
    ASSERT_TRUE(st) << c.path << ": " << st.error().text();
    EXPECT_EQ(held.conn().path(), c.want_file);
    EXPECT_TRUE(fs::is_regular_file(c.want_file)) << c.want_file;
    EXPECT_EQ(mode_of(c.want_file), 0600u);
    // Eighteen migration lines between one line that announces the switch and one that confirms
    // it. The reopening below prints just those outer two.
    ASSERT_EQ(out.size(), 20u) << c.path;
    EXPECT_TRUE(out.front().starts_with("🔄")) << out.front();
    EXPECT_TRUE(out.front().ends_with(c.want_file)) << out.front();
    EXPECT_TRUE(out.back().starts_with("✓")) << out.back();
    EXPECT_EQ(scalar(held.conn(), "SELECT COUNT(*) FROM _migrations"), "9");
  }
  // Folders created on the way to the file are as private as the data folder.
  EXPECT_EQ(mode_of(data_dir() + "/data"), 0700u);

  // Reopening the file that is open already opens it anew without migrations.
  {
    auto held = store.lock();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(open_database(held, "w.db"));
    EXPECT_EQ(lines_of(::testing::internal::GetCapturedStdout()).size(), 2u);
  }

  // Failures before the exchange leave the store where it was.
  test::WriteFile(home_.path() + "/a-file", "x");
  // The empty name resolves to the data folder, not a file; the other path would need a folder
  // beneath a plain file.
  for (std::string bad : {std::string(""), home_.path() + "/a-file/sub/w.db"}) {
    auto held = store.lock();
    // The path alone would not show that the old connection still works; reading this row back
    // does. OR REPLACE is needed because the second pass finds the marker of the first.
    exec(held.conn(), "INSERT OR REPLACE INTO sync_metadata VALUES ('marker', 'w', 0)");
    ::testing::internal::CaptureStdout();
    auto st = open_database(held, bad);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(st) << bad;
    EXPECT_EQ(held.conn().path(), data_dir() + "/w.db") << bad;
    EXPECT_EQ(scalar(held.conn(), "SELECT value FROM sync_metadata WHERE key = 'marker'"), "w");
    // Only the path whose folder cannot be made is held to this prefix.
    if (!bad.empty()) {
      EXPECT_TRUE(st.error().text().starts_with("Invalid path: ")) << st.error().text();
    }
  }

  // A migration failing after the exchange leaves the store on the new file.
  const std::string broken = home_.path() + "/broken.db";
  {
    auto raw = Connection::open(broken);
    ASSERT_TRUE(raw);
    // Blocks an index of the second migration by taking its name. The first is applied and
    // recorded and the second fails, hence the count of 1 below.
    exec(**raw, "CREATE TABLE idx_shortcuts_sync (x)");
  }
  auto held = store.lock();
  ::testing::internal::CaptureStdout();
  auto st = open_database(held, broken);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(held.conn().path(), broken);
  EXPECT_EQ(scalar(held.conn(), "SELECT COUNT(*) FROM _migrations"), "1");
}

// The text is trimmed, Unicode spaces included, then cut to at most 50 bytes without splitting a
// UTF-8 character, and "..." is added if anything was cut. Twenty euro signs take 60 bytes; 16
// take 48 and a 17th would reach 51, so 16 stay. After 49 letters the two-byte "é" would end at
// byte 51, so it goes entirely.
TEST(ClipboardTitle, Cases) {
  std::string three(20 * 3, ' ');
  std::string euro;
  for (int i = 0; i < 20; ++i) euro += "€";  // three bytes each
  std::string euro16;
  for (int i = 0; i < 16; ++i) euro16 += "€";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  hello \t\n", "hello"},
      {std::string(50, 'a'), std::string(50, 'a')},
      {std::string(51, 'a'), std::string(50, 'a') + "..."},
      {euro, euro16 + "..."},
      {std::string(49, 'a') + "é and more", std::string(49, 'a') + "..."},
      {" \t\u00a0\u2003\n", ""},
      {"\u3000title\u3000", "title"},
  };
  for (const auto& c : cases) EXPECT_EQ(clipboard_title(c.in), c.want) << c.in;
  // The limit covers the text before the dots, so a title can reach 50 + 3 bytes.
  EXPECT_EQ(clipboard_title(std::string(51, 'a')).size(), 53u);
}

class QueriesTest : public StoreTest {
 protected:
  // A fatal failure here keeps the test body from running, so c() can dereference conn_ unchecked.
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    conn_ = init();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(conn_);
  }
  Connection& c() { return *conn_; }
  // Destroyed before the base fixture's home_, so the database is closed while its folder still
  // exists.
  std::unique_ptr<Connection> conn_;
};

TEST_F(QueriesTest, ClipboardItemsRoundTripNewestFirstWithLimitAndOffset) {
  // Sets the optional fields and gives the timestamps different values, so a dropped or swapped
  // column breaks the equality below. The bytes include 0 and 255, which handling them as text
  // could cut short or alter.
  ClipboardItem full = item("full", 5);
  full.content_data = Bytes{0, 1, 2, 255};
  full.content_metadata = R"({"k":1})";
  full.description = "d";
  full.tags = "a,b";
  full.is_favorite = true;
  full.source_app = "app";
  full.source_device = "dev";
  full.last_synced_at = -3;
  full.server_id = "srv";
  full.updated_at = 6;
  full.accessed_at = 7;
  ASSERT_TRUE(insert_clipboard_item(c(), full));
  for (auto [id, t] : {std::pair{"i10", 10}, {"i20", 20}, {"i30", 30}}) {
    ASSERT_TRUE(insert_clipboard_item(c(), item(id, t)));
  }
  // Newest first the order is i30, i20, i10, full; skipping one and taking two leaves i20 and i10.
  auto page = list_clipboard_items(c(), 2, 1);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].id, "i20");
  EXPECT_EQ((*page)[1].id, "i10");

  // SQLite reads a negative limit as no limit.
  auto all = list_clipboard_items(c(), -1, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->back(), full);
  EXPECT_EQ((*all)[0], item("i30", 30));

  // A plain insert: the same id fails and the first row stays.
  ClipboardItem dup = item("i10", 99);
  auto st = insert_clipboard_item(c(), dup);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(scalar(c(), "SELECT created_at FROM clipboard_items WHERE id = 'i10'"), "10");

  EXPECT_TRUE(delete_clipboard_item_row(c(), "missing"));
}

TEST_F(QueriesTest, RowReadersRefuseOtherStorageClasses) {
  // A table without declared types keeps every value in the class it was written with.
  std::string cols;
  // Twenty columns named c0 to c19. These are not the record's field names, so the mapping under
  // test must go by position.
  for (int i = 0; i < 20; ++i) cols += (i ? ", c" : "c") + std::to_string(i);
  exec(c(), "CREATE TEMP TABLE loose (" + cols + ")");
  // The order must follow the record's column fields: index 4 is the text, 5 the bytes, 11
  // is_pinned, and 17 to 19 the timestamps. The cases below address columns by these indexes.
  const std::vector<std::string> good = {
      "'id'", "'u'", "'o'",  "'text'", "NULL",      "NULL", "NULL", "NULL", "NULL", "NULL",
      "0",    "7",   "NULL", "NULL",   "'pending'", "NULL", "NULL", "1",    "2",    "3"};
  auto read = [&](const std::vector<std::string>& values) {
    std::string list;
    for (const auto& v : values) list += (list.empty() ? "" : ", ") + v;
    exec(c(), "DELETE FROM loose; INSERT INTO loose VALUES (" + list + ")");
    // Starts as a failure, so a query that yields no row cannot pass for a successful read. The
    // mapping's own error is kept in `got` and not returned to the query, whose expectation thus
    // covers the SQL alone.
    base::Result<ClipboardItem> got = base::fail("no row");
    EXPECT_TRUE(c().query("SELECT * FROM loose", {}, [&](const Row& row) -> base::Status {
      got = map_clipboard_item_row(row);
      return {};
    }));
    return got;
  };
  auto ok = read(good);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->is_pinned);  // any non-zero value is true
  // Each case spoils one column. 4294967296 is 2^32, whose low 32 bits are zero: cutting it down
  // would silently read as false instead of failing.
  struct Case {
    int col;
    std::string value;
  } cases[] = {
      {17, "'soon'"},      // text where an integer is read
      {1, "NULL"},         // NULL into a field that is not optional
      {11, "4294967296"},  // beyond 32 bits for a boolean
      {5, "'bytes'"},      // text into the bytes field
      {4, "7"},            // an integer into a text field
      {15, "1.5"},         // a real into an integer
      {0, "X'6964'"},      // a blob into a text field
  };
  for (const auto& cs : cases) {
    // A fresh copy for each case, so that one bad value does not carry over into the next.
    auto values = good;
    values[cs.col] = cs.value;
    EXPECT_FALSE(read(values)) << cs.col << " = " << cs.value;
  }

  // One unreadable row fails the whole list.
  ASSERT_TRUE(insert_clipboard_item(c(), item("good", 1)));
  ASSERT_TRUE(insert_clipboard_item(c(), item("bad", 2)));
  // SQLite converts text for a numeric column only if it looks like a number, so 'soon' is stored
  // as text and the reader has to refuse it.
  exec(c(), "UPDATE clipboard_items SET created_at = 'soon' WHERE id = 'bad'");
  auto list = list_clipboard_items(c(), 10, 0);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().text().find("created_at"), std::string::npos) << list.error().text();
}

TEST_F(QueriesTest, PendingSyncRowsOldestFirstFailedNeverListedNorCounted) {
  // One transaction for the whole batch spares a commit for each of the 150 rows.
  exec(c(), "BEGIN");
  for (int i = 0; i < 150; ++i) {
    // Status and retry count are left to the table's defaults, checked below. Times fall as i
    // rises: q0 gets 1000 and q149 gets 851, so insertion order is the reverse of age.
    ASSERT_TRUE(c().execute(
        "INSERT INTO sync_queue (id, item_type, item_id, operation, payload, created_at) VALUES "
        "(?1, 'clipboard_item', ?1, 'create', '{}', ?2)",
        {Param("q" + std::to_string(i)), Param(1000 - i)}));
  }
  // Both rows are older than the pending ones, so they would head the list if the status filter
  // let them in.
  exec(
      c(),
      "INSERT INTO sync_queue (id, item_type, item_id, operation, payload, status, retry_count, "
      "error_message, created_at) VALUES ('failed', 't', 'x', 'update', '{}', 'failed', 3, 'boom', "
      "1), ('done', 't', 'y', 'delete', '{}', 'synced', 0, NULL, 2)");
  exec(c(), "COMMIT");
  auto pending = list_pending_sync_items(c(), 100);
  ASSERT_TRUE(pending) << pending.error().text();
  ASSERT_EQ(pending->size(), 100u);
  // Oldest first starts at q149; the hundredth entry is q(149 - 99), that is q50.
  EXPECT_EQ(pending->front().id, "q149");
  EXPECT_EQ(pending->front().created_at, 851);
  EXPECT_EQ(pending->back().id, "q50");
  EXPECT_EQ(pending->front().status, "pending");
  EXPECT_EQ(pending->front().retry_count, 0);
  EXPECT_FALSE(pending->front().synced_at);
  auto count = count_pending_sync_items(c());
  ASSERT_TRUE(count);
  // The count is not bound by the list's limit of 100.
  EXPECT_EQ(*count, 150);

  ASSERT_TRUE(mark_sync_item_synced(c(), "q149"));
  EXPECT_EQ(*count_pending_sync_items(c()), 149);
  auto synced_at = std::stoll(scalar(c(), "SELECT synced_at FROM sync_queue WHERE id = 'q149'"));
  // The stamp is in Unix seconds; milliseconds would miss the tolerance by far.
  EXPECT_NEAR(static_cast<double>(synced_at), static_cast<double>(std::time(nullptr)), 5);

  // A missing id succeeds and changes nothing; the failed row keeps its retries.
  const std::string dump =
      "SELECT group_concat(id || status || retry_count || ifnull(error_message, '-'), ',') FROM "
      "sync_queue";
  auto before = scalar(c(), dump);
  ASSERT_TRUE(mark_sync_item_synced(c(), "nope"));
  EXPECT_EQ(scalar(c(), dump), before);
  // Marking goes by id whatever the status. Only the status moves to synced; the retry count and
  // the message stay.
  ASSERT_TRUE(mark_sync_item_synced(c(), "failed"));
  EXPECT_EQ(
      scalar(c(),
             "SELECT status || retry_count || error_message FROM sync_queue WHERE id = 'failed'"),
      "synced3boom");
}

TEST_F(QueriesTest, PreferencesNoneThenLastUpsertWins) {
  auto none = load_user_preferences(c(), "u1");
  ASSERT_TRUE(none);
  // Two layers: the outer result says the query worked, the empty optional inside says there is no
  // such row.
  EXPECT_FALSE(*none);
  UserPreferences first = prefs("u1", "dark", 100);
  UserPreferences second = prefs("u1", "light", 200);
  second.clipboard_auto_paste = true;
  second.search_case_sensitive = true;
  second.exclude_credit_cards = true;
  second.notifications_enabled = true;
  second.clipboard_sound_enabled = true;
  second.clipboard_history_limit = -5;
  second.advanced_settings = R"({"x":true})";
  ASSERT_TRUE(upsert_user_preferences(c(), first));
  ASSERT_TRUE(upsert_user_preferences(c(), second));
  EXPECT_EQ(scalar(c(), "SELECT COUNT(*) FROM user_preferences"), "1");
  auto got = load_user_preferences(c(), "u1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  // The whole row is replaced, created_at included: it reads 200, not the 100 of the first write.
  EXPECT_EQ(**got, second);
  EXPECT_EQ(scalar(c(), "SELECT typeof(clipboard_auto_sync) FROM user_preferences"), "integer");
}

TEST_F(QueriesTest, ShortcutsArePlainInserts) {
  records::Shortcut s;
  s.id = "s1";
  s.user_id = "u";
  s.name = "Paste";
  s.shortcut_key = "Ctrl+Shift+V";
  s.action_type = "paste";
  s.is_global = true;
  s.sync_status = "synced";
  s.created_at = 1;
  s.updated_at = 2;
  s.last_used_at = 3;
  ASSERT_TRUE(insert_shortcut(c(), s));
  // Read as s1, Paste, Ctrl+Shift+V, 1, 0, synced, - and 3. The 0 is is_enabled, left unset in the
  // record: the insert writes the field's value and does not fall back on a table default. The "-"
  // stands for a NULL server_id.
  EXPECT_EQ(scalar(c(),
                   "SELECT id || name || shortcut_key || is_global || is_enabled || "
                   "sync_status || ifnull(server_id, '-') || last_used_at FROM shortcuts"),
            "s1PasteCtrl+Shift+V10synced-3");
  records::Shortcut same_key = s;
  // With a new id, only the repeated key combination can collide.
  same_key.id = "s2";
  auto st = insert_shortcut(c(), same_key);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("shortcuts.shortcut_key"), std::string::npos);
  EXPECT_FALSE(insert_shortcut(c(), s));
  EXPECT_EQ(scalar(c(), "SELECT COUNT(*) FROM shortcuts"), "1");
}

TEST_F(QueriesTest, DeletesFollowTheSearchIndexAndForeignKeys) {
  ClipboardItem a = item("a", 1);
  a.content_text = "zebra crossing";
  ASSERT_TRUE(insert_clipboard_item(c(), a));
  ASSERT_TRUE(insert_clipboard_item(c(), item("b", 2)));
  const std::string find = "SELECT id FROM clipboard_search WHERE clipboard_search MATCH 'zebra'";
  EXPECT_EQ(column(c(), find), std::vector<std::string>{"a"});
  // Builds the graph the deletes run through: "child" sits under "top", item "a" is in both and
  // "b" only in "child"; request r1 with version v1 belongs to "top", r2 to "child".
  exec(c(), R"sql(
    INSERT INTO collections (id, user_id, name, created_at, updated_at) VALUES ('top', 'u', 'Top', 1, 1);
    INSERT INTO collections (id, user_id, name, parent_id, created_at, updated_at) VALUES ('child', 'u', 'Child', 'top', 1, 1);
    INSERT INTO collection_items (collection_id, clipboard_item_id, added_at) VALUES ('top', 'a', 1), ('child', 'a', 1), ('child', 'b', 1);
    INSERT INTO requests (id, collection_id, user_id, name, created_at, updated_at) VALUES ('r1', 'top', 'u', 'R', 1, 1), ('r2', 'child', 'u', 'R2', 1, 1);
    INSERT INTO request_versions (id, request_id, name, method, url) VALUES ('v1', 'r1', 'V', 'GET', '/');
  )sql");
  // The insert gave no created_at, so the default filled it, as text and not as an integer.
  EXPECT_EQ(scalar(c(), "SELECT typeof(created_at) FROM request_versions"), "text");

  // Removes the item's search entry and both of its memberships, leaving only child/b.
  ASSERT_TRUE(delete_clipboard_item_row(c(), "a"));
  EXPECT_TRUE(column(c(), find).empty());
  EXPECT_EQ(column(c(), "SELECT collection_id || '/' || clipboard_item_id FROM collection_items"),
            std::vector<std::string>{"child/b"});

  // Three effects follow: the child collection stays but loses its parent, r1 goes with its
  // collection, and v1 goes with r1. These depend on foreign keys being enforced.
  exec(c(), "DELETE FROM collections WHERE id = 'top'");
  EXPECT_EQ(scalar(c(), "SELECT ifnull(parent_id, 'NULL') FROM collections WHERE id = 'child'"),
            "NULL");
  EXPECT_EQ(column(c(), "SELECT id FROM requests"), std::vector<std::string>{"r2"});
  EXPECT_EQ(scalar(c(), "SELECT COUNT(*) FROM request_versions"), "0");

  // Foreign keys are enforced on the store's connection.
  auto st = c().execute(
      "INSERT INTO collection_items (collection_id, clipboard_item_id, added_at) VALUES ('nope', "
      "'b', 1)");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("FOREIGN KEY constraint failed"), std::string::npos);
}

TEST_F(QueriesTest, WaitsOutAnotherConnectionsWriteLock) {
  auto other = Connection::open(c().path());
  ASSERT_TRUE(other);
  // IMMEDIATE takes the write lock at once, before the thread below starts its insert.
  exec(**other, "BEGIN IMMEDIATE; INSERT INTO sync_metadata VALUES ('other', 'x', 0)");
  // Without the busy time-out this would fail at once with "database is locked".
  std::atomic<int> writer{0};
  std::atomic<bool> written{false};
  // Needs no atomic: the thread writes it and this one reads it after join(). `written` is polled
  // while the thread runs, so it is atomic.
  base::Status st;
  std::thread insert([&] {
    writer = test::current_tid();
    st = insert_clipboard_item(c(), item("waited", 1));
    written = true;
  });
  // The lock goes only once the insert sleeps in SQLite's busy wait for it.
  while (writer == 0) std::this_thread::yield();
  // The predicate reports an insert that finished without waiting.
  EXPECT_TRUE(test::wait_until_blocked(writer, test::kTimedSleep, [&] { return written.load(); }))
      << "the insert did not wait for the lock";
  // Must come before join(), or the insert would wait until its time-out expires.
  exec(**other, "COMMIT");
  insert.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(scalar(c(), "SELECT value FROM sync_metadata WHERE key = 'other'"), "x");
}

TEST(LocalStore, GrantsTheLockInRequestOrder) {
  test::TempDir dir;
  auto conn = Connection::open(dir.file("s.db"));
  ASSERT_TRUE(conn);
  LocalStore store(std::move(*conn));
  // Held in an optional so that reset() can release it at a chosen moment, once the six threads
  // are in line.
  std::optional<LocalStore::Guard> held(store.lock());
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto mine = store.lock();
      // A plain vector is enough: each push happens under the store's lock, and the reading
      // follows the joins.
      order.push_back(i);
    });
    // Start the next waiter only once this one has taken its place in line.
    while (store.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  held.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(LocalStore, CopiesShareOneConnectionAndOneLock) {
  test::TempDir dir;
  auto conn = Connection::open(dir.file("s.db"));
  ASSERT_TRUE(conn);
  LocalStore a(std::move(*conn));
  LocalStore b = a;
  std::atomic<bool> got{false};
  std::atomic<int> tid{0};
  std::thread t;
  {
    auto held = a.lock();
    t = std::thread([&] {
      // Published before asking for the lock, so the main thread knows which thread to watch.
      tid = test::current_tid();
      auto other = b.lock();
      got = true;
      EXPECT_EQ(other.conn().path(), dir.file("s.db"));
    });
    // The copy's lock is the same lock: the other thread waits on it.
    while (tid == 0) std::this_thread::yield();
    EXPECT_TRUE(test::wait_until_blocked(tid, test::kLockWait, [&] { return got.load(); }));
    EXPECT_FALSE(got.load());
  }
  // Joining inside the block above would deadlock, as the thread waits for the guard that ends
  // with that block.
  t.join();
  EXPECT_TRUE(got.load());
}

// Both programs on one file: the sidecar makes its database, the store opens
// it (while the sidecar still runs) and adds only what the file lacks.
TEST_F(StoreTest, SharedFileWithTheSidecarKeepsItsTables) {
  testing::VelquinProcess sidecar(home_.path());
  const int port = sidecar.wait_for_port();
  ASSERT_GT(port, 0);
  const std::string file = data_dir() + "/com.velquin.app.db";
  ASSERT_TRUE(fs::exists(file));

  const std::string tables_sql =
      "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'table' ORDER BY name";
  std::vector<std::string> sidecar_tables;
  {
    auto raw = Connection::open(file);
    ASSERT_TRUE(raw);
    // Taken before the store opens the file, as the baseline for the comparison below.
    sidecar_tables = column(**raw, tables_sql);
    // A row the sidecar's table held before the search index existed.
    exec(**raw,
         "PRAGMA foreign_keys = OFF; INSERT INTO clipboard_items (id, user_id, organization_id, "
         "content_type, content_text, title) VALUES ('old', 'u', 'o', 'text', 'quokka sighting', "
         "'t')");
  }
  ASSERT_FALSE(sidecar_tables.empty());

  auto first = init();
  ASSERT_TRUE(first);
  LocalStore store(std::move(first), dirs_);
  auto held = store.lock();
  ::testing::internal::CaptureStdout();
  auto st = open_database(held, "com.velquin.app.db");
  auto out = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(held.conn().path(), file);
  // The full count for a new file: the nine migrations run here too, although some tables already
  // exist.
  EXPECT_EQ(out.size(), 20u);

  auto after = column(held.conn(), tables_sql);
  // The name and the SQL text are compared together, so an altered column counts as a change,
  // while newly added tables do not matter.
  for (const auto& t : sidecar_tables) {
    EXPECT_NE(std::find(after.begin(), after.end(), t), after.end()) << "changed: " << t;
  }
  for (const char* added :
       {"_migrations", "shortcuts", "user_preferences", "collection_items", "clipboard_search"}) {
    EXPECT_EQ(scalar(held.conn(), std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") +
                                      added + "'"),
              "1")
        << added;
  }
  // The sidecar's rows are found through the new index.
  EXPECT_EQ(
      column(held.conn(), "SELECT id FROM clipboard_search WHERE clipboard_search MATCH 'quokka'"),
      std::vector<std::string>{"old"});
  // The sidecar's clipboard table has no server_id and keys into users and
  // teams: the insert writes the columns it has, for the local user and team.
  auto ins = insert_clipboard_item(held.conn(), item("new", 1));
  ASSERT_TRUE(ins) << ins.error().text();
  // The readers go by column name: the 19-column layout reads too.
  auto listed = list_clipboard_items(held.conn(), 10, 0);
  ASSERT_TRUE(listed) << listed.error().text();
  bool found = false;
  // A column the table lacks has to read as an empty optional, not as an error.
  for (const auto& c : *listed) found = found || (c.id == "new" && !c.server_id);
  EXPECT_TRUE(found);
  // The sidecar still serves from the file.
  EXPECT_EQ(test::Request(port, "GET", "/api/v1/collections").status, 200);
  sidecar.stop();
}

}  // namespace
}  // namespace velquin::store
