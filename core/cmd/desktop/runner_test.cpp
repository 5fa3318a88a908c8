// The real sidecar running a collection whose every answer is large: the run
// is written as it goes, so the process grows by far less than the answers
// it passes on, and what a client reads is the run's whole result.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/harness/http_client.hpp"
#include "tests/harness/peak_memory.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"
#include "tests/harness/velquin_process.hpp"

namespace velquin {
namespace {

// An answer's body read from its socket as it arrives, chunked or with a
// length, so that a body of gigabytes is never held by the test either.
class BodyStream : public std::streambuf {
 public:
  explicit BodyStream(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval safety{std::chrono::duration_cast<std::chrono::seconds>(test::kSafetyNet).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~BodyStream() override { ::close(fd_); }

  // Sends the request and reads the answer's head; its status.
  int Send(const std::string& target, const std::string& body) {
    const std::string req = "POST " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (size_t sent = 0; sent < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<size_t>(n);
    }
    const std::string status = Line();
    for (std::string h = Line(); !h.empty(); h = Line()) {
      std::string lower;
      for (char ch : h) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "transfer-encoding: chunked") chunked_ = true;
      if (lower.starts_with("content-length:")) left_ = std::stoull(lower.substr(15));
    }
    return status.size() > 12 ? std::atoi(status.c_str() + 9) : 0;
  }

  bool Chunked() const { return chunked_; }
  // The answer ended as its framing says it should (the last chunk came).
  bool Whole() const { return ended_; }

 protected:
  int_type underflow() override {
    if (ended_) return traits_type::eof();
    if (left_ == 0) {
      if (!chunked_) {
        ended_ = true;
        return traits_type::eof();
      }
      if (!first_chunk_) Line();  // the line end after the last chunk's data
      first_chunk_ = false;
      left_ = std::stoull(Line(), nullptr, 16);
      if (left_ == 0) {
        Line();
        ended_ = true;
        return traits_type::eof();
      }
    }
    const size_t n = Raw(out_, std::min(left_, sizeof out_));
    if (n == 0) return traits_type::eof();
    left_ -= n;
    setg(out_, out_, out_ + n);
    return traits_type::to_int_type(out_[0]);
  }

 private:
  // Up to `want` bytes of the connection; 0 at its end.
  size_t Raw(char* to, size_t want) {
    if (at_ == have_) {
      const ssize_t n = ::recv(fd_, in_, sizeof in_, 0);
      if (n <= 0) return 0;
      at_ = 0;
      have_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(want, have_ - at_);
    std::memcpy(to, in_ + at_, n);
    at_ += n;
    return n;
  }
  std::string Line() {
    std::string line;
    char ch;
    while (Raw(&ch, 1) == 1 && ch != '\n') line += ch;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  int fd_ = -1;
  char in_[1 << 16];
  size_t at_ = 0, have_ = 0;
  char out_[1 << 16];
  bool chunked_ = false;
  bool first_chunk_ = true;
  bool ended_ = false;
  size_t left_ = 0;
};

// Checks the run's answer as the parser reads it, holding one text at a time:
// each result's keys in their order, and its values against the request.
struct RunChecker : nlohmann::json_sax<nlohmann::ordered_json> {
  std::string expected_body;
  std::string expected_url;
  std::vector<std::string> failures;
  std::vector<std::string> top_keys;
  std::vector<std::string> result_keys;  // of the result being read
  int depth = 0;
  bool in_results = false;
  bool in_tests = false;
  std::string current;  // the key just read
  int results = 0;
  int64_t total = -1, passed = -1, failed = -1, time_ms = -1;
  int tests_passed = 0;

  void fail(std::string what) {
    if (failures.size() < 20) failures.push_back("result " + std::to_string(results) + ": " + what);
  }
  // Depth 1 is the answer, 2 its results list, 3 a result, 5 one of its tests.
  bool resultLevel() const { return in_results && depth == 3 && !in_tests; }

  bool null() override {
    if (resultLevel() && current == "test_results" && results % 2 == 0) fail("no test results");
    return true;
  }
  bool boolean(bool v) override {
    if (in_tests && depth == 5 && current == "passed") tests_passed += v ? 1 : 0;
    if (resultLevel() && current == "passed" && !v) fail("did not pass");
    return true;
  }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<int64_t>(v)); }
  bool number(int64_t v) {
    if (depth == 1) {
      (current == "total"    ? total
       : current == "passed" ? passed
       : current == "failed" ? failed
                             : time_ms) = v;
    } else if (resultLevel()) {
      if (current == "status_code" && v != 200) fail("status " + std::to_string(v));
      if (current == "response_size" && v != static_cast<int64_t>(expected_body.size()))
        fail("size " + std::to_string(v));
    }
    return true;
  }
  bool number_float(number_float_t, const string_t&) override {
    fail("a float");
    return true;
  }
  bool string(string_t& v) override {
    if (!resultLevel()) return true;
    if (current == "request_name") {
      char want[8];
      std::snprintf(want, sizeof want, "r%03d", results);
      if (v != want) fail("name " + v + ", want " + want);
    }
    if (current == "url" && v != expected_url) fail("url " + v);
    if (current == "response_body" && v != expected_body)
      fail("a body of " + std::to_string(v.size()));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    ++depth;
    if (resultLevel()) result_keys.clear();
    return true;
  }
  bool key(string_t& k) override {
    current = k;
    if (depth == 1) top_keys.push_back(k);
    if (resultLevel()) result_keys.push_back(k);
    return true;
  }
  bool end_object() override {
    if (resultLevel()) {
      const std::vector<std::string> want = {
          "request_id",    "request_name",  "method",      "url",    "status_code", "status_text",
          "response_body", "response_size", "duration_ms", "passed", "test_results"};
      if (result_keys != want) fail("keys out of order or missing");
      ++results;
    }
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth == 1 && current == "results") in_results = true;
    if (resultLevel() && current == "test_results") in_tests = true;
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    if (in_tests && depth == 3) {
      in_tests = false;
      current.clear();
    } else if (depth == 1) {
      in_results = false;
    }
    return true;
  }
  bool parse_error(std::size_t at, const std::string&,
                   const nlohmann::detail::exception& e) override {
    failures.push_back("parse error at " + std::to_string(at) + ": " + e.what());
    return false;
  }
};

std::string Id(const test::JSONAnswer& a) {
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  return j.is_object() && j.contains("id") ? j["id"].get<std::string>() : "";
}

// 150 requests to a 10 MB answer: the process grows by less than 256 MiB
// while it hands on 1.5 GB of answers, and the answer read as it streams in
// holds every result, in order, in the shape the run has always had. Every
// other request has a test script, whose results the answer carries too.
TEST(Runner, LargeAnswersAreWrittenInBoundedMemory) {
  // Under a sanitizer, whose build writes each byte many times slower, a
  // shorter run still shows the answer whole; the bound is not checked there.
  constexpr int kRequests = test::kPeakMemoryMeasured ? 150 : 20;
  constexpr size_t kAnswer = 10'000'000;
  test::TestHttpServer target;
  std::string answer;
  answer.reserve(kAnswer);
  while (answer.size() < kAnswer) answer += "the quick brown fox jumps over the lazy dog ";
  answer.resize(kAnswer);
  target.Handle("/big", [&](const test::ServerRequest&) {
    test::ServerResponse r;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = answer;
    return r;
  });

  test::TempDir home;
  testing::VelquinProcess sidecar(home.path());
  const int port = sidecar.wait_for_port();
  ASSERT_GT(port, 0);
  const std::string user = "?user_id=00000000-0000-0000-0000-000000000001";
  const std::string col =
      Id(test::CallJSON(port, "POST", "/api/v1/collections" + user, R"({"name":"big"})"));
  ASSERT_FALSE(col.empty());
  const std::string script = "pm.test('size', () => pm.expect(pm.response.responseSize).to.equal(" +
                             std::to_string(kAnswer) + "))";
  for (int i = 0; i < kRequests; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "r%03d", i);
    nlohmann::json req = {
        {"collection_id", col}, {"name", name},
        {"method", "GET"},      {"url", target.URL("/big")},
        {"sort_order", i},      {"post_request_script", i % 2 == 0 ? script : ""}};
    ASSERT_EQ(test::CallJSON(port, "POST", "/api/v1/requests" + user, req.dump()).status, 201);
  }

  const test::PeakGrowth peak(sidecar.pid());

  RunChecker check;
  check.expected_body = answer;
  check.expected_url = target.URL("/big");
  BodyStream body(port);
  ASSERT_EQ(body.Send("/api/v1/runner/run", nlohmann::json{{"collection_id", col}}.dump()), 200);
  std::istream in(&body);
  EXPECT_TRUE(nlohmann::ordered_json::sax_parse(in, &check));
  EXPECT_TRUE(body.Whole());
  const long grown = peak.KiB();

  EXPECT_TRUE(check.failures.empty()) << ::testing::PrintToString(check.failures);
  EXPECT_EQ(check.results, kRequests);
  EXPECT_EQ(check.tests_passed, kRequests / 2);
  EXPECT_EQ(check.top_keys,
            (std::vector<std::string>{"results", "total", "passed", "failed", "total_time_ms"}));
  EXPECT_EQ(check.total, kRequests);
  EXPECT_EQ(check.passed, kRequests);
  EXPECT_EQ(check.failed, 0);
  EXPECT_GE(check.time_ms, 0);
  EXPECT_EQ(target.RequestCount(), static_cast<size_t>(kRequests));
  std::printf("runner: %d answers of %zu bytes, peak growth %ld KiB\n", kRequests, kAnswer, grown);
  // A sanitizer's allocator keeps freed blocks in quarantine and adds its
  // shadow, so the bound holds only without one; the run must still be whole.
  if (test::kPeakMemoryMeasured) {
    EXPECT_LT(grown, 256 * 1024);
  }
  EXPECT_EQ(sidecar.stop(), 0);
}

// A run's scripts come back to back, and a script worker serves them on
// threads that take turns, each making its next context while the others
// serve; a script stopped at its time limit leaves its thread a new heap.
// The limit is a minute, so no script but the endless one nears it however
// slow the machine; the run's answer is awaited past that minute.
// Whichever thread and context a script gets, it sees nothing a script
// before it left, and a pre-request script sees no response.
TEST(Runner, EveryScriptOfARunStartsInAFreshContext) {
  test::TempDir home;
  test::TestHttpServer target;
  const auto limit = test::kSafetyNet;
  testing::VelquinProcess sidecar(home.path(),
                                  {"SCRIPT_TIMEOUT_MS=" + std::to_string(limit.count())});
  const int port = sidecar.wait_for_port();
  ASSERT_GT(port, 0);
  const auto made =
      test::CallJSON(port, "POST", "/api/v1/collections", nlohmann::json{{"name", "c"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string col = made.json()["id"];
  const std::string leave =
      "globalThis.leak = 1; Object.prototype.polluted = 1; Array.prototype.extra = 1; pm.expect = "
      "null;";
  const std::string pre =
      "if ([typeof pm.response, typeof leak, typeof ({}).polluted, typeof [].extra].join() !== "
      "'undefined,undefined,undefined,undefined') throw new Error('not fresh');" +
      leave;
  const std::string post =
      "pm.test('fresh', () => pm.expect([typeof leak, typeof ({}).polluted, typeof [].extra, "
      "pm.response.code].join()).to.equal('undefined,undefined,undefined,200'));" +
      leave;
  constexpr int kRequests = 120;
  constexpr int kStopped = 60;  // its pre-request script runs into the time limit
  for (int i = 1; i <= kRequests; ++i) {
    const auto r =
        test::CallJSON(port, "POST", "/api/v1/requests?user_id=u1",
                       nlohmann::json{{"collection_id", col},
                                      {"name", "r" + std::to_string(i)},
                                      {"sort_order", i},
                                      {"method", "GET"},
                                      {"url", target.URL("/echo")},
                                      {"pre_request_script", i == kStopped ? "for (;;) {}" : pre},
                                      {"post_request_script", post}}
                           .dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  test::HttpConnection conn(port);
  const auto run =
      conn.Request("POST", "/api/v1/runner/run", {{"Content-Type", "application/json"}},
                   nlohmann::json{{"collection_id", col}}.dump(), limit + test::kSafetyNet);
  ASSERT_EQ(run.status, 200) << run.body;
  const auto answer = nlohmann::json::parse(run.body);
  const auto results = answer["results"];
  ASSERT_EQ(results.size(), static_cast<size_t>(kRequests));
  for (int i = 1; i <= kRequests; ++i) {
    const auto& r = results[i - 1];
    EXPECT_EQ(r["request_name"], "r" + std::to_string(i));
    if (i == kStopped) {
      EXPECT_NE(
          r.value("error", "")
              .find("script exceeded the time limit of " + std::to_string(limit.count()) + " ms"),
          std::string::npos)
          << r.dump();
      continue;
    }
    EXPECT_TRUE(r["passed"].get<bool>()) << r.dump();
  }
  EXPECT_EQ(answer["passed"], kRequests - 1);
  EXPECT_EQ(sidecar.stop(), 0);
}

}  // namespace
}  // namespace velquin
