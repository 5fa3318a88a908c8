// The services' transactions on the harness PostgreSQL: organization
// creation leaves nothing behind when its membership fails, memberships stay
// single, and concurrent invitations or acceptances cannot both succeed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/services/invitation_service.hpp"
#include "internal/services/organization_service.hpp"
#include "internal/services/user_service.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::services {
namespace {

// Member order matters: the services hold references to mgr, so it is built first and destroyed
// last.
struct Services {
  database::Manager mgr;
  OrganizationService orgs{mgr};
  UserService users{mgr};
  InvitationService invitations{mgr, orgs, users};

  Services() {
    // The tests count whole tables, so each fixture needs a database of its own. A constructor
    // cannot use ASSERT macros, so failure throws.
    auto st = mgr.SwapConnection(
        {std::string(database::kPostgres), "", test::CreatePostgresDatabase("services"), true});
    if (!st) throw std::runtime_error(st.error().text());
  }
  std::string user(const std::string& email) {
    return users.RegisterUser(email, std::nullopt, std::nullopt, false).value().ID;
  }
  int64_t count(std::string_view query, const base::sql::Args& args = {}) {
    return mgr.QueryRow(query, args).value().values.at(0).AsInt64().value();
  }
  // Returns void because ASSERT_TRUE needs it; a failure leaves only this helper, not the calling
  // test.
  void exec(std::string_view query) { ASSERT_TRUE(mgr.Exec(query)); }
};

TEST(OrganizationService, CreationIsAllOrNothing) {
  Services s;
  const std::string owner = s.user("owner@example.test");
  // The trigger lets the organization insert succeed and fails the membership insert after it,
  // which is the point where a rollback is needed.
  s.exec(
      "CREATE FUNCTION refuse_members() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'members refused'; END$$");
  s.exec(
      "CREATE TRIGGER refuse_members BEFORE INSERT ON organization_members "
      "FOR EACH ROW EXECUTE FUNCTION refuse_members()");
  auto failed = s.orgs.CreateOrganization(owner, "Half Made", "half");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("failed to add owner as member: "))
      << failed.error().text();
  // Zero rows show that the first insert was undone along with the second.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM organizations"), 0);

  s.exec("DROP TRIGGER refuse_members ON organization_members");
  // The same owner and slug succeed once the trigger is gone, so nothing from the failed attempt
  // stands in the way.
  auto made = s.orgs.CreateOrganization(owner, "Whole", "half");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(s.orgs.GetMemberRole(made->ID, owner).value(), "owner");
  // One membership per user: a second row of the owner is refused.
  auto twice = s.orgs.AddMember(made->ID, owner, "viewer", std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("failed to add member: ")) << twice.error().text();
  EXPECT_EQ(s.orgs.GetMembers(made->ID)->size(), 1u);
}

// Many threads race the same creation, then the same acceptance.
TEST(InvitationService, ConcurrentCallsCannotBothSucceed) {
  Services s;
  const std::string owner = s.user("owner@example.test");
  const std::string bob = s.user("bob@example.test");
  const std::string org = s.orgs.CreateOrganization(owner, "Race", "race").value().ID;
  constexpr int kThreads = 8;

  // Starts the threads, holds them at a flag so they begin together, and returns the number of
  // successes with the texts of the failures. Each thread writes only its own slot of refusals,
  // and the slots are read after the joins, so they need no lock.
  auto race = [&](auto call) {
    std::atomic<int> ok{0};
    std::vector<std::string> refusals(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        if (auto st = call(); st) {
          ++ok;
        } else {
          refusals[i] = st.error().text();
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    // Successful calls left their slots empty; what remains is one text per refusal.
    std::erase(refusals, "");
    return std::pair{ok.load(), refusals};
  };

  // Opens the pool's connections first, so the calls below really overlap:
  // each call waits for a lock the test holds until all of them wait at once.
  auto db = s.mgr.GetDB();
  ASSERT_TRUE(db) << db.error().text();
  auto holder = (*db)->Begin();
  ASSERT_TRUE(holder) << holder.error().text();
  // An exclusive lock that lasts until the holder's transaction ends. The shared requests below
  // conflict with it but not with each other, so the commit releases all eight at once.
  ASSERT_TRUE((*holder)->Exec("SELECT pg_advisory_xact_lock(7)"));
  std::atomic<bool> allWaited{false};
  // Needs its own thread because race() blocks until its calls return. The commit runs even if the
  // wait gives up, so those calls cannot hang.
  std::thread opener([&] {
    allWaited = test::WaitUntil([&] {
      // pg_locks covers the whole server, hence the filter on the current database; ungranted
      // advisory locks are the calls still waiting.
      return s.count(
                 "SELECT COUNT(*) FROM pg_locks l JOIN pg_database d ON d.oid = "
                 "l.database WHERE d.datname = current_database() AND l.locktype = "
                 "'advisory' AND NOT l.granted") == kThreads;
    });
    (void)(*holder)->Commit();
  });
  race([&]() -> base::Status {
    auto r = s.mgr.Exec("SELECT pg_advisory_xact_lock_shared(7)");
    if (!r) return base::fail(r.error());
    return {};
  });
  // The join must come before allWaited is read.
  opener.join();
  EXPECT_TRUE(allWaited) << "the calls never waited all at once";
  auto [created, dupes] = race([&]() -> base::Status {
    auto inv = s.invitations.CreateInvitation(org, "bob@example.test", "member", owner);
    if (!inv) return base::fail(inv.error());
    return {};
  });
  // One of the eight calls wins; the other seven must be refused for the duplicate, not for some
  // other database error.
  EXPECT_EQ(created, 1);
  for (const auto& r : dupes) EXPECT_EQ(r, "invitation already sent to this email");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM invitations"), 1);

  const std::string token =
      s.invitations.GetPendingInvitationByEmail(org, "bob@example.test")->Token;
  // All threads use the same token and user, so only the claim on the invitation decides who wins.
  auto [accepted, refused] = race([&] { return s.invitations.AcceptInvitation(token, bob); });
  EXPECT_EQ(accepted, 1);
  for (const auto& r : refused) EXPECT_EQ(r, "invitation already accepted");
  // Counts only the invitee's memberships, which leaves out the owner's row from creation.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM organization_members WHERE user_id = $1", {bob}), 1);
}

}  // namespace
}  // namespace velquin::services
