// The access keys' organization look-ups on the harness PostgreSQL: by slug
// and the caller's active role, with their error texts.
#include "internal/cloud/organizations/organizations.hpp"

#include <gtest/gtest.h>

#include "tests/harness/postgres.hpp"

namespace velquin::organizations {
namespace {

TEST(Organizations, SlugAndRoleLookups) {
  database::Manager mgr;
  ASSERT_TRUE(mgr.SwapConnection(
      {std::string(database::kPostgres), "", test::CreatePostgresDatabase("orgs"), true}));
  for (const char* q :
       {"INSERT INTO users (id, email) VALUES ('u-owner', 'o@x'), ('u-idle', 'i@x'), "
        "('u-out', 'x@x')",
        "INSERT INTO organizations (id, name, slug, owner_id, created_at, updated_at) VALUES "
        "('o-1', 'Acme', 'acme', 'u-owner', '2024-05-01 10:00:00+00', '2024-05-02 10:00:00+00')",
        "INSERT INTO organization_members (id, organization_id, user_id, role, status) VALUES "
        "('m-1', 'o-1', 'u-owner', 'owner', 'active'), ('m-2', 'o-1', 'u-idle', 'admin', "
        "'suspended')"}) {
    ASSERT_TRUE(mgr.Exec(q));
  }
  auto service = NewOrganizationService(mgr);

  auto org = service->GetOrganizationBySlug("acme");
  ASSERT_TRUE(org) << org.error().text();
  EXPECT_EQ(org->ID, "o-1");
  EXPECT_EQ(org->OwnerID, "u-owner");
  EXPECT_EQ(org->Plan, "free");
  EXPECT_EQ(org->CreatedAt.UTC().RFC3339(), "2024-05-01T10:00:00Z");
  EXPECT_EQ(org->UpdatedAt.UTC().RFC3339(), "2024-05-02T10:00:00Z");
  EXPECT_EQ(service->GetOrganizationBySlug("Acme").error().text(),
            "organization not found: sql: no rows in result set");

  struct Case {
    const char* user;
    const char* role;  // empty: no active membership
  } cases[] = {{"u-owner", "owner"}, {"u-idle", ""}, {"u-out", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto role = service->GetMemberRole("o-1", c.user);
    if (*c.role != '\0') {
      EXPECT_EQ(role.value(), c.role);
    } else {
      EXPECT_EQ(role.error().text(), "member not found: sql: no rows in result set");
    }
  }
}

}  // namespace
}  // namespace velquin::organizations
