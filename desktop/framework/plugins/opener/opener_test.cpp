/*
 * Runs OpenerPlugin without a window or a desktop: calls go through `handle`, with scopes taken
 * from the resolved permission set, and end in a launcher that only records. Each test compares
 * two things, the answer the page would get and what reached the launcher, so a refusal that still
 * opened something would show. The launcher's lists are read without its lock, which relies on the
 * answer having been waited for first.
 */
#include "desktop/framework/plugins/opener/opener.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "desktop/framework/permissions.hpp"
#include "desktop/framework/plugins/plugin_test_host.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::framework::opener {
namespace {

using testing::Answer;
using testing::make_call;

// Records what would have been opened; nothing leaves the test.
class RecordingLauncher final : public Launcher {
 public:
  base::Status open_uri(const std::string& uri) override {
    std::lock_guard lock(mu);
    opened.push_back(uri);
    // The URI is recorded before this failure, so a failed launch still counts as an attempt.
    if (fail) return base::fail("no application for " + uri);
    return {};
  }
  base::Status reveal(const std::vector<std::string>& paths) override {
    std::lock_guard lock(mu);
    revealed.push_back(paths);
    return {};
  }
  std::mutex mu;
  bool fail = false;
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> revealed;
};

// A key that the permission set refuses fails the test but does not stop it: the call then goes on
// with empty scopes.
Scopes scopes_of(const char* key) {
  auto scopes = PermissionSet::resolved().check(key, "main", true);
  EXPECT_TRUE(scopes) << key;
  return scopes.value_or(Scopes{});
}

// `launcher` and `host` are declared before `plugin` because the plugin is built from the first
// and keeps a pointer to the second.
struct Fixture : ::testing::Test {
  Fixture() { plugin.attach(host); }
  // Sends one command with its own scopes and waits for the reply. `answer` lives on this stack
  // and the reply points back to it, so the wait must come before the return. A timeout becomes
  // the error "no answer".
  CallResult call(const std::string& command, Json args) {
    Answer answer;
    EXPECT_TRUE(plugin.handle(make_call(command, std::move(args),
                                        scopes_of(("plugin:opener|" + command).c_str()), answer)));
    auto result = answer.wait();
    EXPECT_TRUE(result) << command << ": no answer";
    return result.value_or(std::unexpected("no answer"));
  }
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  testing::TestHost host;
  OpenerPlugin plugin{launcher};
};

TEST_F(Fixture, OpenUrlWithinTheGlobalScope) {
  struct Case {
    const char* url;
    bool opened;
  };
  // The scheme matches in upper case too. "https" alone has no scheme separator, and a raw space
  // makes the text an invalid URI, so both fail although they begin like an allowed URL.
  const Case cases[] = {
      {"https://example.com/docs?a=1", true},
      {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:team@example.com", true},
      {"tel:+4930123456", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"velquin://localhost/index.html", false},
      {"https", false},
      {"https://exa mple.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the count below is 1 or 0 for this URL alone.
    launcher->opened.clear();
    auto result = call("open_url", {{"url", c.url}});
    EXPECT_EQ(result.has_value(), c.opened) << c.url;
    EXPECT_EQ(launcher->opened.size(), c.opened ? 1u : 0u) << c.url;
    if (std::string(c.url).starts_with("file:")) {
      EXPECT_EQ(result.error(), "URL not allowed by the opener's scope: file:///etc/passwd");
    }
  }
  // Success carries no value: the page gets JSON null.
  EXPECT_TRUE(call("open_url", {{"url", "https://example.com"}})->is_null());
}

TEST_F(Fixture, OpenPathWithinItsScope) {
  auto ok = call("open_path", {{"path", "/tmp/some file.txt"}});
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(launcher->opened.size(), 1u);
  // The launcher receives a URI, not the path, so the space arrives as %20.
  EXPECT_EQ(launcher->opened[0], "file:///tmp/some%20file.txt");

  for (const char* path : {"relative/file.txt", "", "file:///tmp/x"}) {
    EXPECT_FALSE(call("open_path", {{"path", path}})) << path;
  }
  EXPECT_EQ(launcher->opened.size(), 1u);
  // Without the command scope, no path is allowed.
  Answer answer;
  // The scopes of `open_url` hold URL patterns, so no entry can match a path.
  plugin.handle(
      make_call("open_path", {{"path", "/tmp/x"}}, scopes_of("plugin:opener|open_url"), answer));
  auto refused = answer.wait();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), "path not allowed by the opener's scope: /tmp/x");
}

TEST_F(Fixture, ArgumentsAndLauncherFailures) {
  EXPECT_FALSE(call("open_url", Json::object()));
  EXPECT_FALSE(call("open_url", {{"url", 5}}));
  // An argument the command does not know is an error and is not ignored.
  EXPECT_FALSE(call("open_url", {{"url", "https://example.com"}, {"with", "firefox"}}));
  EXPECT_TRUE(launcher->opened.empty());
  launcher->fail = true;
  auto failed = call("open_url", {{"url", "https://example.com"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no application for https://example.com");

  Answer answer;
  // For an unknown command `handle` returns false, so no answer is waited for.
  EXPECT_FALSE(plugin.handle(make_call("open_anything", Json::object(), {}, answer)));
}

TEST_F(Fixture, RevealExistingItems) {
  test::TempDir dir;
  std::string file = dir.file("a.txt");
  test::WriteFile(file, "x");
  ASSERT_TRUE(call("reveal_item_in_dir", {{"path", file}}));
  // Several items go to the launcher in one call and in the given order; a folder counts as an
  // item.
  ASSERT_TRUE(call("reveal_item_in_dir", {{"paths", {file, dir.path()}}}));
  ASSERT_EQ(launcher->revealed.size(), 2u);
  EXPECT_EQ(launcher->revealed[1], (std::vector<std::string>{file, dir.path()}));
  // A missing item, a relative path and a call with neither `path` nor `paths` all fail before the
  // launcher, so the count stays at 2.
  EXPECT_FALSE(call("reveal_item_in_dir", {{"path", dir.file("missing")}}));
  EXPECT_FALSE(call("reveal_item_in_dir", {{"path", "a.txt"}}));
  EXPECT_FALSE(call("reveal_item_in_dir", Json::object()));
  EXPECT_EQ(launcher->revealed.size(), 2u);
}

TEST(OpenerScript, SitsBesideCore) {
  OpenerPlugin plugin(std::make_shared<RecordingLauncher>());
  // Only the script's text is searched here; no page runs it.
  std::string script = plugin.page_script();
  EXPECT_NE(script.find("v.opener"), std::string::npos);
  EXPECT_NE(script.find("window.__VELQUIN__.core.invoke(\"plugin:opener|\" + cmd"),
            std::string::npos);
}

}  // namespace
}  // namespace velquin::framework::opener
