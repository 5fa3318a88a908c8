/*
 * Pins down the built-in permission table and the matching rules behind it. Most of the permission
 * tests send keys through `check` on the shared built-in set and compare the outcome, refusal text
 * or scopes; one builds its own set to try denied keys and remote pages. The glob and scope tests
 * call the matchers directly. Exact counts and exact texts are compared, so a change to the grants
 * or to the wording shows up here.
 */
#include "desktop/framework/permissions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velquin::framework {
namespace {

// The tests share one constant object, so none of them can alter it for another.
const PermissionSet& set() { return PermissionSet::resolved(); }

TEST(PermissionSet, AdmitsAndRefusesTheEdgeCases) {
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool admitted;
  };
  // Refusals come about in two ways. "plugin:shell|spawn" has no entry in the table, while
  // "plugin:dialog|save" from "settings" has one whose window pattern "main" doesn't fit. That
  // pattern has no wildcard, so "main2" and the empty label fail as well.
  const Case cases[] = {
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:window|is_maximized", "main", true, true},
      {"plugin:window|title", "main", true, true},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:app|framework_version", "main", true, true},
      {"plugin:shell|spawn", "main", true, false},
      {"plugin:shell|kill", "main", true, false},
      {"plugin:shell|stdin_write", "main", true, false},
      {"plugin:shell|execute", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:dialog|save", "main", true, true},
      {"plugin:resources|close", "main", true, true},
      // Another window is granted nothing, nor a page from elsewhere.
      {"plugin:dialog|save", "settings", true, false},
      {"plugin:event|listen", "main2", true, false},
      {"plugin:event|listen", "", true, false},
      {"plugin:event|listen", "main", false, false},
      // Malformed and unknown keys.
      {"plugin:window", "main", true, false},
      {"plugin:nothing|here", "main", true, false},
      {"plugin:|", "main", true, false},
  };
  for (const Case& c : cases) {
    auto result = set().check(c.key, c.window, c.local);
    EXPECT_EQ(result.has_value(), c.admitted) << c.key << " from " << c.window;
  }
}

TEST(PermissionSet, RefusalNamesThePermission) {
  auto result = set().check("plugin:window|set_title", "main", true);
  // Asserted rather than expected, because `error()` may not be read from a result that holds
  // scopes.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "window.set_title not allowed. Permissions associated with this command: "
            "core:window:allow-set-title");
  // "shell" is not a group of the framework's command table, so its permission carries no "core:"
  // prefix.
  auto spawn = set().check("plugin:shell|spawn", "main", true);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error(),
            "shell.spawn not allowed. Permissions associated with this command: shell:allow-spawn");
  // A refusal for another window reads the same.
  EXPECT_EQ(set().check("plugin:shell|execute", "other", true).error(),
            "shell.execute not allowed. Permissions associated with this command: "
            "shell:allow-execute");
}

TEST(PermissionSet, NativeCommandsPassWithoutAGrant) {
  for (const char* window : {"main", "other"}) {
    // The key lacks "plugin:", so `check` returns before it looks at the window or the page's
    // origin; even a page that isn't local passes.
    auto result = set().check("get_server_port", window, false);
    ASSERT_TRUE(result) << window;
    EXPECT_TRUE(result->allow.empty());
    EXPECT_TRUE(result->deny.empty());
  }
}

TEST(PermissionSet, CarriesTheScopesOfGrantAndGroup) {
  auto execute = set().check("plugin:shell|execute", "main", true);
  ASSERT_TRUE(execute);
  // The single entry comes from the command scope of the grant. "shell" has no global scope that
  // could add more.
  ASSERT_EQ(execute->allow.size(), 1u);
  EXPECT_EQ(execute->allow[0],
            (Json{{"args", true}, {"name", "binaries/velquin"}, {"sidecar", true}}));
  EXPECT_TRUE(execute->deny.empty());

  auto open_url = set().check("plugin:opener|open_url", "main", true);
  ASSERT_TRUE(open_url);
  // Compared as a whole vector, so the order counts too: the entries come back in the order the
  // table added them. This grant has no command scope of its own.
  EXPECT_EQ(open_url->allow, (std::vector<Json>{{{"url", "mailto:*"}},
                                                {{"url", "tel:*"}},
                                                {{"url", "http://*"}},
                                                {{"url", "https://*"}}}));

  // open_path: its command scope first, then the group's global scope.
  auto open_path = set().check("plugin:opener|open_path", "main", true);
  ASSERT_TRUE(open_path);
  ASSERT_EQ(open_path->allow.size(), 5u);
  EXPECT_EQ(open_path->allow[0], (Json{{"path", "/**"}}));

  // "plugin:shell|open" shows that the scope of `execute` belongs to that grant and doesn't spread
  // to the rest of the group.
  for (const char* key : {"plugin:shell|open", "plugin:updater|download_and_install",
                          "plugin:dialog|open", "plugin:window|title"}) {
    auto result = set().check(key, "main", true);
    ASSERT_TRUE(result) << key;
    EXPECT_TRUE(result->allow.empty()) << key;
  }
}

TEST(PermissionSet, CountsPerGroup) {
  struct Count {
    const char* group;
    std::size_t n;
  };
  // The four plugin groups make up 14 of these keys and the framework's groups the other 88.
  // Adding a command to a default set or a plugin row means raising its group's number and both
  // totals below.
  const Count counts[] = {{"app", 7},    {"dialog", 5}, {"event", 4},   {"image", 5},
                          {"menu", 22},  {"opener", 3}, {"path", 8},    {"resources", 1},
                          {"shell", 2},  {"tray", 11},  {"updater", 4}, {"webview", 4},
                          {"window", 26}};
  std::size_t total = 0;
  for (const Count& c : counts) {
    EXPECT_EQ(set().count_in_group(c.group), c.n) << c.group;
    total += c.n;
  }
  // The groups don't overlap, so a sum equal to the table's size shows that no key lies outside
  // the groups listed above.
  EXPECT_EQ(total, 102u);
  EXPECT_EQ(set().allowed().size(), 102u);
  for (const auto& [key, grants] : set().allowed()) {
    // Stops the test before `grants[0]` is read from an empty list. A command entered in two rows
    // would also fail here, with two grants.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grants[0].webviews.empty()) << key;
    EXPECT_TRUE(grants[0].local_only) << key;
  }
}

TEST(PermissionSet, DeniedKeysWinOverGrants) {
  PermissionSet::GrantTable allowed;
  // This grant alone would admit the call from "main", so the refusal below can come only from the
  // denied set.
  allowed["plugin:x|a"].push_back(
      Grant{.local_only = true, .windows = {"*"}, .webviews = {}, .scope_id = {}});
  allowed["plugin:x|b"].push_back(
      Grant{.local_only = false, .windows = {"w-*"}, .webviews = {}, .scope_id = {}});
  PermissionSet custom(std::move(allowed), {"plugin:x|a"}, {}, {});
  EXPECT_FALSE(custom.check("plugin:x|a", "main", true));
  // Admitted although the page isn't local, because this grant turns `local_only` off and "w-*"
  // fits "w-1". In the next call a local page doesn't make up for the wrong window.
  EXPECT_TRUE(custom.check("plugin:x|b", "w-1", false));
  EXPECT_FALSE(custom.check("plugin:x|b", "main", true));
}

TEST(Glob, MatchesPathsAndUrls) {
  struct Case {
    const char* pattern;
    const char* text;
    // Passed on as `star_crosses_slash`.
    bool urls;
    bool match;
  };
  // With the flag off, '?' refuses '/' just as a single star does, hence the failure of "/home//".
  // With it on, one star covers "example.com/a/b?c", where the '?' is plain text because only the
  // pattern has wildcards. "https:" fails since it ends before the pattern's two slashes.
  const Case cases[] = {
      {"/**", "/", false, true},
      {"/**", "/home/user/file.txt", false, true},
      {"/**", "relative/file", false, false},
      {"/**", "", false, false},
      {"/*", "/a/b", false, false},
      {"/*", "/a", false, true},
      {"/home/?", "/home/a", false, true},
      {"/home/?", "/home//", false, false},
      {"https://*", "https://example.com/a/b?c", true, true},
      {"https://*", "https:", true, false},
      {"https://*", "http://example.com", true, false},
      {"https://*", "file:///etc/passwd", true, false},
      {"mailto:*", "mailto:someone@example.com", true, true},
      {"main", "main", false, true},
      {"main", "mainx", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text, c.urls), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Scope, DenyEntriesWinAndOtherMembersAreIgnored) {
  Scopes scopes;
  scopes.allow = {Json{{"path", "/**"}}, Json{{"url", "https://*"}}};
  scopes.deny = {Json{{"path", "/secret/**"}}};
  EXPECT_TRUE(scope_admits(scopes, "path", "/home/a", false));
  EXPECT_FALSE(scope_admits(scopes, "path", "/secret/a", false));
  EXPECT_FALSE(scope_admits(scopes, "url", "/home/a", true));
  // Without allow entries nothing is admitted, even when nothing is denied.
  EXPECT_FALSE(scope_admits(Scopes{}, "path", "/home/a", false));
}

}  // namespace
}  // namespace velquin::framework
