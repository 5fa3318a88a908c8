#include "desktop/framework/context.hpp"

#include <gtest/gtest.h>

#include "tests/harness/temp_dir.hpp"

namespace velquin::framework {
namespace {

// Each value comes from its own variable; an unset one is empty.
TEST(Environment, ReadsEachVariable) {
  test::ScopedEnv home("HOME", "/h");
  test::ScopedEnv config("XDG_CONFIG_HOME", "/c");
  test::ScopedEnv data("XDG_DATA_HOME", "rel");
  test::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  test::ScopedEnv tmp("TMPDIR", "/t");
  test::ScopedEnv appimage("APPIMAGE", "/a/Velquin.AppImage");
  Environment env = read_environment();
  EXPECT_EQ(env.home, "/h");
  EXPECT_EQ(env.xdg_config_home, "/c");
  EXPECT_EQ(env.xdg_data_home, "rel");
  EXPECT_EQ(env.xdg_cache_home, "");
  EXPECT_EQ(env.tmpdir, "/t");
  EXPECT_EQ(env.appimage, "/a/Velquin.AppImage");
}

TEST(SemanticVersion, ParsesStrictForm) {
  auto v = SemanticVersion::parse("1.22.333-rc.1+build.7");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.7");
  EXPECT_EQ(v->to_string(), "1.22.333-rc.1+build.7");

  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.-3", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
        "1.2.3+", "1.2.x", " 1.2.3", "1.2.3 ", "1.2.3-é", "99999999999999999999.0.0"})
    EXPECT_FALSE(SemanticVersion::parse(bad).has_value()) << bad;
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each version is lower than the next.
  const char* ordered[] = {"0.0.9",      "0.1.0-alpha",  "0.1.0-alpha.1", "0.1.0-alpha.beta",
                           "0.1.0-beta", "0.1.0-beta.2", "0.1.0-beta.11", "0.1.0-rc.1",
                           "0.1.0",      "0.1.1",        "0.2.0",         "0.10.0",
                           "1.0.0",      "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = SemanticVersion::parse(ordered[i]);
    auto b = SemanticVersion::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(*b, *a);
  }
  EXPECT_EQ(*SemanticVersion::parse("1.0.0+a"), *SemanticVersion::parse("1.0.0+b"));
}

}  // namespace
}  // namespace velquin::framework
