/*
 * Runs the SQL behind organizations and their memberships and turns the result rows into records.
 * Reads go through two positional scanners, so a SELECT list and its scanner must keep the same
 * column order. Membership rows are written by one shared insert, run either directly on the
 * Manager or inside a transaction. Creating an organization is the one operation here that opens
 * its own transaction, as it writes two rows that must stand or fall together. Failures come back
 * as errors prefixed with the operation that failed.
 */
#include "internal/services/organization_service.hpp"

#include "base/uuid.hpp"

namespace velquin::services {

namespace {

using base::fail;
using base::fail_wrap;

// The order is what scanOrganization reads by position. GetUserOrganizations spells out the same
// seven columns with its table alias, so a change here has to be made there too.
constexpr const char* kOrganizationColumns =
    "id, name, slug, owner_id, plan, created_at, updated_at";

base::Result<Organization> scanOrganization(const std::vector<base::sql::Column>& columns,
                                            const std::vector<base::sql::Value>& values) {
  Columns c(columns, values);
  Organization o;
  o.ID = c.Text();
  o.Name = c.Text();
  o.Slug = c.Text();
  o.OwnerID = c.Text();
  o.Plan = c.Text();
  o.CreatedAt = c.Time();
  o.UpdatedAt = c.Time();
  // A time that fails to parse does not stop the reads above; it only shows up here. Without this
  // check a default time would pass for a stored one.
  if (auto st = c.Err(); !st) return fail(st.error());
  return o;
}

// Reads the twelve columns of the GetMembers query by position: nine from the membership row, then
// e-mail, display name and avatar from the joined user.
base::Result<Member> scanMember(const std::vector<base::sql::Column>& columns,
                                const std::vector<base::sql::Value>& values) {
  Columns c(columns, values);
  Member m;
  m.ID = c.Text();
  m.OrganizationID = c.Text();
  m.UserID = c.Text();
  m.Role = c.Text();
  // The NullText and NullTime readers keep a NULL as an absent value, so a member added without an
  // inviter stays distinct from one whose inviter is an empty string.
  m.InvitedBy = c.NullText();
  m.InvitedAt = c.NullTime();
  m.JoinedAt = c.NullTime();
  m.Status = c.Text();
  m.CreatedAt = c.Time();
  m.Email = c.Text();
  m.DisplayName = c.NullText();
  m.AvatarURL = c.NullText();
  if (auto st = c.Err(); !st) return fail(st.error());
  return m;
}

// Both the Manager and a transaction run it.
template <typename Conn>
base::Status insertMember(Conn& conn, const std::string& organizationID, const std::string& userID,
                          const std::string& role, const std::optional<std::string>& invitedBy,
                          const base::Time& now) {
  // One text serves both joined_at and created_at, so the two are equal on a new row.
  const std::string when = now.SQLiteText();
  auto r = conn.Exec(
      "INSERT INTO organization_members (id, organization_id, user_id, role, invited_by, "
      "joined_at, status, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      {base::NewUUID(), organizationID, userID, role, invitedBy, when, kStatusActive, when});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

bool isValidSlug(std::string_view slug) {
  // The length test must come first: front() and back() below are undefined on an empty view.
  if (slug.size() < 3 || slug.size() > 63) return false;
  auto lower = [](char ch) { return ch >= 'a' && ch <= 'z'; };
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (!lower(slug.front())) return false;
  if (!lower(slug.back()) && !digit(slug.back())) return false;
  for (char ch : slug) {
    // Hyphens may repeat inside the slug: "a--b" passes, while "1ab" fails on its first byte and
    // "ab-" on its last.
    if (!lower(ch) && !digit(ch) && ch != '-') return false;
  }
  return true;
}

// Inserts the organization, then the owner's membership, and commits last. Each early return
// leaves before Commit, so neither row is kept. The handle is declared before the transaction and
// therefore outlives it.
base::Result<Organization> OrganizationService::CreateOrganization(const std::string& ownerID,
                                                                   const std::string& name,
                                                                   const std::string& slug) {
  if (!isValidSlug(slug)) return fail("invalid slug format");
  constexpr const char* kFailed = "failed to create organization";
  auto handle = db_.GetDB();
  if (!handle) return fail_wrap(kFailed, handle.error());
  auto tx = (*handle)->Begin();
  if (!tx) return fail_wrap(kFailed, tx.error());
  // A single reading stamps both rows, so the owner's joined_at equals the organization's
  // created_at.
  const base::Time now = readClock(nullptr);
  const std::string when = now.SQLiteText();
  auto rows = (*tx)->Query(std::string("INSERT INTO organizations (id, name, slug, owner_id, plan, "
                                       "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, "
                                       "$7) RETURNING ") +
                               kOrganizationColumns,
                           {base::NewUUID(), name, slug, ownerID, "free", when, when});
  if (!rows) return fail_wrap(kFailed, rows.error());
  // Guards the rows[0] access below.
  if (rows->empty()) return fail_wrap(kFailed, base::NoRowsError());
  auto org = scanOrganization(rows->columns, rows->rows[0]);
  if (!org) return fail_wrap(kFailed, org.error());
  // This must run on the transaction, not on db_: the organization row is still uncommitted, and
  // another connection could not see it.
  if (auto st = insertMember(**tx, org->ID, ownerID, kRoleOwner, std::nullopt, now); !st) {
    return fail_wrap("failed to add owner as member", st.error());
  }
  // The organization is handed out only once the commit has succeeded.
  if (auto st = (*tx)->Commit(); !st) return fail_wrap(kFailed, st.error());
  return org;
}

// One unreadable row fails the whole list instead of being skipped. PostgreSQL requires the ORDER
// BY column of a SELECT DISTINCT to be in the select list, so o.created_at has to stay there.
base::Result<std::vector<Organization>> OrganizationService::GetUserOrganizations(
    const std::string& userID) {
  auto rows = db_.Query(
      "SELECT DISTINCT o.id, o.name, o.slug, o.owner_id, o.plan, o.created_at, o.updated_at "
      "FROM organizations o INNER JOIN organization_members om ON o.id = om.organization_id "
      "WHERE om.user_id = $1 AND om.status = 'active' ORDER BY o.created_at DESC",
      {userID});
  if (!rows) return fail_wrap("failed to get user organizations", rows.error());
  std::vector<Organization> out;
  for (const auto& row : rows->rows) {
    auto org = scanOrganization(rows->columns, row);
    if (!org) return fail_wrap("failed to scan organization", org.error());
    out.push_back(std::move(*org));
  }
  return out;
}

base::Result<Organization> OrganizationService::GetOrganizationBySlug(const std::string& slug) {
  auto row = db_.QueryRow(
      std::string("SELECT ") + kOrganizationColumns + " FROM organizations WHERE slug = $1",
      {slug});
  // The same prefix covers a missing row, a failed query and, below, an unreadable time; the
  // wrapped error tells them apart.
  if (!row) return fail_wrap("organization not found", row.error());
  auto org = scanOrganization(row->columns, row->values);
  if (!org) return fail_wrap("organization not found", org.error());
  return org;
}

// Changes the display name and updated_at but leaves the slug alone, so existing look-ups by slug
// keep working. A slug that matches no row still returns success.
base::Status OrganizationService::UpdateOrganization(const std::string& slug,
                                                     const std::string& name) {
  auto r = db_.Exec("UPDATE organizations SET name = $1, updated_at = $2 WHERE slug = $3",
                    {name, readClock(nullptr).SQLiteText(), slug});
  if (!r) return fail_wrap("failed to update organization", r.error());
  return {};
}

base::Status OrganizationService::DeleteOrganization(const std::string& slug) {
  // Success means the statement ran; a slug that matches nothing is not an error.
  auto r = db_.Exec("DELETE FROM organizations WHERE slug = $1", {slug});
  if (!r) return fail_wrap("failed to delete organization", r.error());
  return {};
}

base::Result<std::vector<Member>> OrganizationService::GetMembers(
    const std::string& organizationID) {
  // The select list must match scanMember column for column. There is no status filter here,
  // unlike in the access and role checks.
  auto rows = db_.Query(
      "SELECT om.id, om.organization_id, om.user_id, om.role, om.invited_by, om.invited_at, "
      "om.joined_at, om.status, om.created_at, u.email, u.display_name, u.avatar_url "
      "FROM organization_members om INNER JOIN users u ON om.user_id = u.id "
      "WHERE om.organization_id = $1 ORDER BY om.created_at ASC",
      {organizationID});
  if (!rows) return fail_wrap("failed to get members", rows.error());
  std::vector<Member> out;
  for (const auto& row : rows->rows) {
    auto m = scanMember(rows->columns, row);
    if (!m) return fail_wrap("failed to scan member", m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

base::Status OrganizationService::AddMember(const std::string& organizationID,
                                            const std::string& userID, const std::string& role,
                                            const std::optional<std::string>& invitedBy) {
  // Runs as a single statement outside any caller's transaction, with its own reading of the
  // system clock.
  if (auto st = insertMember(db_, organizationID, userID, role, invitedBy, readClock(nullptr));
      !st) {
    return fail_wrap("failed to add member", st.error());
  }
  return {};
}

// Commit stays with the caller, who must not commit after a failure here. Taking the time as an
// argument lets the membership carry the same instant as the caller's other writes.
base::Status OrganizationService::AddMember(database::Tx& tx, const std::string& organizationID,
                                            const std::string& userID, const std::string& role,
                                            const std::optional<std::string>& invitedBy,
                                            const base::Time& now) {
  if (auto st = insertMember(tx, organizationID, userID, role, invitedBy, now); !st) {
    return fail_wrap("failed to add member", st.error());
  }
  return {};
}

base::Status OrganizationService::RemoveMember(const std::string& organizationID,
                                               const std::string& userID) {
  // Removes the membership whatever its status; when there is none, the call still succeeds.
  auto r = db_.Exec("DELETE FROM organization_members WHERE organization_id = $1 AND user_id = $2",
                    {organizationID, userID});
  if (!r) return fail_wrap("failed to remove member", r.error());
  return {};
}

base::Status OrganizationService::UpdateMemberRole(const std::string& organizationID,
                                                   const std::string& userID,
                                                   const std::string& role) {
  // Matches on organization and user only, so an inactive membership is changed too, and zero
  // matching rows count as success.
  auto r = db_.Exec(
      "UPDATE organization_members SET role = $1 WHERE organization_id = $2 AND user_id = $3",
      {role, organizationID, userID});
  if (!r) return fail_wrap("failed to update member role", r.error());
  return {};
}

bool OrganizationService::HasAccess(const std::string& organizationID, const std::string& userID) {
  // COUNT(*) yields one row even when nothing matches, so a missing membership arrives as 0 and
  // not as a query error.
  auto row = db_.QueryRow(
      "SELECT COUNT(*) FROM organization_members WHERE organization_id = $1 AND user_id = $2 AND "
      "status = 'active'",
      {organizationID, userID});
  return row && row->values.at(0).AsInt64().value_or(0) > 0;
}

base::Result<std::string> OrganizationService::GetMemberRole(const std::string& organizationID,
                                                             const std::string& userID) {
  // Selects the row itself, so in contrast to HasAccess a missing membership arrives as an error
  // from QueryRow.
  auto row = db_.QueryRow(
      "SELECT role FROM organization_members WHERE organization_id = $1 AND user_id = $2 AND "
      "status = 'active'",
      {organizationID, userID});
  if (!row) return fail_wrap("member not found", row.error());
  return row->values.at(0).AsText();
}

// The service keeps a reference to the Manager, which must therefore outlive it.
std::unique_ptr<OrganizationService> NewOrganizationService(database::Manager& db) {
  return std::make_unique<OrganizationService>(db);
}

}  // namespace velquin::services
