// The shell's sync cycle, each figure beside a baseline measured in the same
// run:
// - a pull that brings 10,000 items (every item type) from a loopback server
//   and applies them into a sidecar-made file, beside inserting the same rows
//   into a copy of that file in one transaction with plain prepared SQL
//   (target at most 2x);
// - a push of one batch of 100 queue rows to a real team server (the sidecar
//   in server mode over a private PostgreSQL cluster), beside posting the same
//   kind of body to that server directly: the time the cycle adds (target
//   under 20 ms);
// - twenty members making their first pull of a 74,000-record workspace of
//   that server at once: the server's peak memory growth beside the size of
//   one answer (target at most 4x);
// - sixty members pulling that workspace at 16 KiB/s each while one other
//   member pushes ten items and pulls in a loop: that member's p99 round trip
//   beside the same loop with no slow pulls (target at most 3x), and how many
//   slow pulls, read at full speed once the window is over, arrived whole
//   with every seeded record (target all 60). A round trip or read that waits
//   120 s is cut and counted as a miss.
//
//   sync_bench [ITEMS RUNS]   (default 10000 5)
//
// BENCH_SLOW_PULL_SECS is the window in seconds for which the slow pulls are
// read slowly and the loop beside them runs (default 30; the loop alone runs
// as long). The server is the one of this build (VELQUIN_BINARY_DIR, when
// set, names another build's folder, to measure that one). Exits 1 when a
// target is missed and BENCH_STRICT=1.
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.hpp"
#include "bench/slow_pull.hpp"
#include "bench/team_bench.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/sync/client.hpp"
#include "desktop/src/sync/cycle.hpp"
#include "desktop/src/testing/team_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"
#include "tests/harness/velquin_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velquin;
using bench::Clock;
using bench::ms_since;
using nlohmann::json;

// Setup and run failures end with status 2, which keeps them apart from status 1, the missed
// target under BENCH_STRICT. The message goes to stderr because some callers run while `Quiet` has
// standard output pointed at /dev/null.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "sync_bench: %s\n", msg.c_str());
  std::exit(2);
}

// Takes a copy because it sorts, so the caller's run order stays as it was. The list must not be
// empty; `main` sees to that by refusing a run count below 1. Five values give index 2, and four
// give the mean of indexes 1 and 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
// Dereferences the result of `max_element`, so the list must hold at least one value.
double longest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
// Nearest-rank percentile, with no interpolation: 250 values give ceil(247.5) = 248, so index 247.
// With fewer than 100 values the rank equals the count and the result is simply the longest one,
// so a short window makes this figure depend on a single round trip. An empty list has no valid
// index.
double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1];
}

// One pulled item of each type in turn, with what its table row needs.
struct Row {
  std::string table;
  // Column name and value pairs in insert order. `plain_insert` builds the column list from the
  // names and numbers the parameters by the same positions, so the two cannot drift apart.
  std::vector<std::pair<std::string, json>> cols;
};

// Builds the same record twice: the returned JSON is the item as a pull answer carries it, and
// `row` is what the baseline inserts for it. A field changed in one half has to be changed in the
// other, or the two timings no longer cover the same data. Types rotate by `i % 9`, so 10,000
// items make 1,112 requests-or-collections style shares: remainder 0 gets 1,112 and the others
// 1,111. `row` is expected to arrive empty.
json item_of(int i, Row& row) {
  // Zero-padding to twelve digits keeps the UUID shape and makes each id unique: 7 ends in
  // 000000000007.
  const std::string id = fmt::format("5f0c2d7e-1b3a-4c55-9e61-{:012d}", i);
  const int64_t t = 1765000000 + i;
  json p;
  std::string type;
  switch (i % 9) {
    case 0:
      type = "collection";
      row.table = "collections";
      p = {{"name", fmt::format("Collection {}", i)},
           {"description", "d"},
           {"parent_id", nullptr},
           {"is_folder", false},
           {"sort_order", i},
           {"version", 1},
           {"updated_at", t}};
      // Payload fields that are null, here `parent_id`, are left out of the row so the column
      // takes its default. Booleans become 0 or 1, and `created_at` reuses `t` because this
      // payload has no such field. The request, environment, project and task rows follow the same
      // pattern.
      row.cols = {{"id", id},           {"user_id", "u"},  {"name", p["name"]},
                  {"description", "d"}, {"is_folder", 0},  {"sort_order", i},
                  {"version", 1},       {"created_at", t}, {"updated_at", t}};
      break;
    case 1:
      type = "request";
      row.table = "requests";
      p = {{"collection_id", "c"},
           {"name", fmt::format("Request {}", i)},
           {"description", nullptr},
           {"method", "GET"},
           {"url", "http://127.0.0.1:9/x"},
           {"headers", json::array({{{"k", "v"}}})},
           {"body_type", "none"},
           {"body_content", nullptr},
           {"timeout_ms", 30000},
           {"follow_redirects", true},
           {"pre_request_script", nullptr},
           {"post_request_script", nullptr},
           {"sort_order", i},
           {"version", 1},
           {"updated_at", t}};
      // The payload carries `headers` as a JSON array, while the table column gets the same value
      // as JSON text; `variables` of an environment is treated alike.
      row.cols = {{"id", id},
                  {"collection_id", "c"},
                  {"user_id", "u"},
                  {"name", p["name"]},
                  {"method", "GET"},
                  {"url", "http://127.0.0.1:9/x"},
                  {"headers", "[{\"k\":\"v\"}]"},
                  {"body_type", "none"},
                  {"timeout_ms", 30000},
                  {"follow_redirects", 1},
                  {"sort_order", i},
                  {"version", 1},
                  {"created_at", t},
                  {"updated_at", t}};
      break;
    case 2:
      type = "environment";
      row.table = "environments";
      p = {{"name", fmt::format("Env {}", i)},
           {"variables", json::array({{{"key", "h"}, {"value", "v"}}})},
           {"is_shared", true},
           {"updated_at", t}};
      row.cols = {{"id", id},          {"user_id", "u"},
                  {"name", p["name"]}, {"variables", "[{\"key\":\"h\",\"value\":\"v\"}]"},
                  {"is_shared", 1},    {"created_at", t},
                  {"updated_at", t}};
      break;
    case 3:
      type = "project";
      row.table = "projects";
      p = {{"name", fmt::format("Project {}", i)},
           {"description", "p"},
           {"key", "K"},
           {"color", "#fff"},
           {"icon", nullptr},
           {"visibility", "workspace"},
           {"status", "active"},
           {"columns", nullptr},
           {"sort_order", i},
           {"updated_at", t},
           {"organization_id", "org-1"}};
      row.cols = {{"id", id},
                  {"user_id", "u"},
                  {"organization_id", "org-1"},
                  {"name", p["name"]},
                  {"description", "p"},
                  {"key", "K"},
                  {"color", "#fff"},
                  {"visibility", "workspace"},
                  {"status", "active"},
                  {"sort_order", i},
                  {"created_at", t},
                  {"updated_at", t}};
      break;
    case 4:
      type = "task";
      row.table = "tasks";
      p = {{"project_id", "p"},         {"title", fmt::format("Task {}", i)},
           {"description", "t"},        {"status", "todo"},
           {"priority", "medium"},      {"assignee_id", nullptr},
           {"due_date", nullptr},       {"request_id", nullptr},
           {"attachments", nullptr},    {"tags", "[]"},
           {"sort_order", i},           {"updated_at", t},
           {"organization_id", "org-1"}};
      row.cols = {{"id", id},
                  {"project_id", "p"},
                  {"user_id", "u"},
                  {"organization_id", "org-1"},
                  {"title", p["title"]},
                  {"description", "t"},
                  {"status", "todo"},
                  {"priority", "medium"},
                  {"tags", "[]"},
                  {"sort_order", i},
                  {"created_at", t},
                  {"updated_at", t}};
      break;
    case 5:
      type = "task_comment";
      row.table = "task_comments";
      p = {{"task_id", "t"},
           {"user_id", "u"},
           {"content", fmt::format("Comment {}", i)},
           {"created_at", t}};
      row.cols = {{"id", id},
                  {"task_id", "t"},
                  {"user_id", "u"},
                  {"content", p["content"]},
                  {"created_at", t}};
      break;
    case 6:
      type = "clipboard_item";
      row.table = "clipboard_items";
      p = {{"id", id},
           {"user_id", "local"},
           {"organization_id", "local"},
           {"content_type", "text"},
           {"content_text", fmt::format("clip {}", i)},
           {"is_favorite", false},
           {"is_pinned", false},
           {"sync_status", "synced"},
           {"created_at", t},
           {"updated_at", t},
           {"accessed_at", t}};
      row.cols = {{"id", id},
                  {"user_id", "local"},
                  {"organization_id", "local"},
                  {"content_type", "text"},
                  {"content_text", p["content_text"]},
                  {"is_favorite", 0},
                  {"is_pinned", 0},
                  {"sync_status", "synced"},
                  {"created_at", t},
                  {"updated_at", t},
                  {"accessed_at", t}};
      break;
    case 7:
      type = "shortcut";
      row.table = "shortcuts";
      p = {{"id", id},
           {"user_id", "u"},
           {"name", "s"},
           {"shortcut_key", fmt::format("Ctrl+{}", i)},
           {"action_type", "open"},
           {"is_global", false},
           {"is_enabled", true},
           {"sync_status", "synced"},
           {"created_at", t},
           {"updated_at", t}};
      row.cols = {{"id", id},
                  {"user_id", "u"},
                  {"name", "s"},
                  {"shortcut_key", p["shortcut_key"]},
                  {"action_type", "open"},
                  {"is_global", 0},
                  {"is_enabled", 1},
                  {"sync_status", "synced"},
                  {"created_at", t},
                  {"updated_at", t}};
      break;
    default:
      type = "user_preferences";
      row.table = "user_preferences";
      // Preferences are keyed by user, so the item's id goes into `user_id` and the row has no
      // `id` column.
      p = {{"user_id", id},
           {"theme", "dark"},
           {"language", "en"},
           {"clipboard_history_limit", 100},
           {"clipboard_auto_sync", true},
           {"clipboard_auto_paste", false},
           {"clipboard_sound_enabled", false},
           {"search_fuzzy_enabled", true},
           {"search_case_sensitive", false},
           {"exclude_passwords", true},
           {"exclude_credit_cards", true},
           {"auto_clear_after_days", 30},
           {"notifications_enabled", true},
           {"notification_sound", false},
           {"advanced_settings", "{}"},
           {"created_at", t},
           {"updated_at", t}};
      row.cols.clear();
      // This payload has the table's columns one for one, so the row is copied from it. Booleans
      // must turn into integers here: `bind` knows nulls, integers and strings, and a boolean
      // would fall through to its string branch and throw.
      for (const auto& [k, v] : p.items()) {
        row.cols.emplace_back(k, v.is_boolean() ? json(v.get<bool>() ? 1 : 0) : v);
      }
      break;
  }
  return {{"item_type", type}, {"item_id", id}, {"operation", "upsert"}, {"payload", p}};
}

// `i` counts from 1, as SQLite numbers parameters. Anything that is neither null nor an integer is
// read as a string, so a float, boolean, array or object throws a type error.
void bind(sqlite3_stmt* st, int i, const json& v) {
  if (v.is_null()) {
    sqlite3_bind_null(st, i);
  } else if (v.is_number_integer()) {
    sqlite3_bind_int64(st, i, v.get<int64_t>());
  } else {
    const std::string s = v.get<std::string>();
    // SQLITE_TRANSIENT makes SQLite copy the text. `s` is gone when this branch ends, well before
    // the statement is stepped, so a static binding would leave a dangling pointer.
    sqlite3_bind_text(st, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
}

// The baseline: the same rows, one prepared INSERT per table, one transaction.
double plain_insert(const std::string& file, const std::vector<Row>& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("open baseline file");
  // The clock starts after the file is open and stops after the commit, so preparing the
  // statements and writing the transaction count, while finalizing and closing do not. The timing
  // of the sync pull likewise leaves out opening its file.
  auto t0 = Clock::now();
  sqlite3_exec(db, "PRAGMA foreign_keys = OFF; BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  std::map<std::string, sqlite3_stmt*> stmts;
  for (const auto& r : rows) {
    // The statement key is the table plus its column names, such as "collections,id,user_id,...",
    // so rows with another set of columns would get their own statement instead of being bound to
    // the wrong one.
    std::string key = r.table;
    for (const auto& c : r.cols) key += "," + c.first;
    // A reference into the map: a new key starts as a null pointer, and preparing through `&st`
    // fills the map's own slot, which later rows with that key reuse.
    auto& st = stmts[key];
    if (st == nullptr) {
      std::string names, marks;
      // Three columns id, user_id and name give "id, user_id, name" and "?, ?, ?", one mark for
      // each name in the same order.
      for (size_t i = 0; i < r.cols.size(); ++i) {
        names += (i ? ", " : "") + r.cols[i].first;
        marks += (i ? ", ?" : "?");
      }
      const std::string sql = "INSERT INTO " + r.table + " (" + names + ") VALUES (" + marks + ")";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    }
    for (size_t i = 0; i < r.cols.size(); ++i) bind(st, static_cast<int>(i + 1), r.cols[i].second);
    if (sqlite3_step(st) != SQLITE_DONE) die(std::string("baseline insert: ") + sqlite3_errmsg(db));
    // A statement that has been stepped must be reset before its parameters can be bound again for
    // the next row. The old bindings survive the reset, but rows sharing a statement have the same
    // columns, so each one is overwritten.
    sqlite3_reset(st);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double ms = ms_since(t0);
  for (auto& [k, st] : stmts) sqlite3_finalize(st);
  sqlite3_close(db);
  return ms;
}

// Standard output off while a cycle prints its per-item lines.
struct Quiet {
  int saved = -1;
  // Works on descriptor 1 itself, so it silences the whole process and not just the calling
  // thread. Flushing first sends text already buffered to the real output; otherwise it would land
  // in /dev/null with the cycle's lines.
  Quiet() {
    std::fflush(stdout);
    saved = ::dup(1);
    FILE* null = std::fopen("/dev/null", "w");
    ::dup2(fileno(null), 1);
    // Descriptor 1 is now its own duplicate of the open /dev/null, so closing the stream does not
    // affect it.
    std::fclose(null);
  }
  ~Quiet() {
    // The flush must come before the descriptor is put back, or lines still held in the buffer
    // would appear on the real output after all.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
};

// A member's round trips until `until`, each a push of the same ten items
// edited and a pull of what changed since its last pull: each one's time,
// and how many failed (an error answer, or none within the read limit).
struct RoundTrips {
  // Holds failed trips too, so a request that ran into the read limit weighs on the p99 instead of
  // vanishing from it.
  std::vector<double> ms;
  int failed = 0;
};
// `cursor` and `round` belong to the caller and carry over from call to call: each phase pulls
// from where the last one stopped and writes names not used before, so the pushes keep changing
// the items. `until` is checked between trips only, so the last trip may end after it. One
// connection is kept across trips as long as nothing throws.
RoundTrips round_trips(int port, const std::string& key, Clock::time_point until, int64_t& cursor,
                       int& round) {
  const test::HeaderList auth = {{"Authorization", "Bearer " + key}};
  const test::HeaderList push_headers = {{"Authorization", "Bearer " + key},
                                         {"Content-Type", "application/json"}};
  // The limit is handed to the push and the pull separately, so it bounds each request and not the
  // pair.
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(bench::SlowPull::kReadLimit);
  RoundTrips out;
  std::unique_ptr<test::HttpConnection> conn;
  while (Clock::now() < until) {
    json items = json::array();
    for (int i = 0; i < 10; ++i) {
      items.push_back({{"item_type", "collection"},
                       {"item_id", fmt::format("member-item-{}", i)},
                       {"operation", "update"},
                       {"payload",
                        {{"name", fmt::format("Edited {} ({})", i, round)},
                         {"organization_id", testing::kTeamOrg}}}});
    }
    ++round;
    const std::string push = json{{"items", items}}.dump();
    bool ok = false;
    const auto t0 = Clock::now();
    try {
      // Connecting happens inside the timed `try`, so an exception from it counts as a failed
      // trip, and a reconnect after a cut is part of the next trip's time.
      if (!conn) conn = std::make_unique<test::HttpConnection>(port);
      if (conn->Request("POST", "/api/v1/sync/push", push_headers, push, limit).status == 200) {
        auto pulled = conn->Request("GET", fmt::format("/api/v1/sync/pull?since={}", cursor), auth,
                                    "", limit);
        // Parsing runs with exceptions off: a malformed body gives a discarded value, `is_object`
        // is then false, and the trip counts as failed without dropping the connection.
        const auto answer = json::parse(pulled.body, nullptr, false);
        if (pulled.status == 200 && answer.is_object() && answer.contains("last_sync_timestamp")) {
          // Moves only after a good answer. After a failed trip the next pull asks from the same
          // point again, so no changes are skipped.
          cursor = answer["last_sync_timestamp"].get<int64_t>();
          ok = true;
        }
      }
    } catch (const std::exception&) {
      conn.reset();  // timed out or cut: the next round trip starts afresh
    }
    out.ms.push_back(ms_since(t0));
    out.failed += ok ? 0 : 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  // `atoi` gives 0 for text that is not a number, so this check catches such arguments as well as
  // zero and negative ones. The later medians rely on at least one run.
  if (items <= 0 || runs <= 0) die("usage: sync_bench [ITEMS RUNS]");
  const char* window_env = std::getenv("BENCH_SLOW_PULL_SECS");
  const int window_s = window_env ? std::atoi(window_env) : 30;
  if (window_s <= 0) die("BENCH_SLOW_PULL_SECS must be a number of seconds");
  // The tools find the sidecar beside this build unless told another.
  bench::use_this_build();

  // A sidecar-made file as the template every run copies.
  test::TempDir dir;
  std::string made;
  {
    testing::VelquinProcess sidecar(dir.path());
    if (sidecar.wait_for_port() <= 0) die("the sidecar did not start");
    sidecar.stop();
    made = dir.path() + "/com.velquin.app/com.velquin.app.db";
  }
  {
    // The shell's tables join the file as they do when a workspace opens.
    auto conn = store::Connection::open(dir.file("first.db"));
    store::LocalStore st(std::move(*conn));
    auto held = st.lock();
    Quiet q;
    if (auto s = store::open_database(held, made); !s) die(s.error().text());
  }

  // Items, rows and the serialized answer are built once, before any clock starts, and every run
  // uses the same ones.
  std::vector<Row> rows(static_cast<size_t>(items));
  json list = json::array();
  for (int i = 0; i < items; ++i) list.push_back(item_of(i, rows[static_cast<size_t>(i)]));
  // The timestamp lies above each item's `updated_at` of 1765000000 + i as long as there are fewer
  // than a million items.
  const std::string body = json{{"items", list}, {"last_sync_timestamp", 1765999999}}.dump();
  test::TestHttpServer pull_server;
  // The handler refers to `body` instead of owning it. That holds because `body` is declared
  // before the server and so is destroyed after it.
  pull_server.Handle("/api/v1/sync/pull", [&](const test::ServerRequest&) {
    test::ServerResponse r;
    r.body = body;
    return r;
  });
  auto client = sync::new_sync_client(pull_server.URL(""));

  std::vector<double> ours, bare;
  for (int r = 0; r < runs; ++r) {
    // Each run gets two new copies of the template. Reusing one would make the baseline insert ids
    // that are already there and turn the pull into updates of existing rows.
    const std::string a = dir.file(fmt::format("ours{}.db", r)),
                      b = dir.file(fmt::format("bare{}.db", r));
    fs::copy_file(made, a);
    fs::copy_file(made, b);
    bare.push_back(plain_insert(b, rows));
    auto conn = store::Connection::open(a);
    if (!conn) die(conn.error().text());
    store::LocalStore st(std::move(*conn));
    // This time covers fetching the answer over loopback, reading it and applying it, while the
    // baseline covers the inserts alone; the ratio therefore includes the transfer and parsing.
    auto t0 = Clock::now();
    base::Status done;
    {
      Quiet q;
      done = sync::pull_remote_changes(client, st);
    }
    ours.push_back(ms_since(t0));
    if (!done) die(done.error().text());
  }

  // The push: a real team server, rows of fresh ids each run.
  testing::TeamServer team;
  std::vector<double> cycle, direct;
  {
    const std::string file = dir.file("push.db");
    fs::copy_file(made, file);
    auto conn = store::Connection::open(file);
    store::LocalStore st(std::move(*conn));
    auto pusher = sync::new_sync_client(team.url());
    pusher.set_token(testing::TeamServer::token());
    // The tag and run number keep ids apart: "direct-0-99" and "cycle-0-99" never meet, and
    // neither do two runs. Each push thus creates new records instead of touching ones already on
    // the server.
    auto batch = [](int run, const char* tag) {
      json items = json::array();
      for (int i = 0; i < 100; ++i) {
        items.push_back(
            {{"item_type", "collection"},
             {"item_id", fmt::format("{}-{}-{}", tag, run, i)},
             {"operation", "create"},
             {"payload", {{"name", fmt::format("Pushed {}", i)}, {"description", "d"}}}});
      }
      return items;
    };
    // One extra round, because round 0 is dropped below: five runs mean six rounds and five kept
    // pairs. Direct and cycle pushes alternate, so a slow drift of the server touches both medians
    // alike.
    for (int r = 0; r < runs + 1; ++r) {
      const std::string direct_body = json{{"items", batch(r, "direct")}}.dump();
      auto t0 = Clock::now();
      auto answer = test::Request(team.port(), "POST", "/api/v1/sync/push",
                                  {{"Content-Type", "application/json"},
                                   {"Authorization", "Bearer " + testing::TeamServer::token()}},
                                  direct_body);
      const double d = ms_since(t0);
      if (answer.status != 200) die("direct push: " + answer.body);
      {
        // The lock lives in this block alone, so it is released before `push_pending_changes` is
        // handed the same store. Filling the queue is also kept outside the timed part.
        auto held = st.lock();
        for (const auto& it : batch(r, "cycle")) {
          if (auto s = held.conn().execute(
                  "INSERT INTO sync_queue (id, item_type, item_id, operation, payload, created_at) "
                  "VALUES "
                  "(?1, ?2, ?3, ?4, ?5, ?6)",
                  {base::NewUUID(), it["item_type"].get<std::string>(),
                   it["item_id"].get<std::string>(), it["operation"].get<std::string>(),
                   it["payload"].dump(), int64_t{1765000000}});
              !s) {
            die(s.error().text());
          }
        }
      }
      t0 = Clock::now();
      base::Status pushed;
      {
        Quiet q;
        pushed = sync::push_pending_changes(pusher, st, 100);
      }
      const double c = ms_since(t0);
      if (!pushed) die(pushed.error().text());
      if (r == 0) continue;  // the first of each warms the connections
      direct.push_back(d);
      cycle.push_back(c);
    }
  }

  // Twenty members' first pull of a large workspace, all at once: the
  // server's peak memory growth beside the size of one answer.
  constexpr int kMembers = 20, kRecords = 74000;
  // Half of the records are collections wc-1 to wc-37000, the other half requests wr-1 to
  // wr-37000. `1 + g % 37000` keeps each parent inside that range: g = 1 points at wc-2 and g =
  // 37000 at wc-1. Doubled braces are literal braces to `fmt::format`.
  team.exec(fmt::format(
      "INSERT INTO collections (id, organization_id, user_id, name, description, is_folder, "
      "sort_order, version) SELECT 'wc-' || g, '{0}', '{1}', 'Collection ' || g, 'A collection "
      "of the team workspace', false, g, 1 FROM generate_series(1, {2}) g;"
      "INSERT INTO requests (id, organization_id, collection_id, user_id, name, method, url, "
      "headers, body_content, body_type, timeout_ms, follow_redirects, sort_order, version) SELECT "
      "'wr-' || g, '{0}', 'wc-' || (1 + g % {2}), '{1}', 'Request ' || g, 'POST', "
      "'https://api.example.com/v1/items/' || g || '?expand=owner', "
      "'[{{\"key\":\"Accept\",\"value\":\"application/json\"}}]', '{{\"id\":' || g || '}}', "
      "'json', 30000, true, g, 1 FROM generate_series(1, {2}) g;",
      testing::kTeamOrg, testing::kTeamUser, kRecords / 2));
  // Finds the line of the server's /proc status that starts with `key` and turns its kB figure
  // into MiB: "VmRSS:  204800 kB" gives 200. `atof` skips the leading blanks and stops at the
  // unit. The key includes the colon, and a line that is not found gives 0.
  auto rss = [&](const char* key) {
    std::ifstream in("/proc/" + std::to_string(team.pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
    }
    return 0.0;
  };
  // One slot for each member, written by that member's thread alone and read after the joins, so
  // no lock is needed. Zero marks a failed pull.
  std::vector<size_t> answer_bytes(kMembers);
  double before = 0, peak = 0, pulls_ms = 0;
  {
    // One pull first, so the growth is that of the pulls, not of a cold server.
    auto warm = test::Request(team.port(), "GET", "/api/v1/sync/pull?since=0",
                              {{"Authorization", "Bearer " + testing::TeamServer::token()}});
    if (warm.status != 200) die("pull: " + warm.body);
    // Writing 5 to clear_refs makes Linux reset the process's peak resident size to its current
    // size. Without it, VmHWM could still show a peak from the push runs or the warm-up pull. The
    // temporary stream is closed at the end of the statement, so the write is done before `before`
    // is read.
    std::ofstream(("/proc/" + std::to_string(team.pid()) + "/clear_refs").c_str()) << "5";
    before = rss("VmRSS:");
    const auto t0 = Clock::now();
    std::vector<std::thread> members;
    for (int m = 0; m < kMembers; ++m) {
      // `m` is captured by value because the loop changes it while the threads run.
      members.emplace_back([&, m] {
        auto r = test::Request(team.port(), "GET", "/api/v1/sync/pull?since=0",
                               {{"Authorization", "Bearer " + testing::TeamServer::token()}});
        answer_bytes[static_cast<size_t>(m)] = r.status == 200 ? r.body.size() : 0;
      });
    }
    for (auto& t : members) t.join();
    pulls_ms = ms_since(t0);
    peak = rss("VmHWM:");
  }
  for (size_t n : answer_bytes) {
    if (n == 0) die("a member's pull failed");
  }
  const double answer_mib = static_cast<double>(answer_bytes[0]) / 1048576.0;
  // A server going from 300 to 420 MiB with a 40 MiB answer grew by 120 MiB, a ratio of 3.0, which
  // passes. The floor at zero covers a peak that reads below the starting size.
  const double growth = std::max(0.0, peak - before), growth_ratio = growth / answer_mib;
  const bool ok3 = growth_ratio <= 4.0;

  // Sixty members on slow links pull the workspace while another member
  // pushes and pulls; the same loop ran first with no slow pulls.
  constexpr int kSlow = 60;
  // In bytes a second. `read_paced` takes a quarter second's worth at once, here 4 KiB, so over a
  // 30 s window a slow pull reads about 480 KiB at most.
  constexpr double kSlowRate = 16 * 1024;
  std::vector<std::string> seeded;
  // These ids must match the ones the SQL above generates. `check_records` wants each of them
  // present but accepts others, so the items the measured member pushes meanwhile do no harm.
  for (int g = 1; g <= kRecords / 2; ++g) {
    seeded.push_back(fmt::format("wc-{}", g));
    seeded.push_back(fmt::format("wr-{}", g));
  }
  const std::string member = team.add_member("measured");
  std::vector<std::string> slow_keys;
  for (int i = 0; i < kSlow; ++i) slow_keys.push_back(team.add_member(fmt::format("slow{}", i)));
  // Starts from the database's own clock, in whole seconds, so the measured member asks for recent
  // changes instead of the whole workspace, and a difference between the clocks does not matter.
  int64_t cursor = std::stoll(team.exec("SELECT EXTRACT(EPOCH FROM now())::bigint"));
  int round = 0;
  const auto window = std::chrono::seconds(window_s);
  // A second of round trips first warms the member's connection and its items.
  round_trips(team.port(), member, Clock::now() + std::chrono::seconds(1), cursor, round);
  // Runs before any slow pull is opened, with the same window length as the loop beside them, so
  // the two p99 figures differ in the load and not in the duration.
  const RoundTrips alone = round_trips(team.port(), member, Clock::now() + window, cursor, round);
  RoundTrips beside;
  std::vector<size_t> window_bytes(kSlow);
  // `char` and not `bool`: the readers write neighbouring elements at the same time, and
  // `std::vector<bool>` packs them into shared words, which would be a data race.
  std::vector<char> ended_in_window(kSlow), whole(kSlow);
  double rest_s = 0;
  {
    std::atomic<bool> fast{false};
    // Taken before the connections are made, so opening sixty of them is part of the window. Each
    // constructor connects and sends its request in turn; reading begins once all are open.
    const auto t0 = Clock::now();
    std::vector<std::unique_ptr<bench::SlowPull>> slow;
    for (const auto& k : slow_keys)
      slow.push_back(std::make_unique<bench::SlowPull>(team.port(), k));
    std::vector<std::thread> readers;
    for (size_t i = 0; i < slow.size(); ++i) {
      readers.emplace_back([&, i] {
        slow[i]->read_paced(kSlowRate, fast);
        // The byte count and the ended flag have to be taken between the two reading phases, since
        // `read_rest` changes both. `check_records` comes last because it needs the finished
        // answer and gives up the body.
        window_bytes[i] = slow[i]->taken();
        ended_in_window[i] = slow[i]->ended();
        slow[i]->read_rest();
        whole[i] = slow[i]->check_records(seeded);
      });
    }
    // The thread uses `cursor`, `round` and `beside` of `main` by reference, so `main` must leave
    // them alone until the join.
    std::thread loop(
        [&] { beside = round_trips(team.port(), member, t0 + window, cursor, round); });
    std::this_thread::sleep_until(t0 + window);
    // One flag releases all sixty readers from pacing. A reader sees it after its current sleep, a
    // quarter second at most, or after a `recv` that is still waiting.
    fast = true;
    const auto t1 = Clock::now();
    loop.join();
    for (auto& t : readers) t.join();
    rest_s = std::chrono::duration<double>(Clock::now() - t1).count();
  }
  const double p_beside = p99(beside.ms), p_alone = p99(alone.ms), p_ratio = p_beside / p_alone;
  const int completed = static_cast<int>(std::count(whole.begin(), whole.end(), 1));
  const int ended_early =
      static_cast<int>(std::count(ended_in_window.begin(), ended_in_window.end(), 1));
  size_t slow_bytes = 0;
  for (size_t n : window_bytes) slow_bytes += n;
  // Failures are checked apart from the ratio, because a quick error answer would otherwise lower
  // the p99 and look like an improvement. A failure in the loop that ran alone also spoils the
  // comparison.
  const bool ok4 = p_ratio <= 3.0 && beside.failed == 0 && alone.failed == 0;
  const bool ok5 = completed == kSlow;

  const double o = median(ours), b = median(bare), ratio = o / b;
  // The difference of two medians, not the median of the differences. Medians of 31 ms and 14 ms
  // give 17 ms added and pass; the value can be negative, so it is printed with its sign.
  const double pc = median(cycle), pd = median(direct), added = pc - pd;
  const bool ok1 = ratio <= 2.0, ok2 = added < 20.0;
  std::printf("%-44s %11s %11s %8s %10s  %s\n", "benchmark", "ours", "baseline", "ratio", "target",
              "result");
  std::printf("%-44s %8.1f ms %8.1f ms %7.2fx %10s  %s\n",
              fmt::format("pull+apply {} items (vs plain SQL insert)", items).c_str(), o, b, ratio,
              "<= 2.00x", ok1 ? "PASS" : "MISS");
  std::printf("%-44s %8.1f ms %8.1f ms %+6.1fms %10s  %s\n",
              "push 100 rows (vs the server's own time)", pc, pd, added, "< +20 ms",
              ok2 ? "PASS" : "MISS");
  // In this row "ours" is the server's memory growth and "baseline" the size of one answer, both
  // in MiB.
  std::printf("%-44s %7.1f MiB %7.1f MiB %7.2fx %10s  %s\n",
              fmt::format("{} first pulls of {} records at once", kMembers, kRecords).c_str(),
              growth, answer_mib, growth_ratio, "<= 4.00x", ok3 ? "PASS" : "MISS");
  std::printf("%-44s %8.1f ms %8.1f ms %7.2fx %10s  %s\n",
              fmt::format("p99 push+pull, {} slow pulls (vs none)", kSlow).c_str(), p_beside,
              p_alone, p_ratio, "<= 3.00x", ok4 ? "PASS" : "MISS");
  // Here the columns are counts: 57 whole pulls out of 60 would print as 95% and a MISS, since the
  // target allows no loss.
  std::printf("%-44s %11d %11d %7.0f%% %10s  %s\n",
              fmt::format("{} slow pulls of {} records whole", kSlow, kRecords).c_str(), completed,
              kSlow, 100.0 * completed / kSlow, fmt::format("all {}", kSlow).c_str(),
              ok5 ? "PASS" : "MISS");
  std::printf(
      "  note: medians of %d runs; the pull answer is %.1f MiB from a loopback server, applied "
      "into a\n"
      "        sidecar-made file; the push goes to the sidecar in server mode over PostgreSQL; "
      "the\n"
      "        first pulls' figure is the server's peak memory growth beside one answer's size\n"
      "        (the twenty pulls took %.0f ms together)\n",
      runs, body.size() / 1048576.0, pulls_ms);
  // The average rate uses only bytes taken during the window: sixty pulls of 480 KiB each over 30
  // s give 16.0 KiB/s. A figure below the set rate means that data arrived more slowly than the
  // readers would take it, or that some answers had already ended.
  std::printf(
      "  note: the slow pulls were read at %.0f KiB/s for %d s (%.1f KiB/s each on average; %d "
      "had ended\n"
      "        by then), beside %zu round trips of the member (%d failed, the longest %.0f ms);\n"
      "        alone it made %zu (%d failed, the longest %.0f ms); read at full speed after the\n"
      "        window, the slow pulls' rest took %.1f s\n",
      kSlowRate / 1024, window_s, static_cast<double>(slow_bytes) / kSlow / 1024 / window_s,
      ended_early, beside.ms.size(), beside.failed, longest(beside.ms), alone.ms.size(),
      alone.failed, longest(alone.ms), rest_s);
  const char* strict = std::getenv("BENCH_STRICT");
  // Without BENCH_STRICT=1 a miss shows in the table alone and the exit status stays 0.
  return strict && std::string(strict) == "1" && !(ok1 && ok2 && ok3 && ok4 && ok5) ? 1 : 0;
}
