#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "desktop/src/server_discovery/dns_message.hpp"
#include "desktop/src/server_discovery/scan.hpp"
#include "desktop/src/server_discovery/test_responder.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::server_discovery {
namespace {

using records::DiscoveredServer;
using testing::TestResponder;
using testing::TestService;

TestService svc(std::string instance, std::string host, uint16_t port,
                std::vector<std::string> addresses, bool ptr_only = false) {
  TestService s;
  s.instance = std::move(instance);
  s.host = std::move(host);
  s.port = port;
  s.addresses = std::move(addresses);
  s.ptr_only = ptr_only;
  return s;
}

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// ---- malformed packets ---------------------------------------------------------

std::vector<uint8_t> header(uint16_t an, uint16_t ar = 0, uint16_t qd = 0) {
  return {0,
          0,
          0x84,
          0,
          static_cast<uint8_t>(qd >> 8),
          static_cast<uint8_t>(qd),
          static_cast<uint8_t>(an >> 8),
          static_cast<uint8_t>(an),
          0,
          0,
          static_cast<uint8_t>(ar >> 8),
          static_cast<uint8_t>(ar)};
}

std::vector<uint8_t> ptr_to_bad() {
  MessageWriter w(true);
  w.record(Name::parse(kServiceType), kTypePtr, 120,
           MessageWriter::ptr_data(Name::parse("Bad._velquin._tcp.local.")));
  return w.bytes();
}

void append(std::vector<uint8_t>& out, std::initializer_list<int> bytes) {
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
}

// A packet with a PTR to "Bad" followed by `tail` as a second answer record.
std::vector<uint8_t> bad_after_ptr(std::initializer_list<int> tail) {
  auto p = ptr_to_bad();
  p[7] = 2;  // two answers
  append(p, tail);
  return p;
}

struct Malformed {
  const char* what;
  std::vector<uint8_t> packet;
};

std::vector<Malformed> malformed_packets() {
  std::vector<Malformed> cases;
  {
    auto p = header(1);
    append(p, {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0});  // the name points at itself
    cases.push_back({"compression pointer to itself", p});
  }
  {
    auto p = header(1);
    append(p, {0xC0, 14, 0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0});  // two pointers at each other
    cases.push_back({"compression loop of two pointers", p});
  }
  {
    // The PTR's target points at the record's own data.
    auto p = header(1);
    MessageWriter::append_name(p, Name::parse(kServiceType));
    append(p, {0, 12, 0, 1, 0, 0, 0, 120, 0, 2});
    int self = static_cast<int>(p.size());
    append(p, {0xC0, self});
    cases.push_back({"compression loop in record data", p});
  }
  cases.push_back(
      {"truncated record", bad_after_ptr({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 120, 0, 100, 127, 0})});
  cases.push_back({"record cut inside its header", bad_after_ptr({0xC0, 12, 0, 1, 0})});
  {
    auto p = ptr_to_bad();
    p[7] = 3;  // three answers, one present
    cases.push_back({"answer count past the end", p});
  }
  {
    auto p = ptr_to_bad();
    p[5] = 0xFF;  // 255 questions
    cases.push_back({"question count past the end", p});
  }
  {
    auto p = ptr_to_bad();
    p[6] = p[7] = p[8] = p[9] = p[10] = p[11] = 0xFF;
    cases.push_back({"every count at its largest", p});
  }
  cases.push_back({"label past the end", bad_after_ptr({50, 'a', 'b', 'c'})});
  cases.push_back({"SRV data too short",
                   bad_after_ptr({0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 120, 0, 4, 0, 0, 0, 80})});
  cases.push_back({"A data of 5 bytes",
                   bad_after_ptr({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 120, 0, 5, 127, 0, 0, 2, 9})});
  cases.push_back({"TXT string past its data",
                   bad_after_ptr({0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 120, 0, 2, 5, 'x'})});
  {
    auto p = header(1);
    for (int i = 0; i < 5; ++i) {
      p.push_back(63);
      p.insert(p.end(), 63, 'n');
    }
    append(p, {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0});
    cases.push_back({"name longer than 255 bytes", p});
  }
  cases.push_back({"extended label kind",
                   bad_after_ptr({0x41, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 127, 0, 0, 2})});
  cases.push_back({"header cut short", {0, 0, 0x84, 0, 0}});
  cases.push_back({"empty packet", {}});
  return cases;
}

TEST(DnsMessage, MalformedPacketsAreRefusedWhole) {
  for (const auto& c : malformed_packets()) {
    EXPECT_FALSE(parse_message(c.packet).has_value()) << c.what;
  }
  // The PTR they are built on is read when it stands alone.
  auto ok = parse_message(ptr_to_bad());
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->records.size(), 1u);
  EXPECT_EQ(ok->records[0].target.text(), "Bad._velquin._tcp.local.");
}

TEST(DnsMessage, ReadsCompressedNamesAndTheRecordsTheBrowserUses) {
  // "_velquin._tcp.local." at 12, then a PTR whose target is "Lab" + pointer.
  auto p = header(3);
  std::vector<uint8_t> type;
  MessageWriter::append_name(type, Name::parse(kServiceType));
  p.insert(p.end(), type.begin(), type.end());
  append(p, {0, 12, 0x80, 1, 0, 0, 0, 120, 0, 6, 3, 'L', 'a', 'b', 0xC0, 12});
  std::size_t lab = p.size() - 6;
  append(p, {0xC0, static_cast<int>(lab),
             0,    33,
             0x80, 1,
             0,    0,
             0,    120,
             0,    10,
             0,    0,
             0,    0,
             0x1F, 0x90,
             2,    'h',
             'x',  0});
  append(p, {2,    'h', 'x', 0, 0, 28, 0, 1, 0, 0, 0, 120, 0, 16, 0xfe,
             0x80, 0,   0,   0, 0, 0,  0, 0, 0, 0, 0, 0,   0, 0,  1});
  auto m = parse_message(p);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->records.size(), 3u);
  EXPECT_EQ(m->records[0].klass, kClassIn);  // the cache-flush bit is not the class
  EXPECT_EQ(m->records[0].target.text(), "Lab._velquin._tcp.local.");
  EXPECT_EQ(m->records[1].name.text(), "Lab._velquin._tcp.local.");
  EXPECT_EQ(m->records[1].port, 8080);
  EXPECT_EQ(m->records[1].target.text(), "hx.");
  EXPECT_EQ(m->records[2].address.size(), 16u);
  EXPECT_EQ(Name::parse("LAB._Velquin._tcp.local").key(),
            Name::parse("lab._velquin._TCP.local.").key());
}

TEST(DnsMessage, CutsAndFlippedBytesNeverReadOutOfBounds) {
  MessageWriter w(true);
  w.record(Name::parse(kServiceType), kTypePtr, 120,
           MessageWriter::ptr_data(Name::parse("Lab._velquin._tcp.local.")));
  w.set_next_section_additional();
  w.record(Name::parse("Lab._velquin._tcp.local."), kTypeSrv, 120,
           MessageWriter::srv_data(80, Name::parse("lab.local.")));
  w.record(Name::parse("lab.local."), kTypeA, 120, {127, 0, 0, 2});
  auto good = w.bytes();
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(parse_message(std::span(good.data(), n)).has_value()) << "cut at " << n;
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    auto p = good;
    for (int k = 0; k < 3; ++k) p[rng() % p.size()] = static_cast<uint8_t>(rng());
    (void)parse_message(p);  // may read or refuse; must stay inside the packet
  }
}

// ---- scans -------------------------------------------------------------------------

TEST(ScanServers, ZeroSecondsAnswersAtOnceWithNothing) {
  // No browser is made at all: an interface that does not exist is not even looked for.
  auto found = scan_servers(0, {{"no-such-interface0"}});
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_TRUE(found->empty());
}

// Reads the browser's events until `n` instances have resolved (or the safety
// net runs out); the resolved ones by full name, each as first reported, and
// how often each was reported.
struct Resolved {
  std::map<std::string, ResolvedService> first;
  std::map<std::string, int> times;
};
Resolved resolve(Browser& browser, size_t n) {
  Resolved out;
  const auto end = std::chrono::steady_clock::now() + test::kSafetyNet;
  while (out.first.size() < n && std::chrono::steady_clock::now() < end) {
    auto e = browser.wait(test::kSafetyNet);
    if (!e || e->kind != BrowserEvent::Kind::kServiceResolved) continue;
    out.first.emplace(e->service.fullname, e->service);
    ++out.times[e->service.fullname];
  }
  return out;
}

std::unique_ptr<Browser> browsing(const BrowserOptions& options) {
  auto b = Browser::create(options);
  EXPECT_TRUE(b.has_value()) << b.error().text();
  if (!b) return nullptr;
  auto started = (*b)->browse(kServiceType);
  EXPECT_TRUE(started.has_value()) << started.error().text();
  return std::move(*b);
}

// Multicast on the loopback interface for the run, put back as it was.
class LoopbackMulticast : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In a network namespace of the test's own, no other program's responder
    // (another run of this test, say) answers its scans; the namespace's lo is
    // brought up with multicast. Without the rights for one, the host's lo.
    if (::unshare(CLONE_NEWNET) == 0) {
      own_namespace_ = true;
      usable_ = sh("ip link set lo up") == 0 && sh("ip link set lo multicast on") == 0;
      return;
    }
    std::ifstream flags("/sys/class/net/lo/flags");
    unsigned long value = 0;
    flags >> std::hex >> value;
    was_on_ = (value & IFF_MULTICAST) != 0;
    if (!was_on_)
      usable_ = sh("ip link set lo multicast on") == 0;
    else
      usable_ = true;
  }
  static void TearDownTestSuite() {
    if (!own_namespace_ && !was_on_ && usable_) sh("ip link set lo multicast off");
  }
  void SetUp() override {
    if (!usable_)
      GTEST_SKIP() << "multicast cannot be enabled on lo (needs root: ip link set lo multicast on)";
  }
  static inline bool own_namespace_ = false;
  static inline bool was_on_ = false;
  static inline bool usable_ = false;
};

// The services of the loopback cases, and what a scan makes of each.
void add_every_kind(TestResponder& responder) {
  responder.add(svc("Lab._velquin._tcp.local.", "lab.local.", 8080, {"127.0.0.2"}));
  // Heard twice, with another port and address the second time.
  auto twice = svc("Twice._velquin._tcp.local.", "twice.local.", 7001, {"127.0.0.3"});
  twice.second_port = 7002;
  twice.second_address = "127.0.0.4";
  responder.add(twice);
  // The pointer leads outside the service type: the name stays whole.
  responder.add(svc("Odd.example.local.", "odd.local.", 9000, {"127.0.0.5"}));
  // Only a link-local IPv6 address: it carries the interface's index.
  responder.add(svc("Six._velquin._tcp.local.", "six.local.", 9001, {"fe80::1234"}));
  // No address ever: left out.
  responder.add(svc("Mute._velquin._tcp.local.", "mute.local.", 9002, {}));
  // Records only on further questions.
  responder.add(svc("Slow Lab._velquin._tcp.local.", "slow.local.", 9003, {"127.0.0.6"}, true));
}

std::vector<DiscoveredServer> every_kind_found() {
  std::string lo = std::to_string(if_nametoindex("lo"));
  return {
      {"Lab", "127.0.0.2", 8080, "lab.local."},
      {"Odd.example.local.", "127.0.0.5", 9000, "odd.local."},
      {"Six", "fe80::1234%" + lo, 9001, "six.local."},
      {"Slow Lab", "127.0.0.6", 9003, "slow.local."},
      {"Twice", "127.0.0.3", 7001, "twice.local."},
  };
}

TEST_F(LoopbackMulticast, ResolvesEachKindOfInstanceOnce) {
  TestResponder responder("lo", true, false);
  add_every_kind(responder);
  auto browser = browsing({{"lo"}});
  ASSERT_NE(browser, nullptr);
  auto got = resolve(*browser, 5);
  ASSERT_EQ(got.first.size(), 5u);
  std::string lo = std::to_string(if_nametoindex("lo"));
  struct Want {
    const char* name;
    const char* host;
    uint16_t port;
    std::vector<std::string> addresses;
  } want[] = {
      {"Lab._velquin._tcp.local.", "lab.local.", 8080, {"127.0.0.2"}},
      {"Odd.example.local.", "odd.local.", 9000, {"127.0.0.5"}},
      {"Six._velquin._tcp.local.", "six.local.", 9001, {"fe80::1234%" + lo}},
      {"Slow Lab._velquin._tcp.local.", "slow.local.", 9003, {"127.0.0.6"}},
      // The first announcement wins: the second one came in before Slow Lab's
      // answers (the responder sent it first, on the same socket).
      {"Twice._velquin._tcp.local.", "twice.local.", 7001, {"127.0.0.3"}},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(got.first.count(w.name), 1u);
    const auto& s = got.first.at(w.name);
    EXPECT_EQ(s.hostname, w.host);
    EXPECT_EQ(s.port, w.port);
    EXPECT_EQ(s.addresses, w.addresses);
    EXPECT_EQ(got.times.at(w.name), 1);
  }
  EXPECT_EQ(got.first.count("Mute._velquin._tcp.local."), 0u);
  EXPECT_GT(responder.questions_seen(kTypeSrv), 0);
  EXPECT_GT(responder.questions_seen(kTypeA), 0);
}

// The scan's own part: the names cut to the instance, one address each, every
// instance once. Its window is fixed, so what a loaded machine resolves within
// it may be less than all; whatever it does find must be right.
TEST_F(LoopbackMulticast, AScanNamesWhatItFoundOnce) {
  TestResponder responder("lo", true, false);
  add_every_kind(responder);
  auto found = scan_servers(3, {{"lo"}});
  ASSERT_TRUE(found.has_value()) << found.error().text();
  const auto want = every_kind_found();
  for (const auto& f : *found) {
    EXPECT_EQ(std::count(want.begin(), want.end(), f), 1) << f.name << " " << f.ip;
    EXPECT_EQ(std::count(found->begin(), found->end(), f), 1) << f.name;
  }
}

TEST_F(LoopbackMulticast, MalformedPacketsLeaveTheBrowserReading) {
  TestResponder responder("lo", true, false);
  std::vector<std::vector<uint8_t>> noise;
  for (auto& c : malformed_packets()) noise.push_back(c.packet);
  responder.set_noise(std::move(noise));
  responder.add(svc("Lab._velquin._tcp.local.", "lab.local.", 8080, {"127.0.0.2"}));
  responder.add(svc("Slow._velquin._tcp.local.", "slow.local.", 8081, {"127.0.0.7"}, true));
  auto browser = browsing({{"lo"}});
  ASSERT_NE(browser, nullptr);
  auto got = resolve(*browser, 2);
  ASSERT_EQ(got.first.size(), 2u);
  EXPECT_EQ(got.first["Lab._velquin._tcp.local."].addresses, std::vector<std::string>{"127.0.0.2"});
  EXPECT_EQ(got.first["Slow._velquin._tcp.local."].port, 8081);
  EXPECT_EQ(got.first["Slow._velquin._tcp.local."].addresses,
            std::vector<std::string>{"127.0.0.7"});
}

TEST_F(LoopbackMulticast, NoResponderAnswersAnEmptyList) {
  auto found = scan_servers(1, {{"lo"}});
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_TRUE(found->empty());
}

TEST(ScanServers, NoUsableInterfaceIsTheBrowsersError) {
  auto found = scan_servers(1, {{"no-such-interface0"}});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(), "No network interface with multicast is available for mDNS");
}

// ---- in a network namespace of its own -------------------------------------------------

// Runs `body` on a thread moved into a new network namespace that holds lo and
// a veth pair (no addresses but the kernel's link-local ones); the namespace
// goes away with the thread. An empty text when it ran, else why not.
std::string in_new_namespace(const std::function<void()>& body) {
  std::string why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = "cannot make a network namespace (needs root)";
      return;
    }
    // Commands started from this thread run in its namespace.
    if (sh("sysctl -w net.ipv6.conf.default.accept_dad=0") != 0 || sh("ip link set lo up") != 0 ||
        sh("ip link set lo multicast on") != 0 ||
        sh("ip link add vq0 type veth peer name vq1") != 0 || sh("ip link set vq0 up") != 0 ||
        sh("ip link set vq1 up") != 0) {
      why = "cannot set up the namespace's links (iproute2 and root needed)";
      return;
    }
    // The link-local addresses come up a moment after the links.
    const auto end = std::chrono::steady_clock::now() + test::kSafetyNet;
    while (sh("ip -6 addr show dev vq1 scope link | grep -q inet6") != 0) {
      if (std::chrono::steady_clock::now() > end) {
        why = "the veth pair got no link-local address";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    body();
  });
  t.join();
  return why;
}

TEST(BrowserInNamespace, FindsAnIpv6InstanceOnEveryMulticastLink) {
  Resolved got;
  std::string vq0, vq1;
  auto why = in_new_namespace([&] {
    vq0 = std::to_string(if_nametoindex("vq0"));
    vq1 = std::to_string(if_nametoindex("vq1"));
    TestResponder responder("vq1", false, true);
    responder.add(svc("Far Lab._velquin._tcp.local.", "far.local.", 8443, {"fe80::abcd"}));
    responder.add(svc("Global._velquin._tcp.local.", "global.local.", 8444, {"fd00:1::5"}));
    auto browser = browsing({});  // every interface of the namespace
    if (browser) got = resolve(*browser, 2);
  });
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(got.first.size(), 2u);
  const auto& far = got.first["Far Lab._velquin._tcp.local."];
  // Heard on the far end of the pair or looped back on the responder's own link.
  ASSERT_EQ(far.addresses.size(), 1u);
  EXPECT_TRUE(far.addresses[0] == "fe80::abcd%" + vq0 || far.addresses[0] == "fe80::abcd%" + vq1)
      << far.addresses[0];
  EXPECT_EQ(far.port, 8443);
  const auto& global = got.first["Global._velquin._tcp.local."];
  EXPECT_EQ(global.hostname, "global.local.");
  EXPECT_EQ(global.port, 8444);
  EXPECT_EQ(global.addresses, std::vector<std::string>{"fd00:1::5"});
}

}  // namespace
}  // namespace velquin::server_discovery
