// The team server's pushes under a crowd, each figure beside a baseline
// measured in the same run:
// - twelve members each pushing six times forty of the same sixty records
//   at once, every push in an order of its own: the time until all are
//   stored and the share of first sends answered 503, beside the same pushes
//   with their items in id order (targets: no 503, at most 2x the time);
//   once through one server, and once through two servers over one database
//   (half the members on each), where only the database orders the pushes;
// - thirty members pushing a row that another session holds: the longest
//   any of them waits for its answer, beside the 30 s bound (target: within
//   it, every one answered 503), and a pull of another member meanwhile,
//   beside the same pull with no row held (target at most 3x);
// - one member of another organization flooding the line (a long push of
//   her own records, and sixteen threads sending a push of one of them
//   again and again while it runs) beside two members who each push a
//   batch of a hundred shared records four times, at once: their time and
//   their first sends answered 503, beside the same pushes with no flood
//   (target: no 503; the time is shown beside it, with no target: what the
//   flood costs them there is the database pool's, which keeps 5 idle
//   connections and so opens one for most of the flood's calls).
//
//   push_crowd_bench
//
// The server is the one of this build (VELQUIN_BINARY_DIR, when set, names
// another build's folder). Exits 1 when a target is missed and
// BENCH_STRICT=1.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/team_bench.hpp"
#include "desktop/src/testing/team_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"

namespace {

using namespace velquin;
using bench::Clock;
using bench::ms_since;
using nlohmann::json;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "push_crowd_bench: %s\n", msg.c_str());
  std::exit(2);
}

json collections(const std::vector<std::string>& ids, const std::string& name) {
  json items = json::array();
  for (const auto& id : ids) {
    items.push_back({{"item_type", "collection"},
                     {"item_id", id},
                     {"operation", "update"},
                     {"payload", {{"name", name}, {"organization_id", testing::kTeamOrg}}}});
  }
  return json{{"items", items}};
}

test::HttpResponse push(int port, const std::string& key, const json& body) {
  return test::Request(port, "POST", "/api/v1/sync/push",
                       {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
                       body.dump());
}

struct Crowd {
  double ms = 0;  // until every push was stored
  int pushes = 0;
  int busy = 0;  // first sends answered 503
};

constexpr int kMembers = 12, kPushes = 6, kRecords = 60, kPerPush = 40;

// Each member (one a key) sends `pushes` pushes one after another, all
// members at once: push p of member m is `body(m, p)`, through `portOf(m)`.
// Every push answered 503 is sent again, as a desktop's next cycle does;
// `what` names them if one fails.
Crowd together(const std::vector<std::string>& keys, int pushes,
               const std::function<int(int)>& portOf, const std::function<json(int, int)>& body,
               const char* what) {
  const int n = static_cast<int>(keys.size());
  Crowd out;
  std::atomic<int> busy{0}, failed{0};
  std::latch start(n + 1);
  std::vector<std::thread> members;
  for (int m = 0; m < n; ++m) {
    members.emplace_back([&, m] {
      const int port = portOf(m);
      start.arrive_and_wait();
      for (int p = 0; p < pushes; ++p) {
        const json pushed = body(m, p);
        for (bool first = true;; first = false) {
          auto r = push(port, keys[static_cast<size_t>(m)], pushed);
          if (r.status == 503) {
            if (first) ++busy;
            continue;
          }
          if (r.status != 200) ++failed;
          break;
        }
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  for (auto& t : members) t.join();
  out.ms = ms_since(t0);
  out.pushes = n * pushes;
  out.busy = busy;
  if (failed > 0) die(fmt::format("{} {} failed", failed.load(), what));
  return out;
}

// The crowd through `servers` (member m on server m % n), each push forty of
// the records in an order of its own (or in id order).
Crowd crowd(const std::vector<testing::TeamServer*>& servers, const std::vector<std::string>& keys,
            const std::vector<std::string>& ids, bool idOrder, int round) {
  std::vector<std::mt19937> randoms;
  for (int m = 0; m < kMembers; ++m)
    randoms.emplace_back(static_cast<unsigned>(1000 * round + m + 1));
  return together(
      keys, kPushes,
      [&](int m) { return servers[static_cast<size_t>(m) % servers.size()]->port(); },
      [&](int m, int p) {
        std::vector<std::string> order = ids;
        std::shuffle(order.begin(), order.end(), randoms[static_cast<size_t>(m)]);
        order.resize(kPerPush);
        if (idOrder) std::sort(order.begin(), order.end());
        return collections(order, fmt::format("r{}-m{}-p{}", round, m, p));
      },
      "crowded pushes");
}

constexpr int kEditors = 2, kEdits = 4, kShared = 100;
constexpr int kFlooders = 16, kFloodRecords = 40000;

// The editors' pushes of the same hundred records.
Crowd edits(int port, const std::vector<std::string>& keys, int round) {
  std::vector<std::string> ids;
  for (int i = 0; i < kShared; ++i) ids.push_back(fmt::format("edited-{:03}", i));
  return together(
      keys, kEdits, [port](int) { return port; },
      [&](int e, int p) { return collections(ids, fmt::format("r{}-e{}-p{}", round, e, p)); },
      "editors' pushes");
}

}  // namespace

int main() {
  bench::use_this_build();
  testing::TeamServer team;
  testing::TeamServer second(testing::TeamServer::SameDatabaseAs{team});
  std::vector<std::string> keys;
  for (int m = 0; m < kMembers; ++m) keys.push_back(team.add_member(fmt::format("m{}", m)));
  std::vector<std::string> ids;
  for (int i = 0; i < kRecords; ++i) ids.push_back(fmt::format("shared-{:02}", i));
  if (push(team.port(), keys[0], collections(ids, "before")).status != 200) die("seeding failed");

  // The same number of pushes, one after another, from one member.
  const auto s0 = Clock::now();
  for (int p = 0; p < kMembers * kPushes; ++p) {
    std::vector<std::string> some(ids.begin(), ids.begin() + kPerPush);
    if (push(team.port(), keys[0], collections(some, fmt::format("seq-{}", p))).status != 200) {
      die("a push one after another failed");
    }
  }
  const double sequential = ms_since(s0);
  const Crowd one = crowd({&team}, keys, ids, false, 1);
  const Crowd oneSorted = crowd({&team}, keys, ids, true, 2);
  const Crowd two = crowd({&team, &second}, keys, ids, false, 3);
  const Crowd twoSorted = crowd({&team, &second}, keys, ids, true, 4);

  // A row held by a session of the bench's own while thirty members push it.
  constexpr int kHeldPushers = 30;
  std::vector<std::string> heldKeys;
  for (int i = 0; i < kHeldPushers; ++i) heldKeys.push_back(team.add_member(fmt::format("h{}", i)));
  // The median of five pulls.
  auto pull = [&] {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = Clock::now();
      auto r = test::Request(team.port(), "GET", "/api/v1/sync/pull?since=0",
                             {{"Authorization", "Bearer " + keys[1]}});
      if (r.status != 200) die(fmt::format("a pull answered {}", r.status));
      ms.push_back(ms_since(t0));
    }
    std::sort(ms.begin(), ms.end());
    return ms[2];
  };
  const double pullAlone = pull();
  test::PostgresSession holder(team.database_url());
  holder.Exec("BEGIN");
  holder.Exec("SELECT id FROM collections WHERE id = 'shared-00' FOR UPDATE");
  std::vector<double> waited(kHeldPushers);
  std::atomic<int> busyHeld{0};
  std::vector<std::thread> pushers;
  for (int i = 0; i < kHeldPushers; ++i) {
    pushers.emplace_back([&, i] {
      const auto t0 = Clock::now();
      auto r = push(team.port(), heldKeys[static_cast<size_t>(i)],
                    collections({"shared-00"}, fmt::format("held by h{}", i)));
      waited[static_cast<size_t>(i)] = ms_since(t0);
      if (r.status == 503 && r.Header("Retry-After") == "5") ++busyHeld;
    });
  }
  // Once one of them waits for the row.
  while (team.row_lock_waiters() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double pullBeside = pull();
  for (auto& t : pushers) t.join();
  holder.Exec("COMMIT");
  const double longest = *std::max_element(waited.begin(), waited.end());
  constexpr double kBoundMs = 30000;

  // One member's flood beside two editors.
  team.add_organization("org-flood");
  const std::string flooder = team.add_member("flooder", "org-flood");
  const std::vector<std::string> editorKeys = {team.add_member("e0"), team.add_member("e1")};
  const Crowd calm = edits(team.port(), editorKeys, 1);
  json longPush = json::array();
  for (int i = 0; i < kFloodRecords; ++i) {
    longPush.push_back({{"item_type", "collection"},
                        {"item_id", fmt::format("flood-{:05}", i)},
                        {"operation", "create"},
                        {"payload", {{"name", "flood"}, {"organization_id", "org-flood"}}}});
  }
  const json longBody = json{{"items", longPush}};
  const json againBody =
      json{{"items",
            {{{"item_type", "collection"},
              {"item_id", "flood-00000"},
              {"operation", "update"},
              {"payload", {{"name", "again"}, {"organization_id", "org-flood"}}}}}}};
  std::atomic<bool> longDone{false}, stop{false};
  std::atomic<int> floodSent{0}, floodBusy{0};
  double longMs = 0;
  std::thread longThread([&] {
    const auto t0 = Clock::now();
    auto r = push(team.port(), flooder, longBody);
    longMs = ms_since(t0);
    if (r.status != 200) die(fmt::format("the long push answered {}", r.status));
    longDone = true;
  });
  // Once it writes (its session is in its transaction, between statements or in one).
  while (team.exec("SELECT COUNT(*) FROM pg_stat_activity WHERE state IN ('active', 'idle in "
                   "transaction') AND query LIKE 'INSERT INTO collections%'") == "0" &&
         !longDone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::thread> flood;
  for (int i = 0; i < kFlooders; ++i) {
    flood.emplace_back([&] {
      while (!stop) {
        auto r = push(team.port(), flooder, againBody);
        ++floodSent;
        if (r.status == 503) ++floodBusy;
      }
    });
  }
  while (floodSent < kFlooders) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Crowd flooded = edits(team.port(), editorKeys, 2);
  const bool floodedThroughout = !longDone;
  stop = true;
  for (auto& t : flood) t.join();
  longThread.join();

  auto share = [](const Crowd& c) { return 100.0 * c.busy / c.pushes; };
  const bool ok1 = one.busy == 0 && one.ms <= 2 * oneSorted.ms;
  const bool ok2 = two.busy == 0 && two.ms <= 2 * twoSorted.ms;
  const bool ok3 = longest <= kBoundMs && busyHeld == kHeldPushers;
  const bool ok4 = pullBeside <= 3 * std::max(pullAlone, 1.0);
  const bool ok5 = floodedThroughout && flooded.busy == 0;
  std::printf("%-50s %11s %11s %8s %10s  %s\n", "benchmark", "ours", "baseline", "ratio", "target",
              "result");
  std::printf("%-50s %8.0f ms %8.0f ms %7.2fx %10s  %s\n",
              fmt::format("{} crowded pushes, own orders (vs id order)", one.pushes).c_str(),
              one.ms, oneSorted.ms, one.ms / oneSorted.ms, "<= 2.00x", ok1 ? "PASS" : "MISS");
  std::printf("%-50s %9.1f %% %9.1f %% %8s %10s  %s\n", "  their first sends answered 503",
              share(one), share(oneSorted), "", "0 %", one.busy == 0 ? "PASS" : "MISS");
  std::printf("%-50s %8.0f ms %8.0f ms %7.2fx %10s  %s\n",
              "the same over two servers (vs id order)", two.ms, twoSorted.ms,
              two.ms / twoSorted.ms, "<= 2.00x", ok2 ? "PASS" : "MISS");
  std::printf("%-50s %9.1f %% %9.1f %% %8s %10s  %s\n", "  their first sends answered 503",
              share(two), share(twoSorted), "", "0 %", two.busy == 0 ? "PASS" : "MISS");
  std::printf("%-50s %8.0f ms %8.0f ms %7.2fx %10s  %s\n",
              fmt::format("{} pushes of a held row: longest answer", kHeldPushers).c_str(), longest,
              kBoundMs, longest / kBoundMs, "<= 1.00x", ok3 ? "PASS" : "MISS");
  std::printf("%-50s %8.1f ms %8.1f ms %7.2fx %10s  %s\n", "  a pull beside them (vs no row held)",
              pullBeside, pullAlone, pullBeside / std::max(pullAlone, 1.0), "<= 3.00x",
              ok4 ? "PASS" : "MISS");
  std::printf(
      "%-50s %8.0f ms %8.0f ms %7.2fx %10s  %s\n",
      fmt::format("{} pushes of {} shared, beside a flood (vs none)", flooded.pushes, kShared)
          .c_str(),
      flooded.ms, calm.ms, flooded.ms / calm.ms, "-", "info");
  std::printf("%-50s %9.1f %% %9.1f %% %8s %10s  %s\n", "  their first sends answered 503",
              share(flooded), share(calm), "", "0 %", ok5 ? "PASS" : "MISS");
  std::printf(
      "  note: %d members, %d records, %d pushes of %d each; a push answered 503 is sent again at "
      "once;\n"
      "        the same number of pushes one after another took %.0f ms; %d of the %d pushes of "
      "the held\n"
      "        row were answered 503 with Retry-After\n",
      kMembers, kRecords, one.pushes, kPerPush, sequential, busyHeld.load(), kHeldPushers);
  std::printf(
      "  note: the flood: %d threads of one member sent %d pushes of a record of her long push "
      "(%d items,\n"
      "        %.0f ms), %d of them answered 503%s\n",
      kFlooders, floodSent.load(), kFloodRecords, longMs, floodBusy.load(),
      floodedThroughout ? "" : "; the long push ended before the editors did (MISS)");
  const char* strict = std::getenv("BENCH_STRICT");
  return strict && std::string(strict) == "1" && !(ok1 && ok2 && ok3 && ok4 && ok5) ? 1 : 0;
}
