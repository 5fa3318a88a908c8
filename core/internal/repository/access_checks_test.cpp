#include "internal/repository/access_checks.hpp"

#include <gtest/gtest.h>

#include "internal/repository/store_fixture.hpp"

namespace velquin::repository {
namespace {

using testing::StoreTest;

class AccessChecks : public StoreTest {};

// Table names are spliced into the statement, so only the route table's
// names are run; anything else is refused before any SQL is built.
TEST_P(AccessChecks, OnlyKnownTablesAreSpliced) {
  exec("INSERT INTO collections (id, user_id, name) VALUES ('c1', 'u1', 'C')");
  EXPECT_EQ(rowOwnedBy(mgr_, "collections", "c1", "u1").value_or(false), true);
  EXPECT_EQ(rowOwnedBy(mgr_, "collections", "c1", "u2").value_or(true), false);
  for (std::string_view table : {"users", "collections WHERE 1=1 --", "sqlite_master", ""}) {
    auto owned = rowOwnedBy(mgr_, table, "c1", "u1");
    ASSERT_FALSE(owned) << table;
    EXPECT_TRUE(owned.error().is(base::ErrorKind::kInvalidInput)) << table;
    auto project = projectOfRow(mgr_, table, "c1");
    ASSERT_FALSE(project) << table;
    EXPECT_FALSE(projectOfTaskRow(mgr_, table, "c1")) << table;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, AccessChecks, ::testing::Values("sqlite", "postgres"),
                         testing::engineName);

}  // namespace
}  // namespace velquin::repository
