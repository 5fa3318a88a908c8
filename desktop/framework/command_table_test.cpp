// The framework's command table against what is derived from it: the
// permission set grants exactly its rows, no plugin takes one of its groups,
// every row is reached through a real page, and a handler that reads an
// argument its row does not list fails the call.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "desktop/framework/app.hpp"
#include "desktop/framework/app_internal.hpp"
#include "desktop/framework/permissions.hpp"
#include "desktop/framework/testing/page_harness.hpp"

namespace velquin::framework {
namespace {

using internal::CoreCall;
using internal::framework_commands;
using internal::FrameworkCommand;

std::string key_of(const FrameworkCommand& row) {
  return "plugin:" + std::string(row.group) + "|" + std::string(row.name);
}

std::set<std::string, std::less<>> table_groups() {
  std::set<std::string, std::less<>> groups;
  for (const auto& row : framework_commands()) groups.emplace(row.group);
  return groups;
}

TEST(FrameworkCommandTable, ThePermissionSetGrantsExactlyItsRows) {
  const PermissionSet& set = PermissionSet::resolved();
  std::size_t granted = 0;
  for (const auto& row : framework_commands()) {
    // One row per command, found again by the channel's lookup.
    EXPECT_EQ(internal::find_framework_command(row.group, row.name), &row) << key_of(row);
    ASSERT_EQ(row.permission, "default") << key_of(row);
    EXPECT_TRUE(set.check(key_of(row), "main", true)) << key_of(row);
    EXPECT_FALSE(set.check(key_of(row), "other", true)) << key_of(row);
    ++granted;
  }
  // No grant of a framework group lacks its row (and so its handler).
  std::size_t in_groups = 0;
  for (const auto& group : table_groups()) {
    in_groups += set.count_in_group(group);
    // The groups' permissions read "core:GROUP:...".
    EXPECT_EQ(set.check("plugin:" + group + "|no_such_command", "main", true).error(),
              group +
                  ".no_such_command not allowed. Permissions associated with this command: "
                  "core:" +
                  group + ":allow-no-such-command");
  }
  EXPECT_EQ(in_groups, granted);
  EXPECT_EQ(table_groups(),
            (std::set<std::string, std::less<>>{"app", "event", "image", "menu", "path",
                                                "resources", "tray", "webview", "window"}));
}

class NamedPlugin : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  void attach(PluginHost&) override {}
  bool handle(PluginCall) override { return false; }

 private:
  std::string name_;
};

TEST(FrameworkCommandTable, NoPluginTakesAFrameworkGroup) {
  for (const auto& group : table_groups()) {
    Builder b;
    b.plugin(std::make_unique<NamedPlugin>(group));
    auto built = b.build(testing::page_context());
    ASSERT_FALSE(built) << group;
    EXPECT_EQ(built.error().text(), "two handlers for the command group " + group);
  }
  Builder b;
  b.plugin(std::make_unique<NamedPlugin>("dialog"));
  EXPECT_TRUE(b.build(testing::page_context()));
}

TEST(FrameworkCommandTable, EveryRowIsReachedFromThePage) {
  testing::run_app(Builder(), [](App& app) {
    for (const auto& row : framework_commands()) {
      std::string key = key_of(row);
      // Without arguments each command answers for itself: its value, or
      // why not (a missing argument, no tray on this desktop, ...), never
      // that it is unknown, refused or broken.
      // A toggle is asked of no window, so nothing opens or changes.
      Json args =
          row.name.starts_with("internal_toggle_") ? Json{{"label", "nope"}} : Json::object();
      Json answer = testing::invoke(app, key, args);
      ASSERT_TRUE(answer.contains("ok") || answer.contains("err")) << key << ": " << answer;
      if (!answer.contains("err")) continue;
      std::string text = answer["err"].get<std::string>();
      EXPECT_NE(text, "Command " + key + " not found") << key;
      EXPECT_EQ(text.find("not allowed"), std::string::npos) << key << ": " << text;
      EXPECT_FALSE(text.starts_with("Command " + key + " failed")) << key << ": " << text;
    }
  });
}

void reads_a_and_b(const CoreCall& c) {
  auto a = c.arg<int>("a");
  ASSERT_TRUE(a);
  auto b = c.arg<int>("b");
  c.reply.resolve(b ? *b : -1);
}

TEST(FrameworkCommandTable, AnUndeclaredArgumentFailsTheCall) {
  auto built = Builder().build(testing::page_context());
  ASSERT_TRUE(built) << built.error().text();
  auto& app = static_cast<internal::AppImpl&>(**built);
  const FrameworkCommand row{"probe", "read", &reads_a_and_b, "default", {"a"}};
  std::optional<CallResult> answer;
  CommandCall call{"main", "plugin:probe|read", {{"a", 1}, {"b", 2}}, Reply([&](CallResult r) {
                     answer = std::move(r);
                   })};
  guard_command(call, [&] { row.handler(CoreCall(app, call, row)); });
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(),
            "Command plugin:probe|read failed: the handler of probe|read reads the argument `b`, "
            "which its row does not list");
}

}  // namespace
}  // namespace velquin::framework
