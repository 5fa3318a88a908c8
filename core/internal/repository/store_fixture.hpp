// Test fixture of the repository tests: a Manager over a fresh, migrated
// database of either engine (a SQLite file in a temporary folder, or a new
// database of the test run's PostgreSQL cluster), plus readers of the sync
// queue. Used by one test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "internal/database/manager.hpp"
#include "internal/database/test_database.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::repository::testing {

struct SyncRow {
  std::string item_type, item_id, operation;
  base::ordered_json payload;
};

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto st = database::testing::OpenFreshDatabase(mgr_, GetParam(), tmp_, "repo");
    ASSERT_TRUE(st) << st.error().text();
  }

  bool sqlite() const { return GetParam() == database::kSQLite; }

  void exec(const std::string& q, const base::sql::Args& args = {}) {
    auto r = mgr_.Exec(q, args);
    ASSERT_TRUE(r) << q << ": " << r.error().text();
  }

  int64_t count(const std::string& q, const base::sql::Args& args = {}) {
    auto row = mgr_.QueryRow(q, args);
    if (!row) ADD_FAILURE() << q << ": " << row.error().text();
    return row ? (*row)[0].AsInt64().value_or(-1) : -1;
  }

  std::vector<SyncRow> syncRows() {
    std::vector<SyncRow> out;
    if (!sqlite()) return out;
    auto rows =
        mgr_.Query("SELECT item_type, item_id, operation, payload FROM sync_queue ORDER BY rowid");
    EXPECT_TRUE(rows) << rows.error().text();
    for (const auto& r : rows->rows) {
      out.push_back(
          {r[0].text(), r[1].text(), r[2].text(), base::ordered_json::parse(r[3].text())});
    }
    return out;
  }

  test::TempDir tmp_;
  database::Manager mgr_;
};

inline std::string engineName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace velquin::repository::testing
