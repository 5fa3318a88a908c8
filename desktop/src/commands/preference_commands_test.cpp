// The preference commands behind a real page under a virtual display, over a
// local store on a temporary SQLite file.
#include "desktop/src/commands/preference_commands.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "desktop/framework/testing/page_harness.hpp"
#include "desktop/src/commands/invoke_handler.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/store/migrations.hpp"
#include "desktop/src/testing/test_store.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::commands {
namespace {

using framework::App;
using framework::Json;
using testing::err;
using testing::invoke;
using testing::ok;
using testing::open_store;

// The values a round trip must bring back unchanged, among them a limit of 0 and a negative day
// count. advanced_settings is a string that happens to hold JSON, so it must return as a string
// and not as an object.
const Json kPrefs = Json::parse(R"({"user_id":"u1","theme":"dark","language":"de",
    "clipboard_history_limit":0,"clipboard_auto_sync":false,"clipboard_auto_paste":true,
    "clipboard_sound_enabled":false,"search_fuzzy_enabled":true,"search_case_sensitive":true,
    "exclude_passwords":false,"exclude_credit_cards":true,"auto_clear_after_days":-30,
    "notifications_enabled":false,"notification_sound":true,"advanced_settings":"{\"a\":1}",
    "created_at":1700000000,"updated_at":1700000001})");

// Takes the base by value, so kPrefs stays as it is for the next case. A key the base lacks is
// added, which is how the extra key below gets in.
Json with(Json v, const Json& changes) {
  for (const auto& [k, val] : changes.items()) v[k] = val;
  return v;
}

Json save(App& app, const Json& prefs) {
  return invoke(app, "save_user_preferences", {{"preferences", prefs}});
}
// The argument is spelled userId, while the field inside the record is user_id.
Json get(App& app, const std::string& user) {
  return invoke(app, "get_user_preferences", {{"userId", user}});
}

TEST(PreferenceCommands, SaveThenGetAnswersTheSameValues) {
  test::TempDir tmp;
  auto db = open_store(tmp.file("shell.db"));
  framework::Builder b;
  b.manage(db).invoke_handler(invoke_handler);
  testing::run_app(std::move(b), [&](App& app) {
    // No row is null, not the column defaults.
    EXPECT_EQ(get(app, "u1"), ok(nullptr));
    EXPECT_EQ(save(app, kPrefs), ok(nullptr));
    EXPECT_EQ(get(app, "u1"), ok(kPrefs));
    // A second save replaces the whole row, created_at included; an extra key
    // is ignored.
    Json second = with(kPrefs, {{"theme", "light"},
                                {"created_at", 5},
                                {"updated_at", 6},
                                {"clipboard_history_limit", -7}});
    EXPECT_EQ(save(app, with(second, {{"extra", true}})), ok(nullptr));
    // Compared with the record without the extra key, so a stored or echoed extra would fail here.
    EXPECT_EQ(get(app, "u1"), ok(second));
    // The empty user id is a key like any other.
    Json empty = with(kPrefs, {{"user_id", ""}});
    EXPECT_EQ(save(app, empty), ok(nullptr));
    EXPECT_EQ(get(app, ""), ok(empty));
    {
      // The block must close before the next page call, because the command takes this same lock
      // and would wait for it.
      auto held = db->lock();
      int64_t rows = 0;
      ASSERT_TRUE(held.conn().query("SELECT count(*) FROM user_preferences", {},
                                    [&](const store::Row& r) -> base::Status {
                                      rows = *r.i64(0);
                                      return {};
                                    }));
      // Three saves leave two rows, "u1" and the empty id: the second save of "u1" replaced its
      // row and added none.
      EXPECT_EQ(rows, 2);
      // Any integer but 0 reads as true.
      ASSERT_TRUE(held.conn().execute(
          "UPDATE user_preferences SET clipboard_auto_sync = 7, exclude_passwords = -1 "
          "WHERE user_id = 'u1'"));
    }
    // Both flags were false in the saved record, so the stored 7 and -1 visibly turn them to true.
    EXPECT_EQ(get(app, "u1"),
              ok(with(second, {{"clipboard_auto_sync", true}, {"exclude_passwords", true}})));
  });
}

// The refused saves all carry the user id "u1" or no record, so one read of "u1" at the end shows
// that none of them stored a row.
TEST(PreferenceCommands, RefusesBadArgumentsBeforeTheStore) {
  test::TempDir tmp;
  auto db = open_store(tmp.file("shell.db"));
  framework::Builder b;
  b.manage(db).invoke_handler(invoke_handler);
  testing::run_app(std::move(b), [&](App& app) {
    Json no_updated = kPrefs;
    no_updated.erase("updated_at");
    Json r = save(app, no_updated);
    ASSERT_TRUE(r.contains("err")) << r.dump();
    // The error must name the missing field, but its exact wording is left open.
    EXPECT_NE(r["err"].get<std::string>().find("updated_at"), std::string::npos) << r.dump();
    EXPECT_TRUE(save(app, with(kPrefs, {{"theme", 3}})).contains("err"));
    EXPECT_TRUE(
        save(app, with(kPrefs, {{"clipboard_history_limit", 2147483648LL}})).contains("err"));
    // Called with no arguments at all: the missing key is an error for both commands and is not
    // read as an empty record or id.
    EXPECT_TRUE(invoke(app, "save_user_preferences").contains("err"));
    EXPECT_TRUE(invoke(app, "get_user_preferences").contains("err"));
    // A number is not converted to a text id.
    EXPECT_TRUE(invoke(app, "get_user_preferences", {{"userId", 1}}).contains("err"));
    EXPECT_EQ(get(app, "u1"), ok(nullptr));
    // A database error is its text alone.
    {
      auto held = db->lock();
      // With the table gone, both commands get past their argument checks and fail in the
      // database.
      ASSERT_TRUE(held.conn().execute("DROP TABLE user_preferences"));
    }
    // No prefix is put before the database's message, unlike the log and file errors, which name
    // the step that failed.
    EXPECT_EQ(save(app, kPrefs), err("no such table: user_preferences"));
    EXPECT_EQ(get(app, "u1"), err("no such table: user_preferences"));
  });
}

}  // namespace
}  // namespace velquin::commands
