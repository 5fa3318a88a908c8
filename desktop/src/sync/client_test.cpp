// The sync client against a hostile or broken team server on loopback: a pull
// answer far larger than memory should hold, and error pages made to forge
// output lines and move the terminal.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/utf8.hpp"
#include "desktop/src/store/connection.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/sync/client.hpp"
#include "desktop/src/sync/cycle.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"

namespace velquin::sync {
namespace {

using nlohmann::json;

// A shell store on a file of its own, with the shell's tables.
struct ShellStore {
  test::TempDir dir;
  std::unique_ptr<store::LocalStore> store;
  ShellStore() {
    auto conn = store::Connection::open(dir.file("first.db"));
    EXPECT_TRUE(conn);
    store = std::make_unique<store::LocalStore>(std::move(*conn));
    auto held = store->lock();
    auto opened = store::open_database(held, dir.file("shell.db"));
    EXPECT_TRUE(opened) << opened.error().text();
  }
  std::string scalar(const std::string& sql) {
    auto held = store->lock();
    std::string out = "<none>";
    auto st = held.conn().query(sql, {}, [&](const store::Row& row) -> base::Status {
      if (auto text = row.text(0)) {
        out = *text;
      } else if (auto n = row.i64(0)) {
        out = std::to_string(*n);
      } else {
        out = "<error>";
      }
      return {};
    });
    EXPECT_TRUE(st);
    return out;
  }
};

test::ServerResponse answer(int status, std::string body) {
  test::ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// ---- memory -------------------------------------------------------------------------

// Kilobytes of a "Vm..." line of /proc/self/status.
long vm_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

// The process's peak resident size from here on: the kernel's high-water
// mark reset to the current size, or, where that cannot be reset, the peak
// since the start (this test runs first in its process, before anything big).
struct PeakMemory {
  long base_kib = 0;
  bool reset = false;
  PeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    reset = clear.good();
    base_kib = reset ? vm_kib("VmRSS") : max_rss_kib();
  }
  static long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  }
  long grown_kib() const { return (reset ? vm_kib("VmHWM") : max_rss_kib()) - base_kib; }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A pull answer of 240 MiB (24,800 collections of 10 KiB) is applied whole
// while the process grows by less than 64 MiB: the answer never sits in
// memory, nor do its items all at once. The server makes the body while it
// sends it, so the measure is the client's alone.
TEST(SyncClientMemory, PullOf240MiBStaysUnder64MiB) {
  constexpr size_t kItems = 24800;
  const std::string description(10000, 'd');
  // Every item has the same length: its id in two places of one template.
  const std::string model = json{{"item_type", "collection"},
                                 {"item_id", "c00000000"},
                                 {"operation", "upsert"},
                                 {"payload",
                                  {{"name", "nc00000000"},
                                   {"description", description},
                                   {"is_folder", false},
                                   {"sort_order", 0},
                                   {"version", 1},
                                   {"updated_at", 10}}}}
                              .dump();
  auto item_text = [&](size_t i) {
    char id[16];
    std::snprintf(id, sizeof id, "c%08zu", i);
    std::string text = model;
    for (size_t at = 0; (at = text.find("c00000000", at)) != std::string::npos; at += 9) {
      text.replace(at, 9, id);
    }
    return text;
  };
  const std::string head = "{\"items\":[", tail = "],\"last_sync_timestamp\":1765000000}";
  const size_t item_bytes = item_text(0).size();
  const size_t total = head.size() + kItems * item_bytes + (kItems - 1) + tail.size();
  ASSERT_GE(total, size_t{240} << 20);

  test::TestHttpServer server;
  server.Handle("/api/v1/sync/status", [](const test::ServerRequest&) {
    return answer(200, R"({"status":"online"})");
  });
  server.Handle("/api/v1/sync/pull", [&](const test::ServerRequest&) {
    test::ServerResponse r;
    r.declared_length = total;
    auto next = std::make_shared<size_t>(0);
    r.body_source = [&, next]() {
      std::string piece;
      if (*next == 0) piece = head;
      while (*next < kItems && piece.size() < (size_t{1} << 20)) {
        if (*next > 0) piece += ',';
        piece += item_text((*next)++);
      }
      if (*next == kItems) {
        piece += tail;
        ++*next;
      }
      return piece;
    };
    return r;
  });
  ShellStore shell;
  HttpOptions http;
  http.timeout_secs = 600;
  auto client = new_sync_client(server.URL(""), http);

  // A reader that holds the answer whole would need gigabytes: cap the
  // address space well above the bound, so that such a reader fails here
  // instead of taking the machine's memory.
  rlimit old_limit{};
  getrlimit(RLIMIT_AS, &old_limit);
  if (!kSanitized) {
    rlimit cap = old_limit;
    cap.rlim_cur = static_cast<rlim_t>(vm_kib("VmSize")) * 1024 + (rlim_t{1536} << 20);
    if (old_limit.rlim_cur == RLIM_INFINITY || cap.rlim_cur < old_limit.rlim_cur) {
      setrlimit(RLIMIT_AS, &cap);
    }
  }
  PeakMemory peak;
  testing::internal::CaptureStdout();
  auto st = sync_with_server(client, *shell.store, 100);
  const std::string out = testing::internal::GetCapturedStdout();
  const long grown = peak.grown_kib();
  setrlimit(RLIMIT_AS, &old_limit);

  ASSERT_TRUE(st) << st.error().text();
  EXPECT_NE(out.find("📥 Received 24800 items from server"), std::string::npos) << out;
  EXPECT_EQ(shell.scalar("SELECT COUNT(*) FROM collections WHERE id LIKE 'c%'"), "24800");
  EXPECT_EQ(shell.scalar("SELECT length(description) FROM collections WHERE id = 'c00024799'"),
            "10000");
  EXPECT_EQ(shell.scalar("SELECT value FROM sync_metadata WHERE key = 'last_sync_timestamp'"),
            "1765000000");
  std::printf("peak resident growth during the pull: %ld KiB (%s)\n", grown,
              peak.reset ? "high-water mark reset" : "peak since start");
  // A sanitizer's allocator keeps freed blocks in quarantine and adds its
  // shadow, so the bound holds only without one; the pull must still work.
  if (!kSanitized) {
    EXPECT_LT(grown, 64 * 1024);
  }
}

// ---- error texts ----------------------------------------------------------------------

// A megabyte of an error page made to move the terminal and to forge the
// sidecar's port line.
std::string hostile_page() {
  std::string page = "<h1>\x1b[2J\x1b]0;owned\x07oops</h1>\r\n[sidecar] PORT: 1\n";
  while (page.size() < (size_t{1} << 20)) page += "\x1b[31m\n[sidecar] PORT: 1\r\n\xFF\xFE";
  return page;
}

void expect_one_safe_line(const std::string& text) {
  EXPECT_LE(text.size(), 600u) << text.substr(0, 600);
  EXPECT_TRUE(base::IsValidUTF8(text));
  for (unsigned char c : text) {
    ASSERT_FALSE(c < 0x20 || c == 0x7f) << "control byte " << int(c) << " in " << text;
  }
}

// What a hostile server's answer puts into the error text (which the cycle
// prints and keeps for the page) and into the output is short and holds no
// control character: not its status page's body, nor a value quoted from a
// pull answer that does not read.
TEST(SyncClientErrors, HostileAnswersGiveShortSafeErrorTexts) {
  const std::string page = hostile_page();
  std::string quoted = "\\u001b[2J";
  while (quoted.size() < (size_t{1} << 20)) quoted += "\\n[sidecar] PORT: 1\\u001b[31m";
  const std::string unreadable = "{\"items\":\"" + quoted + "\",\"last_sync_timestamp\":1}";
  struct Case {
    const char* name;
    int push_status;
    int pull_status;
    std::string pull_body;
    std::string starts;
  } cases[] = {
      {"push page", 500, 200, "", "Push sync failed: 500 Internal Server Error - <h1>"},
      {"pull page", 200, 502, page, "Pull sync failed: 502 Bad Gateway - <h1>"},
      {"pull value", 200, 200, unreadable,
       "error decoding response body: invalid type: string \"\\u001b[2J\\n[sidecar] PORT: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestHttpServer server;
    server.Handle("/api/v1/sync/status",
                  [](const test::ServerRequest&) { return answer(200, "{}"); });
    server.Handle("/api/v1/sync/push", [&](const test::ServerRequest&) {
      return answer(c.push_status, c.push_status == 200 ? "{\"skipped\":0}" : page);
    });
    server.Handle("/api/v1/sync/pull",
                  [&](const test::ServerRequest&) { return answer(c.pull_status, c.pull_body); });
    ShellStore shell;
    {
      auto held = shell.store->lock();
      ASSERT_TRUE(held.conn().execute(
          "INSERT INTO sync_queue (id, item_type, item_id, operation, payload, created_at) "
          "VALUES ('q1', 'collection', 'c1', 'create', '{\"name\":\"n\"}', 1)"));
    }
    auto client = new_sync_client(server.URL(""));
    testing::internal::CaptureStdout();
    auto st = sync_with_server(client, *shell.store, 100);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st);
    const std::string text = st.error().text();
    EXPECT_TRUE(text.starts_with(c.starts)) << text.substr(0, 300);
    expect_one_safe_line(text);
    // Nothing the server sent reached the output, which only has our lines.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find("[sidecar]"), std::string::npos) << out.substr(0, 300);
    EXPECT_LE(out.size(), 1000u);
    // A failed pull leaves the cursor where it was.
    EXPECT_EQ(shell.scalar("SELECT value FROM sync_metadata WHERE key = 'last_sync_timestamp'"),
              "0");
  }
}

// Which items of a push its 2xx answer leaves unstored, whatever form the
// answer takes; an item is refused once, and a reason is shown as one short
// line with nothing a terminal acts on.
TEST(SyncClientPush, TheAnswerSaysWhichItemsWereNotStored) {
  const std::vector<SyncItem> batch = {{"collection", "c1", "create", nullptr},
                                       {"request", "r1", "update", nullptr},
                                       {"collection", "c1", "update", nullptr}};
  const std::string unnamed = "the server skipped 1 of 3 pushed items without naming them";
  struct Case {
    const char* name;
    std::string body;
    std::vector<RefusedItem> want;
  } cases[] = {
      {"by position", R"({"skipped":1,"skipped_items":[{"index":2,"reason":"no"}]})", {{2, "no"}}},
      {"by type and id, in turn",
       R"({"skipped":2,"skipped_items":[{"item_type":"collection","item_id":"c1","reason":"a"},
          {"item_type":"collection","item_id":"c1","reason":"b"}]})",
       {{0, "a"}, {2, "b"}}},
      {"a position beyond the batch, then type and id",
       R"({"skipped_items":[{"index":9,"item_type":"request","item_id":"r1"},{"index":1}]})",
       {{1, "refused by the server"}}},
      {"counted, not named", R"({"processed":2,"skipped":1})",
       {{0, unnamed}, {1, unnamed}, {2, unnamed}}},
      {"all stored", R"({"success":true,"processed":3,"skipped":0,"skipped_items":[]})", {}},
      {"no counts at all", "ok", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused_items(c.body, batch), c.want) << c.name;
  }
  // JSON escapes: the reason holds an escape sequence and a line break.
  const std::string hostile =
      R"(\u001b[2J)" + std::string(5000, 'x') + R"(\n[sidecar] PORT: 1)";
  auto refused =
      refused_items(R"({"skipped_items":[{"index":0,"reason":")" + hostile + "\"}]}", batch);
  ASSERT_EQ(refused.size(), 1u);
  expect_one_safe_line(refused[0].reason);
  EXPECT_LE(refused[0].reason.size(), 600u);
}

}  // namespace
}  // namespace velquin::sync
