// What the real sidecar writes to app.log and answers when requests carry
// credentials: the values of secret query names and URL user information
// never appear.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "tests/harness/velquin_process.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin {
namespace {

// Names that once reached the log in clear.
constexpr std::string_view kNames[] = {"pwd",
                                       "pass",
                                       "id_token",
                                       "jwt",
                                       "session_id",
                                       "sessionid",
                                       "session",
                                       "X-Amz-Signature",
                                       "X-Amz-Credential",
                                       "private_token",
                                       "x-api-key",
                                       "bearer",
                                       "credentials"};

// The name in lower case, upper case, with its first letter raised, and in
// both alternating cases.
std::vector<std::string> LetterCases(std::string_view name) {
  auto raise = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  const std::string lower = base::ascii::ToLower(name);
  std::string upper = lower, title = lower, alt1 = lower, alt2 = lower;
  for (char& c : upper) c = raise(c);
  title[0] = raise(title[0]);
  for (size_t i = 0; i < lower.size(); ++i) (i % 2 == 0 ? alt1 : alt2)[i] = raise(lower[i]);
  return {lower, upper, title, alt1, alt2};
}

// The lines of the text that hold `part`.
std::string LinesWith(const std::string& text, std::string_view part) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) out += line + "\n";
  }
  return out;
}

TEST(Redaction, SecretQueryValuesAndUserInfoReachNeitherTheLogNorAnAnswer) {
  test::TempDir home;
  testing::VelquinProcess sidecar(home.path());
  const int port = sidecar.wait_for_port();
  ASSERT_GT(port, 0);
  // The sidecar's standard output is read to its end, so it never blocks on it.
  std::thread drain([&] {
    while (sidecar.next_line()) {
    }
  });

  std::vector<std::string> logged;
  int n = 0;
  for (std::string_view name : kNames) {
    for (const std::string& variant : LetterCases(name)) {
      const std::string secret = "S3CRET" + std::to_string(n++) + "x";
      const std::string query = variant + "=" + secret + "&page=2";
      const std::string shown = variant + "=REDACTED&page=2";
      // The request log.
      EXPECT_EQ(test::Request(port, "GET", "/api/v1/nowhere?" + query).status, 404);
      logged.push_back("/api/v1/nowhere?" + shown);
      // An error answer that names the URL it could not reach.
      const auto answer = test::CallJSON(
          port, "POST", "/api/v1/request/execute",
          nlohmann::json{{"method", "GET"}, {"url", "http://127.0.0.1:1/x?" + query}}.dump());
      ASSERT_EQ(answer.status, 200) << answer.body;
      const std::string error = answer.json().value("error", "");
      EXPECT_NE(error.find("http://127.0.0.1:1/x?" + shown), std::string::npos) << error;
      EXPECT_EQ(answer.body.find(secret), std::string::npos) << answer.body;
    }
  }
  const auto answer = test::CallJSON(
      port, "POST", "/api/v1/request/execute",
      nlohmann::json{{"method", "GET"}, {"url", "http://someone:S3CRETui@127.0.0.1:1/x"}}.dump());
  const std::string error = answer.json().value("error", "");
  EXPECT_NE(error.find("http://***:***@127.0.0.1:1/x"), std::string::npos) << error;
  EXPECT_EQ(answer.body.find("S3CRET"), std::string::npos) << answer.body;

  sidecar.stop();
  drain.join();
  const std::string log = test::ReadFile(home.path() + "/com.velquin.app/app.log");
  EXPECT_EQ(LinesWith(log, "S3CRET"), "");
  for (const auto& line : logged) EXPECT_NE(log.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace velquin
