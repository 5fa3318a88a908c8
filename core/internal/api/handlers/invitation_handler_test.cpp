// An invitation's life over real HTTP and the harness PostgreSQL: creation
// and its refusals, the pending list, the look-up by token, acceptance,
// decline, expiry on the injectable clock, and the verified e-mail that
// listing and accepting need.
#include "internal/api/handlers/invitation_handler.hpp"

#include "internal/api/handlers/account_test_fixture.hpp"

namespace velquin::handlers::testing {
namespace {

// Builds the whole two-key error body. The tests compare it for equality, so an additional or
// missing key in the answer fails them too.
json failed(const char* error, const char* details) {
  return {{"error", error}, {"details", details}};
}

// Starts each test with two signed-in users and two organizations, "acme" and "globex", both owned
// by `owner`. `bob` belongs to neither, so he can be invited to both.
class InvitationTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    owner = signIn("owner");
    bob = signIn("bob");
    for (const char* slug : {"acme", "globex"}) {
      // A fatal assertion here keeps the test body from running, because the tests take both
      // organizations for granted.
      ASSERT_EQ(call("POST", "/organizations", &owner,
                     json{{"name", std::string("Org ") + slug}, {"slug", slug}}.dump())
                    .status,
                201);
    }
  }
  // POST .../members/invite as the owner; the answer's body.
  json invite(const std::string& slug, const std::string& email, const char* role = "member",
              int status = 201) {
    // The expected status is a parameter so that refusals can use the same helper: with 500 the
    // returned body is the error object and has no "invitation" key.
    return callJSON("POST", "/organizations/" + slug + "/members/invite", &owner,
                    json{{"email", email}, {"role", role}}.dump(), status);
  }
  // Meant for lists with entries. An empty list is answered as the bare text "null", so the tests
  // check that case on the raw body through call().
  json pending(const Caller& who) { return callJSON("GET", "/invitations/pending", &who); }

  Caller owner, bob;
};

// One long story whose steps depend on each other: the first token is created, listed, accepted
// and finally declined, and the later refusals rely on bob having become a member on the way.
TEST_F(InvitationTest, CreateListAcceptDecline) {
  auto created = call("POST", "/organizations/acme/members/invite", &owner,
                      R"({"email":"bob@example.test","role":"member"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The vectors are compared in order, so this pins the order in which the keys are written as
  // well as their names.
  EXPECT_EQ(keysOf(created.body), (std::vector<std::string>{"message", "invitation"}));
  EXPECT_EQ(keysOf(created.body, "invitation"),
            (std::vector<std::string>{"id", "organization_id", "email", "role", "invited_by",
                                      "token", "expires_at", "created_at"}));
  const json inv = json::parse(created.body)["invitation"];
  const std::string token = inv["token"];
  EXPECT_EQ(json::parse(created.body)["message"], "Invitation sent successfully");
  // The token is 64 lower-case hexadecimal digits, which is the text form of 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(inv["invited_by"], owner.id);
  auto created_at = base::Time::ParseRFC3339(inv["created_at"].get<std::string>()).value();
  auto expires_at = base::Time::ParseRFC3339(inv["expires_at"].get<std::string>()).value();
  // The lifetime is exactly 7 * 24 * 3600 = 604800 seconds from the creation time.
  EXPECT_EQ(expires_at, created_at.AddSeconds(7 * 24 * 3600));

  // Refusals of creation; another organization, or another spelling, is a new invitation.
  EXPECT_EQ(invite("acme", "bob@example.test", "viewer", 500),
            failed("Failed to create invitation", "invitation already sent to this email"));
  EXPECT_EQ(invite("acme", "owner@example.test", "admin", 500),
            failed("Failed to create invitation", "user is already a member of this organization"));
  // The address differs from bob's in one capital letter and still counts as a new one. The token
  // is kept to show further down that bob cannot accept it.
  const std::string otherCase = invite("acme", "Bob@example.test")["invitation"]["token"];
  // Moves the clock so that the globex invitation is strictly younger than the acme one; with
  // equal times the newest-first order checked below would be undetermined.
  advance(std::chrono::seconds(1));
  const std::string globexToken =
      invite("globex", "bob@example.test", "viewer")["invitation"]["token"];

  // Bob's own list: newest first, with the joined names; nobody else sees it.
  EXPECT_EQ(call("GET", "/invitations/pending", &owner).body, "null");
  json list = pending(bob);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["token"], globexToken);
  EXPECT_EQ(list[1]["token"], token);
  EXPECT_EQ(list[1]["organization_name"], "Org acme");
  EXPECT_EQ(list[1]["inviter_name"], "User owner");

  // Anyone holding the token may look it up.
  json looked = callJSON("GET", "/invitations/" + token, nullptr);
  EXPECT_EQ(looked["organization_name"], "Org acme");
  EXPECT_FALSE(looked.contains("accepted_at"));
  EXPECT_EQ(call("GET", "/invitations/no-such-token", nullptr).body, err("Invitation not found"));

  // Acceptance.
  EXPECT_EQ(callJSON("POST", "/invitations/" + otherCase + "/accept", &bob, "", 400),
            failed("Failed to accept invitation", "invitation email does not match user email"));
  EXPECT_EQ(call("POST", "/invitations/" + token + "/accept", &bob).body,
            message("Invitation accepted successfully"));
  EXPECT_EQ(callJSON("POST", "/invitations/" + token + "/accept", &bob, "", 400),
            failed("Failed to accept invitation", "invitation already accepted"));
  // Accepting passes the service's wrapped database error on as details, whereas the look-up above
  // answers an unknown token with a fixed 404 text.
  EXPECT_EQ(callJSON("POST", "/invitations/unknown/accept", &bob, "", 400)["details"],
            "invitation not found: sql: no rows in result set");
  // Asking as bob also proves that the acceptance took effect, since a non-member would get 403
  // here.
  json members = callJSON("GET", "/organizations/acme/members", &bob);
  ASSERT_EQ(members.size(), 2u);
  // Picks bob's row by user id, so the check does not depend on the order of the members.
  const json joined = members[0]["user_id"] == bob.id ? members[0] : members[1];
  EXPECT_EQ(joined["user_id"], bob.id);
  EXPECT_EQ(joined["role"], "member");
  EXPECT_EQ(joined["invited_by"], owner.id);
  list = pending(bob);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["token"], globexToken);
  EXPECT_TRUE(callJSON("GET", "/invitations/" + token, nullptr).contains("accepted_at"));
  // The same request was refused earlier because an invitation was open; now the refusal names the
  // membership instead.
  EXPECT_EQ(invite("acme", "bob@example.test", "viewer", 500)["details"],
            "user is already a member of this organization");

  // Declines: unknown tokens are fine, an accepted invitation goes and the membership stays.
  EXPECT_EQ(call("POST", "/invitations/unknown/decline", nullptr).body,
            message("Invitation declined"));
  EXPECT_EQ(call("POST", "/invitations/" + token + "/decline", nullptr).body,
            message("Invitation declined"));
  // Declining removes the invitation itself, so even its look-up by token now finds nothing.
  EXPECT_EQ(call("GET", "/invitations/" + token, nullptr).status, 404);
  EXPECT_EQ(call("GET", "/organizations/acme", &bob).status, 200);
  EXPECT_EQ(call("POST", "/invitations/" + globexToken + "/decline", nullptr).status, 200);
  EXPECT_EQ(call("GET", "/invitations/pending", &bob).body, "null");
}

// Walks over the end of the lifetime: 604799 seconds after creation the invitation is still
// pending, and two seconds later, at 604801, it is gone from the list and can no longer be
// accepted.
TEST_F(InvitationTest, Expiry) {
  const std::string token = invite("acme", "bob@example.test")["invitation"]["token"];
  advance(std::chrono::seconds(7 * 24 * 3600 - 1));
  EXPECT_EQ(pending(bob).size(), 1u);
  advance(std::chrono::seconds(2));
  EXPECT_EQ(call("GET", "/invitations/pending", &bob).body, "null");
  EXPECT_EQ(callJSON("POST", "/invitations/" + token + "/accept", &bob, "", 400),
            failed("Failed to accept invitation", "invitation has expired"));
  // Looks at the membership directly, to show that the refused acceptance did not add bob halfway.
  EXPECT_FALSE(orgs().HasAccess(orgs().GetOrganizationBySlug("acme")->ID, bob.id));
  // Still found by its token; no longer in the way of a new invitation.
  EXPECT_EQ(call("GET", "/invitations/" + token, nullptr).status, 200);
  const std::string fresh = invite("acme", "bob@example.test")["invitation"]["token"];
  EXPECT_EQ(call("POST", "/invitations/" + fresh + "/accept", &bob).status, 200);
}

// Uses one user, carol, with several tokens that differ in their e-mail claims. The invitation has
// to stay open until the last line, so the steps before it must all leave it unaccepted.
TEST_F(InvitationTest, VerifiedEmailRequired) {
  const Caller carol = signIn("carol", /*emailVerified=*/false);
  const std::string token = invite("acme", carol.email)["invitation"]["token"];
  // An address the token claims but has not verified could be anyone's.
  struct Case {
    const char* name;
    std::string token;
    int status;
  } cases[] = {
      {"verified", tokenFor("carol", true), 200},
      {"not verified", tokenFor("carol", false), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same user as carol with another token; what changes between the cases is the claim and
    // not the user's row.
    const Caller as{carol.uid, carol.email, c.token, carol.id};
    auto list = call("GET", "/invitations/pending", &as);
    EXPECT_EQ(list.status, c.status) << list.body;
    // Acceptance is tried with the unverified token alone, because a success with the verified one
    // would use up the invitation needed below.
    if (c.status == 403) {
      EXPECT_EQ(list.body, err("Email not verified"));
      auto accept = call("POST", "/invitations/" + token + "/accept", &as);
      EXPECT_EQ(accept.status, 403);
      EXPECT_EQ(accept.body, err("Email not verified"));
    }
  }
  // The accepting token must name the invited address itself, not only the user's row.
  const Caller renamed{carol.uid, carol.email, tokenFor("carol", true, "elsewhere@example.test"),
                       carol.id};
  // The claim is verified this time but names another address, so the request passes the handler's
  // 403 check and is refused by the service with 400.
  EXPECT_EQ(callJSON("POST", "/invitations/" + token + "/accept", &renamed, "", 400)["details"],
            "invitation email does not match user email");
  const Caller verified{carol.uid, carol.email, tokenFor("carol", true), carol.id};
  // The counterpart to the refusals: the same invitation is accepted once the token carries the
  // invited address as verified, so the refusals left it intact.
  EXPECT_EQ(call("POST", "/invitations/" + token + "/accept", &verified).status, 200);
}

}  // namespace
}  // namespace velquin::handlers::testing
