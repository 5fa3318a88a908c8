// The private-target guard. Lookups go through an injected resolver, so no
// private or outside address is ever contacted; the only connections made
// are to the loopback test server.
#include "internal/http/guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/http/client.hpp"
#include "internal/requestprep/url.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"

namespace velquin::httpclient {
namespace {

IPAddress IP(std::string_view text) {
  auto ip = IPAddress::Parse(text);
  EXPECT_TRUE(ip) << text;
  return ip.value_or(IPAddress{});
}

// Names to address lists; each name may answer differently on later lookups
// (the last list repeats). Unknown names fail as a real lookup would.
class FakeDNS {
 public:
  explicit FakeDNS(std::map<std::string, std::vector<std::vector<std::string>>> answers)
      : state_(std::make_shared<State>()) {
    state_->answers = std::move(answers);
  }
  Resolver resolver() const {
    return [s = state_](const std::string& host,
                        std::chrono::milliseconds) -> base::Result<std::vector<IPAddress>> {
      std::lock_guard lock(s->mu);
      int n = s->calls[host]++;
      auto it = s->answers.find(host);
      if (it == s->answers.end()) return base::fail("lookup " + host + ": no such host");
      const auto& list = it->second[std::min<size_t>(n, it->second.size() - 1)];
      std::vector<IPAddress> out;
      for (const auto& a : list) out.push_back(*IPAddress::Parse(a));
      return out;
    };
  }
  int calls(const std::string& host) const {
    std::lock_guard lock(state_->mu);
    return state_->calls[host];
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::vector<std::vector<std::string>>> answers;
    std::map<std::string, int> calls;
  };
  std::shared_ptr<State> state_;
};

TEST(Guard, PrivateOrReservedAddresses) {
  struct Case {
    std::string ip;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.0.0.5", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"0.0.0.0", true},
      {"224.0.0.251", true},
      {"239.1.2.3", true},
      {"8.8.8.8", false},
      {"100.64.0.1", false},
      {"0.1.2.3", false},
      {"240.0.0.1", false},
      {"203.0.113.7", false},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"ff0e::1", true},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.5", true},
      {"::ffff:8.8.8.8", false},
      {"fec0::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPrivateOrReservedIP(IP(c.ip)), c.want) << c.ip;
}

TEST(Guard, DialDecision) {
  FakeDNS dns({{"public.test", {{"203.0.113.7", "2001:db8::7"}}},
               {"mixed.test", {{"203.0.113.7", "10.0.0.5"}}},
               {"mapped.test", {{"::ffff:192.168.0.1"}}},
               {"empty.test", {{}}}});
  struct Case {
    std::string host, port;
    std::string want_ip;     // the pinned address on success
    std::string want_error;  // else the error
  } cases[] = {
      {"public.test", "443", "203.0.113.7", ""},
      {"mixed.test", "80", "", "private or reserved network targets are blocked"},
      {"mapped.test", "80", "", "private or reserved network targets are blocked"},
      {"empty.test", "80", "", "target host did not resolve"},
      {"unknown.test", "80", "",
       "failed to resolve target host: lookup unknown.test: no such host"},
      {"10.0.0.5", "80", "", "private or reserved network targets are blocked"},
      {"203.0.113.9", "8080", "203.0.113.9", ""},
      {"public.test", "99999", "", "invalid target address: invalid port \"99999\""},
      {"", "80", "", "invalid target address: missing host in address"},
  };
  for (const auto& c : cases) {
    auto got = secureDialContext(c.host, c.port, dns.resolver(), isPrivateOrReservedIP,
                                 std::chrono::seconds(1));
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.host << ": " << got.error().text();
      EXPECT_EQ(got->address.String(), c.want_ip);
    } else {
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error().text(), c.want_error) << c.host;
    }
  }
  EXPECT_EQ(dns.calls("10.0.0.5"), 0);  // an address literal needs no lookup
  EXPECT_EQ(dns.calls("public.test"), 1);
}

class GuardedExecuteTest : public ::testing::Test {
 protected:
  test::TestHttpServer server_;
  std::string port_ = std::to_string(server_.port());

  // The real rule, except that the loopback test server stands in for a
  // public host: only 127.0.0.1 is let through.
  static bool BlockedButTheTestServer(const IPAddress& ip) {
    return isPrivateOrReservedIP(ip) && !(ip == *IPAddress::Parse("127.0.0.1"));
  }
  static RequestConfig Get(std::string url) {
    RequestConfig c;
    c.URL = std::move(url);
    c.FollowRedirects = true;
    return c;
  }
};

TEST_F(GuardedExecuteTest, RefusesPrivateTargetsBeforeConnecting) {
  FakeDNS dns({{"internal.test", {{"10.0.0.5"}}}, {"localhost", {{"127.0.0.1", "::1"}}}});
  Client client(ClientOptions{.resolver = dns.resolver(), .block_private_targets = true});
  for (std::string url :
       {"http://internal.test:" + port_ + "/echo", "http://127.0.0.1:" + port_ + "/echo",
        "http://localhost:" + port_ + "/echo", "http://[::1]:" + port_ + "/echo"}) {
    auto [resp, status] = client.Execute(Get(url));
    EXPECT_TRUE(resp.Error.starts_with("Request failed: GET \"")) << resp.Error;
    EXPECT_TRUE(resp.Error.ends_with("\": private or reserved network targets are blocked"))
        << resp.Error;
    EXPECT_FALSE(status);
  }
  // The system resolver reaches the same verdict for localhost.
  auto sys = Client(ClientOptions{.block_private_targets = true})
                 .Execute(Get("http://localhost:" + port_ + "/echo"))
                 .response;
  EXPECT_TRUE(sys.Error.ends_with("private or reserved network targets are blocked")) << sys.Error;
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(GuardedExecuteTest, OffReachesEveryTarget) {
  auto resp = Client().Execute(Get("http://localhost:" + port_ + "/echo")).response;
  EXPECT_EQ(resp.StatusCode, 200) << resp.Error;
}

TEST_F(GuardedExecuteTest, PinsTheCheckedAddressOnEveryHop) {
  // A name only the fake resolver knows: had curl looked it up again, the
  // request could not have reached the server.
  FakeDNS dns({{"api.test", {{"127.0.0.1"}}},
               {"internal.test", {{"10.0.0.5"}}},
               {"rebind.test", {{"127.0.0.1"}, {"10.0.0.5"}}},
               {"flip.test", {{"127.0.0.1"}, {"10.0.0.5"}}}});
  Client client(ClientOptions{.resolver = dns.resolver(),
                              .is_blocked = BlockedButTheTestServer,
                              .block_private_targets = true});

  auto ok = client.Execute(Get("http://api.test:" + port_ + "/echo"));
  ASSERT_TRUE(ok.status) << ok.response.Error;
  EXPECT_NE(ok.response.Body.find("\"api.test:" + port_ + "\""),
            std::string::npos);  // Host names the URL's host

  // A redirect to a private target is refused at its own hop.
  const std::string to_internal = "http://internal.test:" + port_ + "/echo";
  auto redirected = client
                        .Execute(Get("http://api.test:" + port_ +
                                     "/redirect-to?url=" + requestprep::QueryEscape(to_internal)))
                        .response;
  EXPECT_EQ(redirected.Error, "Request failed: GET \"" + to_internal +
                                  "\": private or reserved network targets are blocked");

  // One lookup per hop: the first answer is the one connected to; the next
  // hop looks up again and is judged on its own answer.
  auto once = client.Execute(Get("http://rebind.test:" + port_ + "/echo"));
  EXPECT_TRUE(once.status) << once.response.Error;
  EXPECT_EQ(dns.calls("rebind.test"), 1);
  auto hops = client.Execute(Get("http://flip.test:" + port_ + "/redirect/302/1")).response;
  EXPECT_TRUE(hops.Error.ends_with("private or reserved network targets are blocked"))
      << hops.Error;
  EXPECT_EQ(dns.calls("flip.test"), 2);

  // Every request that arrived came through a checked address.
  EXPECT_EQ(server_.RequestCount(), 4u);
}

TEST(Guard, AllowedRanges) {
  struct Case {
    std::string range, ip;
    bool parses, contains;
  } cases[] = {
      {"10.20.0.0/16", "10.20.255.1", true, true},
      {"10.20.0.0/16", "10.21.0.1", true, false},
      {"10.20.0.0/12", "10.31.0.1", true, true},  // host bits of the base are ignored
      {"127.0.0.1", "127.0.0.1", true, true},
      {"127.0.0.1", "127.0.0.2", true, false},
      {"127.0.0.0/8", "::ffff:127.0.0.9", true, true},  // a mapped address is its IPv4 one
      {"127.0.0.0/8", "::1", true, false},
      {"fd00::/8", "fd12::1", true, true},
      {"fd00::/8", "fe80::1", true, false},
      {"0.0.0.0/0", "192.168.1.1", true, true},
      {"10.0.0.0/33", "", false, false},
      {"10.0.0.0/", "", false, false},
      {"10.0.0.0/-1", "", false, false},
      {"10.0.0.0/8x", "", false, false},
      {"intranet.example/8", "", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    auto r = IPRange::Parse(c.range);
    ASSERT_EQ(r.has_value(), c.parses) << c.range;
    if (r) {
      EXPECT_EQ(r->Contains(IP(c.ip)), c.contains) << c.range << " " << c.ip;
    }
  }
}

}  // namespace
}  // namespace velquin::httpclient
