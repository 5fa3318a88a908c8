/*
 * Checks the request set-up against local servers and, for the parts that need no traffic, by
 * direct calls. The fixture test sends one GET for each case and judges it by curl's result code
 * together with how many requests each server counted, so a request that went where it should not
 * shows up even when the code looks right. The remaining tests feed the URL check, the header list
 * and the phrase table with accepted and refused input.
 */
#include "base/http_out.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"

namespace velquin::base::http_out {
namespace {

// Reports every byte as taken: a smaller count makes curl fail with a write error, and with no
// callback curl prints the body to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Sent {
  CURLcode rc = CURLE_OK;
  long status = 0;
};

// One GET on a baseline handle, redirects followed; the TLS servers' CA is trusted.
Sent Get(const std::string& url, Schemes schemes, const std::string& ca_pem) {
  Easy h = NewEasy(schemes);
  EXPECT_TRUE(h);
  EXPECT_TRUE(SetURL(h.get(), url).has_value()) << url;
  // Off by default in libcurl; without it the redirect cases would end at the 302 and never reach
  // the redirect protocol list.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 60000L);  // a safety net only
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
  // The blob's data pointer is not const, hence the cast; CURL_BLOB_COPY makes libcurl take its
  // own copy.
  curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h.get(), CURLOPT_CAINFO_BLOB, &ca);
  Sent out;
  out.rc = curl_easy_perform(h.get());
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

class HttpOutBaseline : public ::testing::Test {
 protected:
  // Declared before `tls`, which is built from it: members are initialised in declaration order.
  test::TestCertificate cert = test::TestCertificate::Generate({"127.0.0.1"});
  test::TestHttpServer plain;      // the target of plain requests
  test::TestHttpServer tls{cert};  // the target of https requests
  test::TestHttpServer proxy;      // would receive whatever went through a proxy
};

// What the baseline refuses, and what it lets through, with every proxy
// variable of the environment pointing at a server of our own.
TEST_F(HttpOutBaseline, SchemesAndProxies) {
  const std::string proxy_url = proxy.URL("");
  // Holds the settings until the test ends; a local inside the loop would be gone before the first
  // request.
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, proxy_url));
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
  }
  test::TempDir dir;
  test::WriteFile(dir.file("local"), "local file");
  const std::string https_to_http =
      tls.URL("/redirect-to?url=" + plain.URL("/echo") + "&status=302");

  struct Case {
    std::string name;
    std::string url;
    Schemes schemes;
    CURLcode rc;
    // Requests this case alone should add to each server. The https-to-http redirect adds one to
    // `tls` either way; `plain` gets one only when http is allowed, since a refused redirect stops
    // before connecting.
    size_t plain_requests;
    size_t tls_requests;
  };
  const Case cases[] = {
      {"http direct", plain.URL("/echo"), Schemes::kHttpAndHttps, CURLE_OK, 1, 0},
      {"https direct", tls.URL("/echo"), Schemes::kHttpAndHttps, CURLE_OK, 0, 1},
      // Port 1 has no listener: a refused scheme fails before any connection,
      // an allowed one would fail to connect instead.
      {"ftp refused", "ftp://127.0.0.1:1/x", Schemes::kHttpAndHttps, CURLE_UNSUPPORTED_PROTOCOL, 0,
       0},
      {"file refused", "file://" + dir.file("local"), Schemes::kHttpAndHttps,
       CURLE_UNSUPPORTED_PROTOCOL, 0, 0},
      {"redirect to ftp refused", plain.URL("/redirect-to?url=ftp://127.0.0.1:1/x"),
       Schemes::kHttpAndHttps, CURLE_UNSUPPORTED_PROTOCOL, 1, 0},
      {"http on an https-only handle", plain.URL("/echo"), Schemes::kHttpsOnly,
       CURLE_UNSUPPORTED_PROTOCOL, 0, 0},
      {"https-only redirect to http refused", https_to_http, Schemes::kHttpsOnly,
       CURLE_UNSUPPORTED_PROTOCOL, 0, 1},
      {"https redirect to http allowed", https_to_http, Schemes::kHttpAndHttps, CURLE_OK, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The servers live through all the cases and their counts run on, so each case compares
    // differences.
    const size_t plain_before = plain.RequestCount();
    const size_t tls_before = tls.RequestCount();
    const Sent sent = Get(c.url, c.schemes, cert.ca_pem);
    EXPECT_EQ(sent.rc, c.rc) << curl_easy_strerror(sent.rc);
    EXPECT_EQ(plain.RequestCount() - plain_before, c.plain_requests);
    EXPECT_EQ(tls.RequestCount() - tls_before, c.tls_requests);
    // curl reports CURLE_OK for a 404 or 500 as well, so the status has to be checked separately.
    if (c.rc == CURLE_OK) {
      EXPECT_EQ(sent.status, 200);
    }
  }
  EXPECT_EQ(proxy.RequestCount(), 0u);
  // Catches a connection to the proxy that never became a complete request, which RequestCount
  // alone could miss.
  EXPECT_EQ(proxy.Connections(), 0u);
}

// No URL or header entry can carry a line break into the request.
TEST(HttpOut, ControlBytesRefused) {
  Easy h = NewEasy();
  ASSERT_TRUE(h);
  struct UrlCase {
    std::string url;
    bool ok;
  };
  // The NUL case gives its length, 20 bytes, because a string made from the bare literal would end
  // after the 18 bytes before the NUL and be accepted.
  const UrlCase urls[] = {
      {"http://127.0.0.1/a?b=c%0D%0A", true}, {"http://127.0.0.1/a\r\nX-Injected: 1", false},
      {"http://127.0.0.1/a\n", false},        {std::string("http://127.0.0.1/a\0b", 20), false},
      {"http://127.0.0.1/a\tb", false},
  };
  for (const auto& c : urls) {
    EXPECT_EQ(SetURL(h.get(), c.url).has_value(), c.ok) << QuoteForError(c.url);
  }

  struct HeaderCase {
    std::string name;
    std::string value;
    std::string error;  // "" when accepted
  };
  const HeaderCase headers[] = {
      {"X-Ok", "a\tb", ""},
      {"X-Empty", "", ""},
      {"X-A", "1\r\nX-Injected: 2", "invalid header field value for \"X-A\""},
      {"X-A", "1\n", "invalid header field value for \"X-A\""},
      {"X-A", std::string("1\0", 2), "invalid header field value for \"X-A\""},
      {"X-A", "1\x7f", "invalid header field value for \"X-A\""},
      {"X\r\nA", "1", "invalid header field name \"X\\r\\nA\""},
      {"X A", "1", "invalid header field name \"X A\""},
      {"", "1", "invalid header field name \"\""},
  };
  // One list takes all the cases, so the check below also shows that a refused header leaves no
  // entry and does not disturb those added earlier.
  CurlList list;
  for (const auto& c : headers) {
    auto st = list.AddHeader(c.name, c.value);
    EXPECT_EQ(st.has_value() ? "" : st.error().text(), c.error) << QuoteForError(c.name);
  }
  std::vector<std::string> kept;
  for (curl_slist* l = list.get(); l != nullptr; l = l->next) kept.emplace_back(l->data);
  EXPECT_EQ(kept, (std::vector<std::string>{"X-Ok: a\tb", "X-Empty;"}));

  // AddHeader with an empty value would write "Expect;", which sends an empty header; the bare
  // colon is what stops curl sending its own.
  EXPECT_TRUE(list.AddLine("Expect:").has_value());
  auto forged = list.AddLine("Authorization: Bearer t\r\nX-Injected: 1");
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().text(),
            "invalid header line \"Authorization: Bearer t\\r\\nX-Injected: 1\"");
}

// Each caller's set keeps the phrases it has always shown.
TEST(HttpOut, ReasonPhrases) {
  struct Case {
    long code;
    // The phrase expected from each set; "" where the table has no row for the code with that
    // set's bit.
    std::string_view executor, probe, sync;
  };
  const Case cases[] = {
      {200, "OK", "OK", "OK"},
      {102, "", "Processing", ""},
      {103, "Early Hints", "", ""},
      {203, "Non-Authoritative Information", "Non-Authoritative Information",
       "Non Authoritative Information"},
      {207, "Multi-Status", "Multi-Status", ""},
      {305, "", "Use Proxy", ""},
      {413, "Request Entity Too Large", "Payload Too Large", "Payload Too Large"},
      {414, "Request URI Too Long", "URI Too Long", "URI Too Long"},
      {416, "Requested Range Not Satisfiable", "Range Not Satisfiable", "Range Not Satisfiable"},
      {423, "", "Locked", "Locked"},
      {425, "Too Early", "", ""},
      {503, "Service Unavailable", "Service Unavailable", "Service Unavailable"},
      {510, "", "Not Extended", "Not Extended"},
      {599, "", "", ""},
      {0, "", "", ""},
  };
  for (const auto& c : cases) {
    // Names the code in a failure message, since the three checks below look alike for every row.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ReasonPhrase(c.code, PhraseSet::kExecutor), c.executor);
    EXPECT_EQ(ReasonPhrase(c.code, PhraseSet::kHealthProbe), c.probe);
    EXPECT_EQ(ReasonPhrase(c.code, PhraseSet::kSyncClient), c.sync);
  }
}

}  // namespace
}  // namespace velquin::base::http_out
