// The organization routes over real HTTP and the harness PostgreSQL: who may
// do what (a matrix over every organization and invitation route), the
// owner's protections, records and lists, the body rules with their
// messages, and the slug rule.
#include "internal/api/handlers/organization_handler.hpp"

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "internal/api/handlers/account_test_fixture.hpp"

namespace velquin::handlers::testing {
namespace {

// Replaces from left to right and resumes behind the inserted text, so a replacement that contains
// `from` is not expanded again. `from` must not be empty: an empty text is found at every position
// and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The body of a 400 caused by an unreadable or rule-breaking request. It is compared as a whole,
// so the details must match to the letter.
json invalid(const std::string& details) {
  return {{"error", "Invalid request"}, {"details", details}};
}

// Spells out the message of one failed rule. For ("CreateOrganizationRequest", "Name", "min") it
// gives: Key: 'CreateOrganizationRequest.Name' Error:Field validation for 'Name' failed on the
// 'min' tag.
std::string fieldError(const std::string& record, const std::string& field,
                       const std::string& tag) {
  return "Key: '" + record + "." + field + "' Error:Field validation for '" + field +
         "' failed on the '" + tag + "' tag";
}

// Sends 13 requests as 8 callers, 104 in all, and compares each status with a table. A new route
// needs a row with one status per caller, in the order of the enum.
TEST_F(AccountTest, PermissionMatrix) {
  // The order carries meaning. The signed-in callers come before kAnonymous, so the sign-in loop
  // can stop there; kCoOwner to kViewer are adjacent, so they map onto `roles`; and kCallers,
  // being last, is the number of callers. `names` and the status columns follow the same order.
  enum { kOwner, kCoOwner, kAdmin, kMember, kViewer, kStranger, kInvitee, kAnonymous, kCallers };
  const char* names[kCallers] = {"owner",  "co-owner", "admin",   "member",
                                 "viewer", "stranger", "invitee", "anonymous"};
  // The co-owner holds the role "owner" without being the owning user.
  std::vector<Caller> signedIn;
  // Fills indexes 0 to 6, which lets signedIn be indexed with the enum. There is no entry for
  // kAnonymous, so that index must not be used on it.
  for (int i = 0; i < kAnonymous; ++i) signedIn.push_back(signIn(names[i]));
  // The member that the removal and role rows act on is a separate user, so none of the callers
  // becomes its own target.
  const Caller target = signIn("target");
  // Read with i - 1, because the owning user at index 0 gets its membership from the creation:
  // kCoOwner (1) takes roles[0], "owner", and kViewer (4) takes roles[3], "viewer".
  const char* roles[] = {"owner", "admin", "member", "viewer"};

  // Every request meets an organization of its own, so no answer depends on
  // what an earlier one changed.
  int made = 0;
  // Sets up an organization with all the memberships and one open invitation, and returns the slug
  // and the token that the row's placeholders stand for. It calls the services directly, so the
  // set-up does not go through the routes under test.
  auto freshOrganization = [&] {
    // The counter keeps slugs apart over the whole test; a slug that was already taken would make
    // the creation fail.
    const std::string slug = "matrix-" + std::to_string(++made);
    auto org = orgs().CreateOrganization(signedIn[kOwner].id, "Matrix Org", slug);
    EXPECT_TRUE(org) << org.error().text();
    // Stops at kViewer on purpose: the stranger and the invitee must have no membership, or their
    // 403 columns would not hold.
    for (int i = kCoOwner; i <= kViewer; ++i) {
      EXPECT_TRUE(orgs().AddMember(org->ID, signedIn[i].id, roles[i - 1], signedIn[kOwner].id));
    }
    EXPECT_TRUE(orgs().AddMember(org->ID, target.id, "member", signedIn[kOwner].id));
    // The invitation goes to the invitee's address, which is why that caller alone gets 200 in the
    // "accept it" row. The other signed-in callers get 400 there, as their address does not match.
    auto inv = invitations().CreateInvitation(org->ID, signedIn[kInvitee].email, "viewer",
                                              signedIn[kOwner].id);
    EXPECT_TRUE(inv) << inv.error().text();
    return std::pair{slug, inv->Token};
  };

  struct Row {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    // The first number is the owning user's and the last the anonymous caller's. Comparing the
    // first two columns shows which routes go by OwnerID: deletion reads 200, 403, while renaming
    // reads 200, 200.
    std::array<int, kCallers> status;  // in the order of `names`
    // Left empty in rows without a 403. The text of a 400 is not compared in this test.
    const char* refusal;               // the 403 answer's text
  } rows[] = {
      {"list own organizations",
       "GET",
       "/organizations",
       "",
       {200, 200, 200, 200, 200, 200, 200, 401},
       ""},
      {"create an organization",
       "POST",
       "/organizations",
       R"({"name":"New Org","slug":"{slug}-new"})",
       {201, 201, 201, 201, 201, 201, 201, 401},
       ""},
      {"read the organization",
       "GET",
       "/organizations/{slug}",
       "",
       {200, 200, 200, 200, 200, 403, 403, 401},
       "Access denied"},
      {"rename it",
       "PUT",
       "/organizations/{slug}",
       R"({"name":"Renamed Org"})",
       {200, 200, 200, 403, 403, 403, 403, 401},
       "Only owners and admins can update organization"},
      {"delete it",
       "DELETE",
       "/organizations/{slug}",
       "",
       {200, 403, 403, 403, 403, 403, 403, 401},
       "Only owner can delete organization"},
      {"list members",
       "GET",
       "/organizations/{slug}/members",
       "",
       {200, 200, 200, 200, 200, 403, 403, 401},
       "Access denied"},
      {"remove a member",
       "DELETE",
       "/organizations/{slug}/members/{target}",
       "",
       {200, 200, 200, 403, 403, 403, 403, 401},
       "Only owners and admins can remove members"},
      {"change a member's role",
       "PUT",
       "/organizations/{slug}/members/{target}/role",
       R"({"role":"admin"})",
       {200, 403, 403, 403, 403, 403, 403, 401},
       "Only owner can change member roles"},
      {"invite",
       "POST",
       "/organizations/{slug}/members/invite",
       R"({"email":"new@example.test","role":"member"})",
       {201, 201, 201, 403, 403, 403, 403, 401},
       "Only owners and admins can invite members"},
      {"own pending invitations",
       "GET",
       "/invitations/pending",
       "",
       {200, 200, 200, 200, 200, 200, 200, 401},
       ""},
      {"look an invitation up",
       "GET",
       "/invitations/{token}",
       "",
       {200, 200, 200, 200, 200, 200, 200, 200},
       ""},
      {"accept it",
       "POST",
       "/invitations/{token}/accept",
       "",
       {400, 400, 400, 400, 400, 400, 200, 401},
       ""},
      {"decline it",
       "POST",
       "/invitations/{token}/decline",
       "",
       {200, 200, 200, 200, 200, 200, 200, 200},
       ""},
  };
  for (const auto& row : rows) {
    for (int i = 0; i < kCallers; ++i) {
      SCOPED_TRACE(std::string(row.name) + " as " + names[i]);
      // Made anew for each caller within a row, since a successful deletion, removal or acceptance
      // would change the answer for the next caller.
      const auto [slug, token] = freshOrganization();
      // Applied to path and body alike, because the creation row has its placeholder in the body.
      // There "{slug}-new" becomes "matrix-9-new" for the owner, as the row before it used up 1 to
      // 8, and so does not clash with the organization just made.
      auto fill = [&](std::string s) {
        s = replaceAll(std::move(s), "{slug}", slug);
        s = replaceAll(std::move(s), "{target}", target.id);
        return replaceAll(std::move(s), "{token}", token);
      };
      // A null caller makes the request without a sign-in; signedIn has no entry for it.
      auto r = call(row.method, fill(row.path), i == kAnonymous ? nullptr : &signedIn[i],
                    fill(row.body));
      EXPECT_EQ(r.status, row.status[i]) << r.body;
      if (r.status == 403) {
        EXPECT_EQ(r.body, err(row.refusal));
      }
      // The text differs from the handlers' own "Unauthorized": on these routes a request without
      // credentials is turned away before it reaches the handler. The status is part of the
      // condition because look-up and decline answer an anonymous caller with 200.
      if (i == kAnonymous && r.status == 401) {
        EXPECT_EQ(r.body, err("Authorization header required"));
      }
    }
  }
}

// Follows one organization from creation to deletion, to show the difference between the owning
// user and members with the role "owner", and what removal and role changes do to later requests.
TEST_F(AccountTest, OwnerProtectionsAndMemberChanges) {
  const Caller owner = signIn("owner"), admin = signIn("admin"), coOwner = signIn("co-owner"),
               m1 = signIn("m1"), m2 = signIn("m2");
  // Everything below needs this organization, so a failure ends the test here. Creating it over
  // HTTP makes the caller the owning user.
  ASSERT_EQ(call("POST", "/organizations", &owner, R"({"name":"Rules","slug":"rules"})").status,
            201);
  // Taken now because the last step deletes the organization, after which its slug leads nowhere,
  // while the final count still needs the id.
  const std::string orgID = orgs().GetOrganizationBySlug("rules")->ID;
  // The co-owner is added with the role "owner" but is not the organization's OwnerID, which is
  // what lets the admin remove it below.
  for (auto [c, role] :
       {std::pair{&admin, "admin"}, {&coOwner, "owner"}, {&m1, "member"}, {&m2, "member"}}) {
    ASSERT_TRUE(orgs().AddMember(orgID, c->id, role, owner.id));
  }
  const std::string base = "/organizations/rules";
  const std::string role = R"({"role":"viewer"})";
  // In order: later steps see what earlier ones changed.
  struct Step {
    const char* name;
    const Caller* who;
    const char* method;
    std::string path;
    std::string body;
    int status;
    // The complete expected body, so a success that carries further fields would fail as well.
    json answer;
  } steps[] = {
      {"the owner cannot remove itself",
       &owner,
       "DELETE",
       base + "/members/" + owner.id,
       "",
       400,
       {{"error", "Cannot remove organization owner"}}},
      {"nor change its role",
       &owner,
       "PUT",
       base + "/members/" + owner.id + "/role",
       role,
       400,
       {{"error", "Cannot change owner role"}}},
      {"the body is checked before that", &owner, "PUT", base + "/members/" + owner.id + "/role",
       R"({"role":"boss"})", 400, invalid(fieldError("UpdateMemberRoleRequest", "Role", "oneof"))},
      {"an admin removes the co-owner",
       &admin,
       "DELETE",
       base + "/members/" + coOwner.id,
       "",
       200,
       {{"message", "Member removed successfully"}}},
      {"removing a non-member succeeds",
       &owner,
       "DELETE",
       base + "/members/nobody",
       "",
       200,
       {{"message", "Member removed successfully"}}},
      {"so does re-roling one",
       &owner,
       "PUT",
       base + "/members/nobody/role",
       role,
       200,
       {{"message", "Member role updated successfully"}}},
      {"the owner makes m1 an owner",
       &owner,
       "PUT",
       base + "/members/" + m1.id + "/role",
       R"({"role":"owner"})",
       200,
       {{"message", "Member role updated successfully"}}},
      {"m1 may now rename",
       &m1,
       "PUT",
       base,
       R"({"name":"Renamed"})",
       200,
       {{"message", "Organization updated successfully"}}},
      {"and remove members",
       &m1,
       "DELETE",
       base + "/members/" + m2.id,
       "",
       200,
       {{"message", "Member removed successfully"}}},
      {"but not delete",
       &m1,
       "DELETE",
       base,
       "",
       403,
       {{"error", "Only owner can delete organization"}}},
      {"nor change roles",
       &m1,
       "PUT",
       base + "/members/" + admin.id + "/role",
       role,
       403,
       {{"error", "Only owner can change member roles"}}},
      {"an admin removes itself",
       &admin,
       "DELETE",
       base + "/members/" + admin.id,
       "",
       200,
       {{"message", "Member removed successfully"}}},
      {"and is out", &admin, "GET", base, "", 403, {{"error", "Access denied"}}},
      {"the owner deletes",
       &owner,
       "DELETE",
       base,
       "",
       200,
       {{"message", "Organization deleted successfully"}}},
  };
  // Runs the table in order on the same organization. m1 shows the effect best: it starts as a
  // member, is made "owner", may then rename and remove m2, and is still refused deletion and role
  // changes. The admin can act until it removes itself, and its next read gives 403.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = call(s.method, s.path, s.who, s.body);
    EXPECT_EQ(r.status, s.status);
    // Parsing without exceptions turns a body that is not JSON into a value that fails the
    // comparison, so the step is reported with its body instead of ending the test.
    EXPECT_EQ(json::parse(r.body, nullptr, false), s.answer) << r.body;
  }
  // m1 was still a member when the organization was deleted, so an empty list shows that its
  // membership no longer counts.
  EXPECT_EQ(orgs().GetUserOrganizations(m1.id)->size(), 0u);
  // Counts in the table itself and without a condition on the status, so that a row which the
  // service's list would leave out is noticed too.
  auto left =
      mgr.QueryRow("SELECT COUNT(*) FROM organization_members WHERE organization_id = $1", {orgID});
  EXPECT_EQ(left->values[0].AsInt64(), 0);

  // Every organization route of a slug that names nothing.
  const std::string gone = "/organizations/nowhere";
  for (auto [method, path] : {std::pair{"GET", gone},
                              {"PUT", gone},
                              {"DELETE", gone},
                              {"GET", gone + "/members"},
                              {"DELETE", gone + "/members/" + m1.id},
                              {"PUT", gone + "/members/" + m1.id + "/role"},
                              {"POST", gone + "/members/invite"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    // One body serves all seven routes. It has no "email", which the invitation route requires, so
    // getting 404 there also shows that the organization is looked up before the body is checked.
    auto r = call(method, path, &owner, R"({"name":"Whatever","role":"viewer"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, err("Organization not found"));
  }
}

// Checks the shape, order and content of organization and member records, and that a membership
// which is not active gives no access although it is still listed.
TEST_F(AccountTest, OrganizationRecordsAndLists) {
  const Caller owner = signIn("owner"), viewer = signIn("viewer"), idle = signIn("idle");
  // A user without organizations gets the JSON value null and not an empty array; clients have to
  // expect that.
  EXPECT_EQ(call("GET", "/organizations", &owner).body, "null");

  auto created = call("POST", "/organizations", &owner, R"({"name":"First Org","slug":"first"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(keysOf(created.body), (std::vector<std::string>{"message", "organization"}));
  // Compared in order, so adding, renaming or moving a field of the record fails here.
  EXPECT_EQ(keysOf(created.body, "organization"),
            (std::vector<std::string>{"id", "name", "slug", "owner_id", "plan", "created_at",
                                      "updated_at"}));
  // Kept as the reference: the list and the single read below must give back exactly this object.
  const json first = json::parse(created.body)["organization"];
  EXPECT_EQ(json::parse(created.body)["message"], "Organization created successfully");
  EXPECT_TRUE(base::IsUUID(first["id"].get<std::string>()));
  EXPECT_EQ(first["name"], "First Org");
  EXPECT_EQ(first["owner_id"], owner.id);
  EXPECT_EQ(first["plan"], "free");
  // On a new organization both times are the same.
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  ASSERT_EQ(
      call("POST", "/organizations", &owner, R"({"name":"Second Org","slug":"second"})").status,
      201);

  const json mine = callJSON("GET", "/organizations", &owner);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["slug"], "second");  // newest first
  // Equality of the whole record shows that creation and listing write an organization in the same
  // way.
  EXPECT_EQ(mine[1], first);
  EXPECT_EQ(callJSON("GET", "/organizations/first", &owner), first);

  // A viewer invited by the owner, and a member whose row is not active.
  const std::string orgID = first["id"];
  ASSERT_TRUE(orgs().AddMember(orgID, viewer.id, "viewer", owner.id));
  // Written with SQL because AddMember, as used here, takes no status. The creation time is set
  // one second ahead so that this row sorts behind the owner and the viewer, and can be expected
  // as the third below.
  ASSERT_TRUE(mgr.Exec(
      "INSERT INTO organization_members (id, organization_id, user_id, role, status, created_at) "
      "VALUES ($1, $2, $3, 'member', 'suspended', NOW() + INTERVAL '1 second')",
      {base::NewUUID(), orgID, idle.id}));
  // The suspended user is treated like a non-member, both in its own list and on reading the
  // organization.
  EXPECT_EQ(call("GET", "/organizations", &idle).body, "null");
  EXPECT_EQ(call("GET", "/organizations/first", &idle).status, 403);
  EXPECT_EQ(callJSON("GET", "/organizations", &viewer).size(), 1u);

  // Asked as the viewer, the role with the fewest rights, to show that membership is enough for
  // seeing the members.
  auto list = call("GET", "/organizations/first/members", &viewer);
  ASSERT_EQ(list.status, 200) << list.body;
  const json members = json::parse(list.body);
  ASSERT_EQ(members.size(), 3u);  // oldest first, any status
  EXPECT_EQ(members[0]["user_id"], owner.id);
  EXPECT_EQ(members[1]["user_id"], viewer.id);
  EXPECT_EQ(members[2]["status"], "suspended");
  // The body is parsed a second time because nlohmann's plain json sorts object keys by name;
  // ordered_json keeps them as they were sent.
  auto ordered = nlohmann::ordered_json::parse(list.body);
  std::vector<std::string> ownerKeys, viewerKeys;
  for (auto it = ordered[0].begin(); it != ordered[0].end(); ++it) ownerKeys.push_back(it.key());
  for (auto it = ordered[1].begin(); it != ordered[1].end(); ++it) viewerKeys.push_back(it.key());
  // Nobody invited the owner, so its record leaves "invited_by" out instead of sending null. That
  // is the one difference from the viewer's keys compared next: nine keys here, ten there.
  EXPECT_EQ(ownerKeys,
            (std::vector<std::string>{"id", "organization_id", "user_id", "role", "joined_at",
                                      "status", "created_at", "email", "display_name"}));
  EXPECT_EQ(viewerKeys, (std::vector<std::string>{"id", "organization_id", "user_id", "role",
                                                  "invited_by", "joined_at", "status", "created_at",
                                                  "email", "display_name"}));
  EXPECT_EQ(members[0]["role"], "owner");
  EXPECT_EQ(members[0]["email"], owner.email);
  EXPECT_EQ(members[0]["display_name"], "User owner");
  EXPECT_EQ(members[1]["invited_by"], owner.id);
  EXPECT_EQ(members[1]["role"], "viewer");
}

// Goes through the errors of reading a body and those of the field rules, with their exact texts,
// for the organization, invitation, registration and profile requests.
TEST_F(AccountTest, RequestBodies) {
  const Caller owner = signIn("owner");
  // Gives the rename, role and invitation cases an organization that exists and belongs to the
  // caller; otherwise they would end in 404 or 403 before the body is looked at.
  ASSERT_TRUE(orgs().CreateOrganization(owner.id, "Bodies", "bodies"));
  // One character over the limit of 100.
  const std::string longName(101, 'n');
  // As long in bytes as `accented`, 200, but with twice the characters. This one must be refused
  // and the other accepted, which proves that the limit counts characters.
  const std::string wideName(100 * 2, 'x');
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xc3\xa9";  // é: 100 characters, 200 bytes
  // The expected text comes from the parser itself, so the test demands that its message is passed
  // on unchanged without fixing the wording.
  const std::string notJSON = base::ParseJSON("{").error().text();
  const std::string org = "CreateOrganizationRequest";
  // One request and its answer. Several failing fields are reported together, one per line, as in
  // "both missing". A single field reports its first failed rule only: an empty name gives
  // "required" and not "min" as well.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    // Null for the registration cases, which are sent without a sign-in.
    const Caller* who;
    std::string body;
    int status;
    std::string details;  // empty for a success
  } cases[] = {
      {"not JSON", "POST", "/organizations", &owner, "{", 400, notJSON},
      {"no body", "POST", "/organizations", &owner, "", 400, "EOF"},
      {"not an object", "POST", "/organizations", &owner, "[1]", 400,
       "json: cannot unmarshal array into " + org},
      {"wrong type", "POST", "/organizations", &owner, R"({"name":5,"slug":"abc"})", 400,
       "json: cannot unmarshal number into field " + org + ".name of type string"},
      {"both missing", "POST", "/organizations", &owner, "{}", 400,
       fieldError(org, "Name", "required") + "\n" + fieldError(org, "Slug", "required")},
      {"name too short", "POST", "/organizations", &owner, R"({"name":"ab","slug":"abc"})", 400,
       fieldError(org, "Name", "min")},
      {"name too long", "POST", "/organizations", &owner,
       R"({"name":")" + longName + R"(","slug":"abc"})", 400, fieldError(org, "Name", "max")},
      {"name of 100 two-byte characters", "POST", "/organizations", &owner,
       R"({"name":")" + accented + R"(","slug":"wide"})", 201, ""},
      {"name of 200 one-byte characters", "POST", "/organizations", &owner,
       R"({"name":")" + wideName + R"(","slug":"wider"})", 400, fieldError(org, "Name", "max")},
      {"rename to nothing", "PUT", "/organizations/bodies", &owner, R"({"name":""})", 400,
       fieldError("UpdateOrganizationRequest", "Name", "required")},
      {"rename too short", "PUT", "/organizations/bodies", &owner, R"({"name":"xy"})", 400,
       fieldError("UpdateOrganizationRequest", "Name", "min")},
      {"role missing", "PUT", "/organizations/bodies/members/" + owner.id + "/role", &owner, "{}",
       400, fieldError("UpdateMemberRoleRequest", "Role", "required")},
      {"role unknown", "PUT", "/organizations/bodies/members/someone/role", &owner,
       R"({"role":"Admin"})", 400, fieldError("UpdateMemberRoleRequest", "Role", "oneof")},
      {"invitation e-mail malformed", "POST", "/organizations/bodies/members/invite", &owner,
       R"({"email":"not-an-email","role":"member"})", 400,
       fieldError("CreateInvitationRequest", "Email", "email")},
      {"invitation as owner", "POST", "/organizations/bodies/members/invite", &owner,
       R"({"email":"o@example.test","role":"owner"})", 400,
       fieldError("CreateInvitationRequest", "Role", "oneof")},
      {"invitation without role", "POST", "/organizations/bodies/members/invite", &owner,
       R"({"email":"o@example.test"})", 400,
       fieldError("CreateInvitationRequest", "Role", "required")},
      {"invitation as admin", "POST", "/organizations/bodies/members/invite", &owner,
       R"({"email":"a@example.test","role":"admin"})", 201, ""},
      {"invitation as member", "POST", "/organizations/bodies/members/invite", &owner,
       R"({"email":"m@example.test","role":"member"})", 201, ""},
      {"invitation as viewer", "POST", "/organizations/bodies/members/invite", &owner,
       R"({"email":"v@example.test","role":"viewer"})", 201, ""},
      {"registration without e-mail", "POST", "/auth/register", nullptr, "{}", 400,
       fieldError("RegisterRequest", "Email", "required")},
      {"registration with a bad e-mail", "POST", "/auth/register", nullptr, R"({"email":"nobody"})",
       400, fieldError("RegisterRequest", "Email", "email")},
      {"registration with a numeric uid", "POST", "/auth/register", nullptr,
       R"({"email":"x@example.test","firebase_uid":7})", 400,
       "json: cannot unmarshal number into field RegisterRequest.firebase_uid of type string"},
      {"profile with a numeric name", "PUT", "/auth/profile", &owner, R"({"display_name":5})", 400,
       "json: cannot unmarshal number into field UpdateProfileRequest.display_name of type string"},
  };
  // The cases share one organization, so those that succeed must not collide: the accepted name
  // uses the slug "wide", and the three accepted invitations go to different addresses, as a
  // second one to the same address would be refused. "role missing" aims at the owner and still
  // gets the body error, because the body is checked before the owner's protection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.path, c.who, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // For a success the status is enough here; the records themselves are compared in other tests.
    if (!c.details.empty()) {
      EXPECT_EQ(json::parse(r.body, nullptr, false), invalid(c.details));
    }
  }
}

// A slug passes two gates with different answers. Its length is checked while the body is read and
// gives 400 "Invalid request"; its form is checked by the service and gives 500 with the reason in
// the details.
TEST_F(AccountTest, SlugRule) {
  const Caller owner = signIn("owner");
  // The complete answer shared by the six slugs of allowed length but wrong form.
  const json badSlug = {{"error", "Failed to create organization"},
                        {"details", "invalid slug format"}};
  // The order matters for the last case: "abc" is taken because the first case created it. The
  // non-ASCII slug has three characters in six bytes, so it meets the minimum length and fails on
  // its form.
  struct Case {
    const char* name;
    std::string slug;
    int status;
  } cases[] = {
      {"three letters", "abc", 201},
      {"a hyphen inside", "my-team", 201},
      {"two hyphens in a row", "a--b", 201},
      {"digits after the first letter", "team42", 201},
      {"63 letters", std::string(63, 'q'), 201},
      {"2 characters", "ab", 400},
      {"64 characters", std::string(64, 'q'), 400},
      {"an upper-case letter", "Team", 500},
      {"a digit first", "1team", 500},
      {"a hyphen first", "-team", 500},
      {"a hyphen last", "team-", 500},
      {"an underscore", "my_team", 500},
      {"three non-ASCII letters", "\xc3\xa4\xc3\xb6\xc3\xbc", 500},
      {"a taken slug", "abc", 500},
  };
  // Counts the creations that worked, five if the table holds, for the comparison with the stored
  // memberships at the end.
  int created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is built as JSON and then written out, so the slugs, including the non-ASCII one,
    // are quoted correctly.
    auto r =
        call("POST", "/organizations", &owner, json{{"name", "Slug Org"}, {"slug", c.slug}}.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    const json body = json::parse(r.body, nullptr, false);
    if (c.status == 201) {
      ++created;
      // The slug comes back exactly as it was sent, without any normalising.
      EXPECT_EQ(body["organization"]["slug"], c.slug);
    } else if (c.status == 400) {
      // Reached by the lengths 2 and 64, one below and one above the allowed range of 3 to 63.
      EXPECT_EQ(body["error"], "Invalid request");
    } else if (c.slug == "abc") {
      // Has to be told apart by the slug, since its status is the same as for a bad form. The
      // details continue with the text of the underlying error, so only the service's own prefix
      // is looked for.
      EXPECT_EQ(body["error"], "Failed to create organization");
      EXPECT_NE(body["details"].get<std::string>().find("failed to create organization: "),
                std::string::npos);
    } else {
      EXPECT_EQ(body, badSlug);
    }
  }
  // Refused creations left no membership behind.
  auto rows =
      mgr.QueryRow("SELECT COUNT(*) FROM organization_members WHERE user_id = $1", {owner.id});
  // Each creation adds one membership, the owner's, and this user had none before. A higher count
  // would mean that a refused creation had stored its membership without the organization.
  EXPECT_EQ(rows->values[0].AsInt64(), created);
}

}  // namespace
}  // namespace velquin::handlers::testing
