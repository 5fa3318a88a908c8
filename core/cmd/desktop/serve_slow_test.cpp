// The team server beside members on slow links, as they meet it: the real
// `velquin serve` over the run's PostgreSQL, a workspace of thousands of
// records, and members whose pulls are read a few KiB at a time with small
// receive buffers. A member who reads, however slowly, gets the whole pull;
// while such pulls wait for their readers, the rest of the team is served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.hpp"
#include "desktop/src/testing/team_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/peak_memory.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::sidecar {
namespace {

using nlohmann::json;
using testing::kTeamOrg;
using testing::kTeamUser;
using testing::TeamServer;

// `rows` collections of the team, each with a description of about 1 KB.
void seedWorkspace(TeamServer& team, int rows) {
  team.exec(std::string("INSERT INTO collections (id, user_id, organization_id, name, description) "
                        "SELECT 'c-' || g, '") +
            kTeamUser + "', '" + kTeamOrg + "', 'n' || g, repeat('x', 1000) FROM generate_series(1, " +
            std::to_string(rows) + ") g");
}

// A member's pull over a connection of its own, read only as the test says.
// Its receive buffer is a few KiB, so what it has not read stays with the
// server. Every read waits at most the safety net.
class SlowPull {
 public:
  SlowPull(int port, const std::string& credential) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const auto net = std::chrono::duration_cast<std::chrono::seconds>(test::kSafetyNet).count();
    timeval tv{static_cast<time_t>(net), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect");
    }
    const std::string request = "GET /api/v1/sync/pull?since=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Authorization: Bearer " +
                                credential + "\r\nConnection: close\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send");
    }
  }
  ~SlowPull() { ::close(fd_); }
  SlowPull(const SlowPull&) = delete;
  SlowPull& operator=(const SlowPull&) = delete;

  // Reads at most `n` bytes; false at the end of the answer (or on a fault).
  bool take(size_t n) {
    char buf[4096];
    const ssize_t got = ::recv(fd_, buf, std::min(n, sizeof buf), 0);
    if (got <= 0) return false;
    raw_.append(buf, static_cast<size_t>(got));
    return true;
  }
  void takeAll() {
    while (take(4096)) {
    }
  }
  size_t taken() const { return raw_.size(); }

  // The answer's status and its body, the chunks joined; `whole` says
  // whether the last chunk came.
  struct Answer {
    int status = 0;
    bool whole = false;
    std::string body;
  };
  Answer answer() const {
    Answer a;
    const auto head_end = raw_.find("\r\n\r\n");
    if (head_end == std::string::npos || raw_.compare(0, 9, "HTTP/1.1 ") != 0) return a;
    a.status = std::atoi(raw_.c_str() + 9);
    size_t at = head_end + 4;
    while (true) {
      const auto line_end = raw_.find("\r\n", at);
      if (line_end == std::string::npos) return a;
      const size_t size = std::stoul(raw_.substr(at, line_end - at), nullptr, 16);
      at = line_end + 2;
      if (size == 0) {
        a.whole = raw_.compare(at, 2, "\r\n") == 0;
        return a;
      }
      if (at + size + 2 > raw_.size()) return a;
      a.body.append(raw_, at, size);
      at += size + 2;
    }
  }

 private:
  int fd_;
  std::string raw_;
};

// The collections a whole pull answer brings, or a failure naming what came.
::testing::AssertionResult bringsCollections(const SlowPull& pull, size_t want) {
  const auto a = pull.answer();
  if (a.status != 200 || !a.whole) {
    return ::testing::AssertionFailure() << "status " << a.status << ", whole " << a.whole
                                         << ", " << pull.taken() << " bytes";
  }
  const auto items = json::parse(a.body)["items"];
  size_t collections = 0;
  for (const auto& item : items) collections += item["item_type"] == "collection";
  if (collections != want) {
    return ::testing::AssertionFailure() << collections << " collections of " << want;
  }
  return ::testing::AssertionSuccess();
}

// A member reading 4 KiB a second, far longer than the server's stall time
// of a minute, and then reading on at full speed, receives the whole answer:
// the server counts what the socket takes as it takes it.
TEST(ServeSlowMembers, AReaderTakingAFewKiBASecondGetsTheWholePull) {
  TeamServer team;
  constexpr int kRows = 20000;  // about 22 MB of answer
  seedWorkspace(team, kRows);

  SlowPull pull(team.port(), TeamServer::token());
  const auto slow_until = std::chrono::steady_clock::now() + std::chrono::seconds(75);
  bool open = true;
  while (open && std::chrono::steady_clock::now() < slow_until) {
    open = pull.take(4096);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ASSERT_TRUE(open) << "the server ended the answer after " << pull.taken() << " bytes";
  pull.takeAll();
  EXPECT_TRUE(bringsCollections(pull, kRows)) << team.output();
}

// More pulls than the pool has connections stay unread, each begun (its head
// arrived) and each with megabytes still to send. Meanwhile another member
// pushes and pulls, and the status route answers; then every held pull,
// read at last, is whole.
TEST(ServeSlowMembers, HeldPullsBeyondThePoolLeaveTheTeamServed) {
  TeamServer team;
  const std::string key = team.add_member("pusher");
  constexpr int kRows = 10000;  // about 11 MB of answer, far beyond what a held pull buffers
  constexpr int kHeld = 30;    // the pool holds 25 connections
  seedWorkspace(team, kRows);

  std::vector<std::unique_ptr<SlowPull>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<SlowPull>(team.port(), TeamServer::token()));
  }
  for (auto& pull : held) ASSERT_TRUE(pull->take(1)) << "a held pull got nothing";

  const test::HeaderList headers = {{"Authorization", "Bearer " + key}};
  json items = json::array();
  std::set<std::string> pushed;
  for (int i = 0; i < 10; ++i) {
    const auto id = base::NewUUID();
    pushed.insert(id);
    items.push_back({{"item_type", "collection"},
                     {"item_id", id},
                     {"operation", "create"},
                     {"payload", {{"name", "c " + id}, {"organization_id", kTeamOrg}}}});
  }
  auto push = test::CallJSON(team.port(), "POST", "/api/v1/sync/push",
                             json{{"items", items}}.dump(), headers);
  ASSERT_EQ(push.status, 200) << push.body;
  EXPECT_EQ(push.json()["processed"], 10) << push.body;

  const std::string since = std::to_string(
      std::stoll(team.exec("SELECT EXTRACT(EPOCH FROM now())::bigint")) - 3600);
  auto pulled = test::CallJSON(team.port(), "GET", "/api/v1/sync/pull?since=" + since, "", headers);
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  const auto answer = pulled.json();
  std::set<std::string> seen;
  for (const auto& item : answer["items"]) seen.insert(item["item_id"].get<std::string>());
  for (const auto& id : pushed) EXPECT_TRUE(seen.count(id)) << id;

  auto status = test::CallJSON(team.port(), "GET", "/api/v1/sync/status", "", headers);
  EXPECT_EQ(status.status, 200) << status.body;

  std::vector<std::thread> readers;
  for (auto& pull : held) readers.emplace_back([&pull] { pull->takeAll(); });
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < held.size(); ++i) {
    // Each began before the push; it may or may not have come to its rows.
    const auto a = held[i]->answer();
    ASSERT_TRUE(a.status == 200 && a.whole) << "held pull " << i << ": " << held[i]->taken();
    const auto items = json::parse(a.body)["items"];
    size_t collections = 0;
    for (const auto& item : items) collections += item["item_type"] == "collection";
    EXPECT_GE(collections, static_cast<size_t>(kRows)) << "held pull " << i;
  }
}

// Members who open a pull of a workspace of large records (requests with
// bodies of 512 KiB) and read nothing hold of the server only about what may
// wait unsent for them (1 MiB), the page made before it stopped and one
// record each: a page ends at the bytes, not at a count of rows. The same
// pull read at once brings every record whole.
TEST(ServeSlowMembers, HeldPullsOfLargeRecordsHoldAboutTheUnsentBoundEach) {
  TeamServer team;
  constexpr int kRequests = 200;
  constexpr size_t kBody = 512 << 10;
  team.exec(std::string("INSERT INTO collections (id, user_id, organization_id, name) VALUES "
                        "('c-big', '") +
            kTeamUser + "', '" + kTeamOrg +
            "', 'big');"
            "INSERT INTO requests (id, collection_id, user_id, organization_id, name, method, url, "
            "body_content) SELECT 'r-' || g, 'c-big', '" +
            kTeamUser + "', '" + kTeamOrg + "', 'n' || g, 'POST', '/', repeat(chr(97 + g % 26), " +
            std::to_string(kBody) + ") FROM generate_series(1, " + std::to_string(kRequests) +
            ") g");

  constexpr int kHeld = 3;
  // What each held pull may hold: the unsent bound, a page of about as much
  // and its record past the bound, each read from the database, made into
  // JSON and written out (a copy each), with room for the allocator's slack.
  constexpr double kHeldBoundMiB = 10;
  test::PeakGrowth growth(team.pid());
  std::vector<std::unique_ptr<SlowPull>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<SlowPull>(team.port(), TeamServer::token()));
    ASSERT_TRUE(held.back()->take(1)) << "a held pull got nothing";
  }

  auto whole = test::CallJSON(team.port(), "GET", "/api/v1/sync/pull?since=0", "",
                              {{"Authorization", "Bearer " + TeamServer::token()}});
  ASSERT_EQ(whole.status, 200);
  size_t requests = 0;
  const json answer = whole.json();
  for (const auto& item : answer["items"]) {
    if (item["item_type"] != "request") continue;
    ++requests;
    EXPECT_EQ(item["payload"]["body_content"].get_ref<const std::string&>().size(), kBody)
        << item["item_id"];
  }
  EXPECT_EQ(requests, static_cast<size_t>(kRequests));
  if (test::kPeakMemoryMeasured) {
    // Measured with the held pulls parked beside one read at once.
    EXPECT_LT(growth.MiB() / (kHeld + 1), kHeldBoundMiB)
        << "the server grew by " << growth.MiB() << " MiB";
  }
}

}  // namespace
}  // namespace velquin::sidecar
