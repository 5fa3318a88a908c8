// The clipboard monitor and history behind a real page under a virtual
// display: the clipboard is set from outside (xclip, and a small GTK owner for
// the secret mark), the commands are called through the page's invoke.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/uuid.hpp"
#include "desktop/framework/testing/page_harness.hpp"
#include "desktop/src/clipboard/clipboard_monitor.hpp"
#include "desktop/src/commands/invoke_handler.hpp"
#include "desktop/src/store/migrations.hpp"
#include "desktop/src/store/queries.hpp"
#include "tests/harness/velquin_process.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::clipboard {
namespace {

using framework::App;
using framework::Json;
using testing::err;
using testing::invoke;
using testing::ok;
using testing::pump_until;
using namespace std::chrono_literals;

std::shared_ptr<store::LocalStore> open_store(const std::string& path) {
  auto conn = store::Connection::open(path);
  EXPECT_TRUE(conn) << conn.error().text();
  EXPECT_TRUE((*conn)->execute("PRAGMA foreign_keys = ON"));
  auto st = store::run_migrations(**conn);
  EXPECT_TRUE(st) << st.error().text();
  return std::make_shared<store::LocalStore>(std::move(*conn));
}

// The owner of the clipboard set last by the GTK helper, and what it has
// told so far: that it owns the clipboard, and how often a reader was served
// its text (or its mark). Killed at the end.
struct Owner {
  pid_t pid = -1;
  int out = -1;
  std::string pending;
  bool ready = false;
  int served = 0;
  ~Owner() { stop(); }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out >= 0) ::close(out);
    out = -1;
    pending.clear();
    ready = false;
    served = 0;
  }
  void read_lines() {
    char buf[256];
    ssize_t n;
    while (out >= 0 && (n = ::read(out, buf, sizeof buf)) > 0) pending.append(buf, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string line = pending.substr(0, nl);
      if (line == "READY") ready = true;
      if (line == "SERVED") ++served;
    }
  }
};

// Owns the clipboard from another process; waits until it does.
void own_clipboard(Owner& owner, const std::string& text, bool secret) {
  owner.stop();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    if (secret) {
      ::execl(CLIPBOARD_OWNER, CLIPBOARD_OWNER, text.c_str(), "--secret", nullptr);
    } else {
      ::execl(CLIPBOARD_OWNER, CLIPBOARD_OWNER, text.c_str(), nullptr);
    }
    ::_exit(127);
  }
  ::close(out[1]);
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  owner.pid = pid;
  owner.out = out[0];
  ASSERT_TRUE(pump_until([&] {
    owner.read_lines();
    return owner.ready;
  })) << "the clipboard owner did not take the clipboard";
}

// Waits until the monitor has read the owner's clipboard `n` more times. It
// reads once a tick, and a tick starts only once the one before it has
// finished: every read but the last belongs to a tick whose capture (or its
// refusal) is done.
bool served_more(Owner& owner, int n) {
  owner.read_lines();
  const int target = owner.served + n;
  return pump_until([&] {
    owner.read_lines();
    return owner.served >= target;
  });
}

// Sets the clipboard with xclip, which serves it in the background until
// another owner takes it.
void xclip(const std::string& text) {
  auto file = std::filesystem::temp_directory_path() / ("clip-" + base::NewUUID());
  std::ofstream(file, std::ios::binary) << text;
  std::string cmd =
      "xclip -selection clipboard -i " + file.string() + " </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::filesystem::remove(file);
}

Json history(App& app, int limit = -1, int offset = 0) {
  auto r = invoke(app, "get_clipboard_history", {{"limit", limit}, {"offset", offset}});
  EXPECT_TRUE(r.contains("ok")) << r.dump();
  return r.value("ok", Json::array());
}

// Waits until the history has `n` rows.
bool rows_become(App& app, size_t n) {
  return pump_until([&] { return history(app).size() == n; });
}

int64_t search_hits(store::LocalStore& db, const std::string& word) {
  int64_t n = -1;
  auto held = db.lock();
  auto st =
      held.conn().query("SELECT count(*) FROM clipboard_search WHERE clipboard_search MATCH ?1",
                        {store::Param(word)}, [&](const store::Row& row) -> base::Status {
                          n = *row.i64(0);
                          return {};
                        });
  EXPECT_TRUE(st) << st.error().text();
  return n;
}

framework::Builder builder_for(std::shared_ptr<store::LocalStore> db,
                               std::shared_ptr<ClipboardMonitor> monitor) {
  framework::Builder b;
  b.manage(db).manage(monitor).invoke_handler(commands::invoke_handler);
  return b;
}

TEST(ClipboardMonitor, CapturesEachNewTextOnceAndStopsOnStop) {
  test::TempDir tmp;
  auto db = open_store(tmp.file("shell.db"));
  auto monitor = std::make_shared<ClipboardMonitor>(db);
  Owner owner;
  testing::run_app(builder_for(db, monitor), [&](App& app) {
    EXPECT_EQ(invoke(app, "get_clipboard_monitor_status"), ok(false));
    // Text already on the clipboard is taken at the first tick.
    xclip("alpha");
    EXPECT_EQ(invoke(app, "start_clipboard_monitor"), ok("Clipboard monitoring started"));
    EXPECT_EQ(invoke(app, "start_clipboard_monitor"), ok("Clipboard monitoring started"));
    EXPECT_EQ(invoke(app, "get_clipboard_monitor_status"), ok(true));
    ASSERT_TRUE(rows_become(app, 1));
    // Two starts, one polling task.
    EXPECT_EQ(live_polling_tasks(), 1);

    auto row = history(app)[0];
    EXPECT_EQ(row["content_text"], "alpha");
    EXPECT_EQ(row["title"], "alpha");
    EXPECT_EQ(row["content_type"], "text/plain");
    EXPECT_EQ(row["user_id"], "local");
    EXPECT_EQ(row["organization_id"], "local");
    EXPECT_EQ(row["sync_status"], "pending");
    EXPECT_EQ(row["is_favorite"], false);
    EXPECT_EQ(row["is_pinned"], false);
    EXPECT_TRUE(row["server_id"].is_null());
    EXPECT_TRUE(row["content_data"].is_null());
    EXPECT_TRUE(base::IsUUID(row["id"].get<std::string>()));
    EXPECT_EQ(row["created_at"], row["updated_at"]);
    EXPECT_EQ(row["created_at"], row["accessed_at"]);

    // The same text again gives no row; A, B, A gives three.
    own_clipboard(owner, "alpha", false);
    ASSERT_TRUE(served_more(owner, 2));
    EXPECT_EQ(history(app).size(), 1u);
    xclip("beta");
    ASSERT_TRUE(rows_become(app, 2));
    xclip("alpha");
    ASSERT_TRUE(rows_become(app, 3));

    // An empty text is never stored and leaves the last text as it was.
    own_clipboard(owner, "", false);
    ASSERT_TRUE(served_more(owner, 2));
    EXPECT_EQ(history(app).size(), 3u);
    own_clipboard(owner, "alpha", false);
    ASSERT_TRUE(served_more(owner, 2));
    EXPECT_EQ(history(app).size(), 3u);

    // Blanks are stored with an empty title.
    xclip("  \t ");
    ASSERT_TRUE(rows_become(app, 4));
    // A long text keeps 50 bytes of its title, cut before a split character.
    std::string long_text = std::string(49, 'x') + "\xC3\xA9" + "tail";
    xclip(long_text);
    ASSERT_TRUE(rows_become(app, 5));
    bool saw_blank = false, saw_long = false;
    for (const auto& r : history(app)) {
      if (r["content_text"] == "  \t ") saw_blank = r["title"] == "";
      if (r["content_text"] == long_text) saw_long = r["title"] == std::string(49, 'x') + "...";
    }
    EXPECT_TRUE(saw_blank);
    EXPECT_TRUE(saw_long);

    // Text marked secret by a password manager is not stored; the same text
    // without the mark is.
    own_clipboard(owner, "hunter2", true);
    ASSERT_TRUE(served_more(owner, 2));
    EXPECT_EQ(history(app).size(), 5u);
    own_clipboard(owner, "hunter2", false);
    ASSERT_TRUE(rows_become(app, 6));
    owner.stop();

    // After a stop the status is false at once and the task ends.
    EXPECT_EQ(invoke(app, "stop_clipboard_monitor"), ok("Clipboard monitoring stopped"));
    EXPECT_EQ(invoke(app, "get_clipboard_monitor_status"), ok(false));
    EXPECT_TRUE(pump_until([] { return live_polling_tasks() == 0; }));
    // With the task gone nothing reads the clipboard.
    xclip("gamma");
    EXPECT_EQ(history(app).size(), 6u);

    // A new start picks up what was copied meanwhile, in one new task.
    EXPECT_EQ(invoke(app, "start_clipboard_monitor"), ok("Clipboard monitoring started"));
    ASSERT_TRUE(rows_become(app, 7));
    EXPECT_EQ(live_polling_tasks(), 1);
    EXPECT_EQ(invoke(app, "stop_clipboard_monitor"), ok("Clipboard monitoring stopped"));
    EXPECT_TRUE(pump_until([] { return live_polling_tasks() == 0; }));
  });
}

TEST(ClipboardMonitor, AFailedWriteIsReportedAndNotRetried) {
  test::TempDir tmp;
  auto db = open_store(tmp.file("shell.db"));
  auto monitor = std::make_shared<ClipboardMonitor>(db);
  Owner owner;
  testing::run_app(builder_for(db, monitor), [&](App& app) {
    {
      auto held = db->lock();
      ASSERT_TRUE(held.conn().execute(
          "CREATE TRIGGER refuse BEFORE INSERT ON clipboard_items BEGIN SELECT RAISE(ABORT, "
          "'refused'); END"));
    }
    own_clipboard(owner, "delta", false);
    ::testing::internal::CaptureStderr();
    invoke(app, "start_clipboard_monitor");
    ASSERT_TRUE(served_more(owner, 2));  // the write was tried and refused
    {
      auto held = db->lock();
      ASSERT_TRUE(held.conn().execute("DROP TRIGGER refuse"));
    }
    // A tick begun after the drop has finished: the read in flight at the
    // drop may be of a tick begun before it, the next one is not.
    ASSERT_TRUE(served_more(owner, 3));
    std::string errs = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errs.find("Failed to store clipboard item: refused"), std::string::npos) << errs;
    // The text is still on the clipboard but is not written later.
    EXPECT_EQ(history(app).size(), 0u);
    xclip("epsilon");
    EXPECT_TRUE(rows_become(app, 1));
    invoke(app, "stop_clipboard_monitor");
    EXPECT_TRUE(pump_until([] { return live_polling_tasks() == 0; }));
  });
}

// Rows with times 100..104 written straight to the store.
void seed(store::LocalStore& db, int n) {
  auto held = db.lock();
  for (int i = 0; i < n; ++i) {
    auto item = captured_item("word" + std::to_string(i), 100 + i);
    item.id = "id-" + std::to_string(i);
    ASSERT_TRUE(store::insert_clipboard_item(held.conn(), item));
  }
}

std::vector<std::string> ids(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["id"]);
  return out;
}

TEST(ClipboardHistory, PagesNewestFirstAndDeletesWithTheSearchEntry) {
  test::TempDir tmp;
  auto db = open_store(tmp.file("shell.db"));
  auto monitor = std::make_shared<ClipboardMonitor>(db);
  seed(*db, 5);
  testing::run_app(builder_for(db, monitor), [&](App& app) {
    using V = std::vector<std::string>;
    struct Case {
      int limit, offset;
      V want;
    } cases[] = {
        {2, 0, {"id-4", "id-3"}},
        {2, 3, {"id-1", "id-0"}},
        {0, 0, {}},
        {3, 5, {}},
        {3, 9, {}},
        {-1, 1, {"id-3", "id-2", "id-1", "id-0"}},
        {2, -3, {"id-4", "id-3"}},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(ids(history(app, c.limit, c.offset)), c.want) << c.limit << " " << c.offset;
    }
    // Arguments are required and of their type.
    EXPECT_EQ(invoke(app, "get_clipboard_history", {{"offset", 0}}),
              err("invalid args `limit` for command `get_clipboard_history`: command "
                  "get_clipboard_history missing required key limit"));
    EXPECT_TRUE(invoke(app, "get_clipboard_history", {{"limit", 2147483648LL}, {"offset", 0}})
                    .contains("err"));
    EXPECT_TRUE(invoke(app, "delete_clipboard_item", {{"id", 3}}).contains("err"));

    EXPECT_EQ(search_hits(*db, "word2"), 1);
    EXPECT_EQ(invoke(app, "delete_clipboard_item", {{"id", "id-2"}}), ok(nullptr));
    EXPECT_EQ(ids(history(app)), (V{"id-4", "id-3", "id-1", "id-0"}));
    EXPECT_EQ(search_hits(*db, "word2"), 0);
    EXPECT_EQ(search_hits(*db, "word3"), 1);
    // A missing id answers like a delete.
    EXPECT_EQ(invoke(app, "delete_clipboard_item", {{"id", "no-such-id"}}), ok(nullptr));
    // A database error is answered as its text alone.
    {
      auto held = db->lock();
      ASSERT_TRUE(held.conn().execute("DROP TABLE clipboard_items"));
    }
    EXPECT_EQ(invoke(app, "get_clipboard_history", {{"limit", 1}, {"offset", 0}}),
              err("no such table: clipboard_items"));
  });
}

TEST(ClipboardMonitor, CapturesAndListsOnTheSidecarsFile) {
  test::TempDir tmp;
  std::string path;
  {
    testing::VelquinProcess sidecar(tmp.path());
    ASSERT_GT(sidecar.wait_for_port(), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
      if (e.path().extension() == ".db") path = e.path().string();
    }
  }
  ASSERT_FALSE(path.empty());
  auto db = open_store(path);
  {
    // The sidecar's own layout stays.
    auto held = db->lock();
    int cols = 0;
    ASSERT_TRUE(held.conn().query("SELECT count(*) FROM pragma_table_info('clipboard_items')", {},
                                  [&](const store::Row& r) -> base::Status {
                                    cols = static_cast<int>(*r.i64(0));
                                    return {};
                                  }));
    ASSERT_EQ(cols, 19);
    // A row the sidecar's way, with text times, from another user.
    ASSERT_TRUE(held.conn().execute_batch(
        "INSERT INTO users (id, email) VALUES ('u1', 'u1@example.test'); "
        "INSERT INTO teams (id, name, owner_id) VALUES ('t1', 'T', 'u1'); "
        "INSERT INTO clipboard_items (id, user_id, organization_id, content_type, content_text, "
        "created_at, updated_at, accessed_at) VALUES ('old', 'u1', 't1', 'text/plain', 'older', "
        "'2001-02-03 04:05:06', '2001-02-03 04:05:06', '2001-02-03 04:05:06')"));
  }
  auto monitor = std::make_shared<ClipboardMonitor>(db);
  testing::run_app(builder_for(db, monitor), [&](App& app) {
    xclip("on the shared file");
    invoke(app, "start_clipboard_monitor");
    ASSERT_TRUE(rows_become(app, 2)) << history(app).dump();
    auto rows = history(app);
    EXPECT_EQ(rows[0]["content_text"], "on the shared file");
    EXPECT_EQ(rows[0]["user_id"], "local");
    EXPECT_EQ(rows[0]["organization_id"], "local");
    EXPECT_EQ(rows[0]["sync_status"], "pending");
    EXPECT_TRUE(rows[0]["server_id"].is_null());
    EXPECT_EQ(rows[0]["created_at"], rows[0]["accessed_at"]);
    EXPECT_EQ(rows[1]["id"], "old");
    EXPECT_EQ(rows[1]["created_at"], 981173106);
    xclip("second capture");
    ASSERT_TRUE(rows_become(app, 3));
    EXPECT_EQ(invoke(app, "delete_clipboard_item", {{"id", "old"}}), ok(nullptr));
    EXPECT_EQ(history(app).size(), 2u);
    invoke(app, "stop_clipboard_monitor");
    EXPECT_TRUE(pump_until([] { return live_polling_tasks() == 0; }));
  });
  // The sidecar still opens and serves its file.
  testing::VelquinProcess again(tmp.path());
  EXPECT_GT(again.wait_for_port(), 0);
}

}  // namespace
}  // namespace velquin::clipboard
