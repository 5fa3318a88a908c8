// A member's first sync of a team workspace: one larger than a pull used to
// be allowed, one behind a slow link, one whose link stops, and one past the
// pull's bound. The shell's own sync client, signed in as the team signs in,
// against the real team server (`velquin serve` over the run's PostgreSQL),
// its database seeded with SQL; where the link matters, a relay whose pace
// the test sets stands between them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

#include "desktop/src/sync/service.hpp"
#include "desktop/src/testing/desktop_peer.hpp"
#include "desktop/src/testing/metered_relay.hpp"
#include "desktop/src/testing/team_server.hpp"
#include "tests/harness/peak_memory.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::sync {
namespace {

using std::chrono::steady_clock;
using testing::Desktop;
using testing::MeteredRelay;
using testing::TeamServer;

constexpr int64_t kBodyBytes = 64 << 10;
constexpr const char* kPull = "GET /api/v1/sync/pull";
constexpr const char* kPush = "POST /api/v1/sync/push";

// Requests 1 to `n` of the team's organization, each with a body of 64 KiB
// that ends with its number.
void seed(TeamServer& server, int n) {
  server.exec(
      "INSERT INTO collections (id, organization_id, user_id, name, is_folder, sort_order, "
      "version) VALUES ('big-c', '" +
      std::string(testing::kTeamOrg) + "', '" + testing::kTeamUser +
      "', 'Big', false, 0, 1);"
      "INSERT INTO requests (id, organization_id, collection_id, user_id, name, method, url, "
      "body_type, body_content, sort_order, version) SELECT 'big-r-' || g, '" +
      testing::kTeamOrg + "', 'big-c', '" + testing::kTeamUser +
      "', 'Request ' || g, 'POST', 'http://127.0.0.1:9/items/' || g, 'text', lpad(g::text, " +
      std::to_string(kBodyBytes) + ", 'x'), g, 1 FROM generate_series(1, " + std::to_string(n) +
      ") g");
}

// Every seeded request is in the desktop's file, whole.
void expect_all_arrived(Desktop& d, int n) {
  EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM requests WHERE id LIKE 'big-r-%'"), std::to_string(n));
  EXPECT_EQ(d.scalar("SELECT SUM(length(body_content)) FROM requests WHERE id LIKE 'big-r-%'"),
            std::to_string(n * kBodyBytes));
  EXPECT_EQ(d.scalar("SELECT substr(body_content, -6) FROM requests WHERE id = 'big-r-" +
                     std::to_string(n) + "'"),
            ("xxxxxx" + std::to_string(n)).substr(std::to_string(n).size()));
  EXPECT_NE(d.cursor(), "0");
  EXPECT_NE(d.cursor(), "<none>");
}

// Past what a pull used to be allowed (256 MiB): 4,400 bodies of 64 KiB.
// The answer goes to a spool file, so the process never holds it.
TEST(FirstPull, AWorkspacePast256MiBArrivesWhole) {
  constexpr int kRequests = 4400;
  TeamServer server;
  seed(server, kRequests);
  Desktop a(server.url(), TeamServer::token(), HttpOptions{});
  test::PeakGrowth peak;
  const auto began = steady_clock::now();
  auto st = a.cycle();
  const auto took = std::chrono::duration<double>(steady_clock::now() - began).count();
  ASSERT_TRUE(st) << st.error().text();
  expect_all_arrived(a, kRequests);
  std::printf(
      "first sync of %d requests (%.0f MiB of bodies): %.1f s, peak growth %.0f MiB (VmHWM %ld "
      "MiB)\n",
      kRequests, static_cast<double>(kRequests * kBodyBytes) / (1 << 20), took, peak.MiB(),
      test::StatusKiB(::getpid(), "VmHWM") / 1024);
  if (test::kPeakMemoryMeasured) {
    EXPECT_LT(peak.MiB(), 128);
  }
}

// A pull through a link that keeps moving but takes longer than the whole
// time-out a request once had (30 s): the test lets 32 KiB through at a time,
// the next once the last has passed, until 31 s have gone by since the pull
// began, with most of the answer still to come; then the link opens.
TEST(FirstPull, ASlowLinkThatKeepsMovingIsNeverCut) {
  constexpr int kRequests = 320;  // 20 MiB; at most 10 MiB pass in the paced 31 s
  constexpr size_t kStep = 32 << 10;
  TeamServer server;
  seed(server, kRequests);
  MeteredRelay link(server.port());
  link.meter_from(kPull);
  Desktop a(link.url(), TeamServer::token(), HttpOptions{});
  std::atomic<bool> done = false;
  size_t at_open = 0;
  bool paced_long_enough = false;
  std::thread pace([&] {
    (void)test::WaitUntil([&] { return link.metering() || done; });  // the cycle says why not
    const auto began = steady_clock::now();
    while (!done) {
      if (steady_clock::now() - began > std::chrono::seconds(31)) {
        paced_long_enough = true;
        break;
      }
      link.allow(kStep);
      if (!test::WaitUntil([&] { return link.metered() == link.allowed() || done; })) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    at_open = link.metered();
    link.open();
  });
  auto st = a.cycle();
  done = true;
  pace.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(paced_long_enough);
  EXPECT_LT(at_open, link.metered()) << "the answer had all passed before the link opened";
  expect_all_arrived(a, kRequests);
}

// A link that stops moving ends the cycle once nothing has moved for the
// stall time (lowered here), whether a pull's answer stops halfway or a
// push's never comes; nothing of it is applied and the cursor stays. Once
// the link moves again, the next cycle takes everything.
struct Stall {
  const char* name;
  const char* held;    // the request from whose answer on the link stops
  size_t passed;       // of the held answers, before it stops
  bool queued_change;  // the desktop has a change waiting to be pushed
};

void PrintTo(const Stall& s, std::ostream* out) { *out << s.name; }

class FirstPullStall : public ::testing::TestWithParam<Stall> {};

TEST_P(FirstPullStall, AStoppedLinkEndsTheCycleWithNothingApplied) {
  constexpr int kRequests = 64;  // 4 MiB
  TeamServer server;
  seed(server, kRequests);
  MeteredRelay link(server.port());
  link.meter_from(GetParam().held);
  link.allow(GetParam().passed);
  auto http = testing::test_http();
  http.stall_secs = 3;
  Desktop a(link.url(), TeamServer::token(), http);
  if (GetParam().queued_change) {
    a.create("/api/v1/collections" + testing::kUser, {{"name", "Mine"}});
  }
  const std::string cursor = a.cursor();
  auto st = a.cycle();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("no data moved to or from the team server for 3 s"),
            std::string::npos)
      << st.error().text();
  // The stall is the held link's: everything allowed had passed.
  EXPECT_EQ(link.metered(), GetParam().passed);
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM requests WHERE id LIKE 'big-r-%'"), "0");
  EXPECT_EQ(a.cursor(), cursor);
  EXPECT_EQ(a.pending(), GetParam().queued_change ? "1" : "0");
  if (GetParam().queued_change) {
    EXPECT_EQ(link.requests(kPull), 0u);  // a failed push ends the cycle
  }

  link.open();
  auto again = a.cycle();
  ASSERT_TRUE(again) << again.error().text();
  expect_all_arrived(a, kRequests);
  EXPECT_EQ(a.pending(), "0");
}

INSTANTIATE_TEST_SUITE_P(Links, FirstPullStall,
                         ::testing::Values(Stall{"PullAnswerStopsHalfway", kPull, size_t{1} << 20,
                                                 false},
                                           Stall{"PushAnswerNeverComes", kPush, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pull past the bound (set low here) fails with a message that names the
// bound and its setting; the next cycle at the same cursor fails the same
// way without downloading it again. Once the cursor moves, the pull is
// another and is taken.
TEST(FirstPull, APullPastTheBoundIsRefusedOnceAndNotDownloadedAgain) {
  constexpr int kRequests = 64;  // 4 MiB
  TeamServer server;
  seed(server, kRequests);
  MeteredRelay link(server.port());
  auto http = testing::test_http();
  http.max_pull_mb = 1;
  Desktop a(link.url(), TeamServer::token(), http);
  const std::string cursor = a.cursor();
  auto first = a.cycle();
  ASSERT_FALSE(first);
  const std::string message = first.error().text();
  EXPECT_NE(message.find("1 MB"), std::string::npos) << message;
  EXPECT_NE(message.find("SYNC_MAX_PULL_MB"), std::string::npos) << message;
  EXPECT_EQ(link.requests(kPull), 1u);
  EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM requests WHERE id LIKE 'big-r-%'"), "0");
  EXPECT_EQ(a.cursor(), cursor);

  auto second = a.cycle();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), message);
  EXPECT_EQ(link.requests("GET /api/v1/sync/status"), 2u);
  EXPECT_EQ(link.requests(kPull), 1u) << "the same pull was downloaded again";
  auto status = read_sync_status(a.service());
  EXPECT_EQ(status.status, "error");
  EXPECT_EQ(status.message.value_or(""), message);

  const std::string later = server.exec("SELECT extract(epoch FROM now())::bigint + 60");
  a.exec("INSERT INTO sync_metadata (key, value, updated_at) VALUES ('last_sync_timestamp', '" +
         later + "', 0) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  auto third = a.cycle();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(link.requests(kPull), 2u);
}

}  // namespace
}  // namespace velquin::sync
