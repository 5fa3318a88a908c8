// What the real programs write when callers put line ends and terminal
// escapes into a path: the desktop sidecar's standard output and app.log,
// and the team server's standard output and server.log (no one signed in).
// Every line is the program's own: it begins with the logger's prefix, and
// what the caller sent stays inside it, escaped.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/velquin_process.hpp"

namespace velquin::sidecar {
namespace {

using testing::VelquinProcess;

// Paths that once wrote lines of their own, or drove the reader's terminal:
// through the error-response logger, and under /api the deprecation step too.
const char* const kPaths[] = {
    "/x%0aPORT:%204444%0a",
    "/x%0d%0aPORT:%204444%0d%0a",
    "/api/collections/x%0aPORT:%204444%0a",
    "/api/v1/collections/x%0aTeam%20server%20exited%0a?user_id=%0aPORT:%201",
    "/x%1b[2J%1b]0;owned%07",
    "/api/collections/%1b[31mred%1b[0m",
    "/x%c2%85PORT:%201",     // NEL
    "/x%e2%80%a8PORT:%201",  // line separator
    "/x%ff%0bPORT:%201",     // an ill-formed byte, a vertical tab
};

// Escaped forms the log must show, so the lines were written, not dropped.
const char* const kShown[] = {
    "Path: /x\\nPORT: 4444\\n | ",
    "Path: /x\\r\\nPORT: 4444\\r\\n | ",
    "DEPRECATED API called: GET /api/collections/x\\nPORT: 4444\\n",
    "Path: /x\\x1b[2J\\x1b]0;owned\\x07 | ",
    "Path: /x\\u2028PORT: 1 | ",
};

void SendHostilePaths(int port) {
  for (const char* path : kPaths) {
    const auto r = test::Request(port, "GET", path);
    EXPECT_GE(r.status, 400) << path;
    EXPECT_LT(r.status, 500) << path;
  }
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A text with no control character but its line feeds, no line or paragraph
// separator and no ill-formed byte.
std::string Unsafe(const std::string& text) {
  if (!base::IsValidUTF8(text)) return "ill-formed UTF-8";
  for (size_t i = 0; i < text.size();) {
    const auto r = base::DecodeRune(text, i);
    i += r.size;
    if (r.rune == '\n') continue;
    if (r.rune < 0x20 || (r.rune >= 0x7f && r.rune < 0xa0) || r.rune == 0x2028 ||
        r.rune == 0x2029) {
      return "control character U+" + std::to_string(static_cast<unsigned>(r.rune)) + " at byte " +
             std::to_string(i - r.size);
    }
  }
  return "";
}

const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Lines of `text` that begin with neither the logger's stamp nor one of
// `others` (whole lines) nor one of `prefixes`.
std::string ForeignLines(const std::string& text, const std::vector<std::string>& others,
                         const std::vector<std::string>& prefixes = {}) {
  std::string out;
  for (const auto& line : SplitLines(text)) {
    if (std::regex_search(line, kStamp)) continue;
    bool own = false;
    for (const auto& o : others) own |= line == o;
    for (const auto& p : prefixes) own |= line.starts_with(p);
    if (!own) out += line + "\n";
  }
  return out;
}

// The process's output, read on a thread of its own so the process never
// waits on the pipe; whole once the process has ended.
class Output {
 public:
  explicit Output(VelquinProcess& p)
      : thread_([this, &p] {
          while (auto line = p.next_line()) text_ += *line;
        }) {}
  std::string Finish() {
    thread_.join();
    return text_;
  }

 private:
  std::string text_;
  std::thread thread_;
};

// Reads the output into `head` up to the line that names the port after
// `marker`; that port, or -1 when the output ended first.
int ReadToPort(VelquinProcess& p, const std::string& marker, std::string& head) {
  while (auto line = p.next_line()) {
    head += *line;
    if (auto at = line->find(marker); at != std::string::npos) {
      return std::atoi(line->c_str() + at + marker.size());
    }
  }
  return -1;
}

TEST(OutputLines, DesktopSidecarWritesOnlyItsOwnLines) {
  test::TempDir home;
  VelquinProcess p(home.path());
  std::string head;
  const int port = ReadToPort(p, "PORT: ", head);
  ASSERT_GT(port, 0) << head;
  Output output(p);
  SendHostilePaths(port);
  EXPECT_EQ(p.stop(), 0);
  const std::string out = head + output.Finish();
  const std::string log = test::ReadFile(home.file("com.velquin.app/app.log"));

  EXPECT_EQ(Unsafe(out), "");
  EXPECT_EQ(Unsafe(log), "");
  EXPECT_EQ(ForeignLines(out, {"PORT: " + std::to_string(port)}), "") << out;
  EXPECT_EQ(ForeignLines(log, {}, {"[WEB] "}), "") << log;
  for (const char* shown : kShown) {
    EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
    EXPECT_NE(log.find(shown), std::string::npos) << shown;
  }
  // The request log keeps its own escaping of the path.
  EXPECT_NE(log.find("GET      \"/x\\nPORT: 4444\\n\""), std::string::npos) << log;
}

// What a script prints is the script's line: the sidecar's prefix comes
// first, so no text of it reads as the port line or as a log line.
TEST(OutputLines, ScriptConsoleLinesBeginWithTheSidecarsPrefix) {
  const std::vector<std::string> printed = {"PORT: 5555", "2020/01/01 00:00:00 [WEB] forged"};
  std::string script;
  for (const auto& text : printed) script += "console.log(" + nlohmann::json(text).dump() + ");";
  test::TempDir home;
  VelquinProcess p(home.path());
  std::string head;
  const int port = ReadToPort(p, "PORT: ", head);
  ASSERT_GT(port, 0) << head;
  Output output(p);
  const nlohmann::json request = {{"method", "GET"},
                                  {"url", "http://127.0.0.1:" + std::to_string(port) + "/health"},
                                  {"pre_request_script", script}};
  const auto r = test::CallJSON(port, "POST", "/api/v1/request/execute", request.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(p.stop(), 0);
  const std::string out = head + output.Finish();
  const std::string log = test::ReadFile(home.file("com.velquin.app/app.log"));

  EXPECT_EQ(ForeignLines(out, {"PORT: " + std::to_string(port)}, {"[script] "}), "") << out;
  EXPECT_EQ(ForeignLines(log, {}, {"[WEB] "}), "") << log;
  for (const auto& text : printed) {
    EXPECT_NE(out.find("\n[script] " + text + "\n"), std::string::npos) << text << "\n" << out;
    for (const auto& line : SplitLines(out + log)) EXPECT_FALSE(line.starts_with(text)) << line;
  }
}

TEST(OutputLines, TeamServerWritesOnlyItsOwnLinesForCallersNotSignedIn) {
  const std::string db = test::CreatePostgresDatabase("lines");
  test::TempDir home;
  const std::string log_dir = home.file("log");
  VelquinProcess p(home.path(),
                   {"DATABASE_URL=" + db, "APP_HOST=127.0.0.1", "APP_PORT=0",
                    "RATE_LIMIT_REQUESTS=1000", "SERVER_LOG_DIR=" + log_dir},
                   {.args = {"serve"}, .with_stderr = true});
  std::string head;
  const int port = ReadToPort(p, "Team server listening on http://127.0.0.1:", head);
  ASSERT_GT(port, 0) << head;
  Output output(p);
  SendHostilePaths(port);
  EXPECT_EQ(p.stop(), 0);
  const std::string out = head + output.Finish();
  const std::string log = test::ReadFile(log_dir + "/server.log");

  EXPECT_EQ(Unsafe(out), "");
  EXPECT_EQ(Unsafe(log), "");
  EXPECT_EQ(ForeignLines(out, {}), "") << out;
  EXPECT_EQ(ForeignLines(log, {}, {"[WEB] "}), "") << log;
  for (const char* shown : kShown) EXPECT_NE(log.find(shown), std::string::npos) << shown;
  // The only exit line is the server's own, at its end.
  size_t exits = 0;
  for (const auto& line : SplitLines(log)) exits += line.ends_with("Team server exited");
  EXPECT_EQ(exits, 1u) << log;
}

}  // namespace
}  // namespace velquin::sidecar
