/*
 * Keeps invitations to organizations in the invitations table, from their creation to their
 * acceptance or removal. Creation checks for an unexpired, unaccepted invitation to the same
 * address and inserts the new row in one transaction; the random token stored there is what the
 * later lookup, acceptance and decline go by. Acceptance reads the row by its token, checks it
 * against the user, then marks it accepted and adds the member in a second transaction. Rows from
 * every query pass through scanInvitation, which relies on the order of the selected columns.
 */
#include "internal/services/invitation_service.hpp"

#include <openssl/rand.h>

#include <array>

#include "base/uuid.hpp"

namespace velquin::services {

namespace {

using base::fail;
using base::fail_wrap;

// The order is a contract with scanInvitation, which reads by position: a column added or moved
// here must change there and in the RETURNING list of CreateInvitation too.
constexpr const char* kInvitationColumns =
    "i.id, i.organization_id, i.email, i.role, i.invited_by, i.token, i.expires_at, "
    "i.accepted_at, i.created_at";

// With the organization's name and the inviter's display name.
std::string joinedSelect(const char* where) {
  // The two joined names come after the shared columns, where scanInvitation expects them. The
  // LEFT JOIN keeps an invitation whose inviter has no users row; its display name is then null.
  return std::string("SELECT ") + kInvitationColumns +
         ", o.name, u.display_name FROM invitations i "
         "INNER JOIN organizations o ON i.organization_id = o.id "
         "LEFT JOIN users u ON i.invited_by = u.id WHERE " +
         where;
}

// `joined` must be true only for rows from joinedSelect, the one query that carries the two extra
// names.
base::Result<Invitation> scanInvitation(const std::vector<base::sql::Column>& columns,
                                        const std::vector<base::sql::Value>& values, bool joined) {
  Columns c(columns, values);
  Invitation i;
  i.ID = c.Text();
  i.OrganizationID = c.Text();
  i.Email = c.Text();
  i.Role = c.Text();
  i.InvitedBy = c.Text();
  i.Token = c.Text();
  i.ExpiresAt = c.Time();
  i.AcceptedAt = c.NullTime();
  i.CreatedAt = c.Time();
  if (joined) {
    i.OrganizationName = c.Text();
    i.InviterName = c.NullText();
  }
  // Asked once after all the reads, so a failure in any column discards the whole invitation.
  if (auto st = c.Err(); !st) return fail(st.error());
  return i;
}

// Run on the Manager or inside the creation's transaction.
template <typename Conn>
base::Result<Invitation> pendingByEmail(Conn& conn, const std::string& organizationID,
                                        const std::string& email, const base::Time& now) {
  // An invitation that expires exactly at `now` no longer counts as pending, since the comparison
  // is strict.
  auto rows = conn.Query(std::string("SELECT ") + kInvitationColumns +
                             " FROM invitations i WHERE i.organization_id = $1 AND i.email = $2 "
                             "AND i.accepted_at IS NULL AND i.expires_at > $3",
                         {organizationID, email, now.SQLiteText()});
  if (!rows) return fail(rows.error());
  // Finding none is an error here, so callers can test the result itself for a pending invitation.
  if (rows->empty()) return fail(base::NoRowsError());
  return scanInvitation(rows->columns, rows->rows[0], false);
}

}  // namespace

// Gives 32 random bytes as 64 lowercase hex digits.
base::Result<std::string> generateToken() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes returns 1 only on success; with any other value the buffer must not become a token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail_wrap("failed to generate token", base::Error("secure random source failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: 0xa7 gives index 10, 'a', then index 7, '7'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

base::Result<Invitation> InvitationService::CreateInvitation(const std::string& organizationID,
                                                             const std::string& email,
                                                             const std::string& role,
                                                             const std::string& invitedBy) {
  // An address without a user passes, since people can be invited before they have an account.
  if (auto user = users_.GetUserByEmail(email); user && orgs_.HasAccess(organizationID, user->ID)) {
    return fail("user is already a member of this organization");
  }
  constexpr const char* kFailed = "failed to create invitation";
  auto handle = db_.GetDB();
  if (!handle) return fail_wrap(kFailed, handle.error());
  auto tx = (*handle)->Begin();
  if (!tx) return fail_wrap(kFailed, tx.error());
  // Holding the organization's row until commit makes the pending check and
  // the insert of concurrent creations take turns.
  if (auto r = (*tx)->Exec("UPDATE organizations SET updated_at = updated_at WHERE id = $1",
                           {organizationID});
      !r) {
    return fail_wrap(kFailed, r.error());
  }
  // Must come after the row is held by the update above; checked earlier, two creations could both
  // find nothing pending and both insert.
  if (pendingByEmail(**tx, organizationID, email, readClock(clock_))) {
    return fail("invitation already sent to this email");
  }
  const std::string id = base::NewUUID();
  auto token = generateToken();
  if (!token) return fail(token.error());
  // One reading serves both created_at and expires_at, so they differ by exactly the lifetime.
  const base::Time now = readClock(clock_);
  // RETURNING lists the columns in the order of kInvitationColumns, so the new row is scanned like
  // a selected one.
  auto rows = (*tx)->Query(
      "INSERT INTO invitations (id, organization_id, email, role, invited_by, token, expires_at, "
      "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING id, organization_id, email, "
      "role, invited_by, token, expires_at, accepted_at, created_at",
      {id, organizationID, email, role, invitedBy, *token,
       now.AddSeconds(kInvitationLifetimeSeconds).SQLiteText(), now.SQLiteText()});
  if (!rows) return fail_wrap(kFailed, rows.error());
  if (rows->empty()) return fail_wrap(kFailed, base::NoRowsError());
  auto inv = scanInvitation(rows->columns, rows->rows[0], false);
  if (!inv) return fail_wrap(kFailed, inv.error());
  if (auto st = (*tx)->Commit(); !st) return fail_wrap(kFailed, st.error());
  return inv;
}

base::Result<std::vector<Invitation>> InvitationService::GetPendingInvitations(
    const std::string& email) {
  // Expiry is judged at the moment of the query, and the newest invitation comes first.
  auto rows = db_.Query(joinedSelect("i.email = $1 AND i.accepted_at IS NULL AND i.expires_at > "
                                     "$2 ORDER BY i.created_at DESC"),
                        {email, readClock(clock_).SQLiteText()});
  if (!rows) return fail_wrap("failed to get pending invitations", rows.error());
  std::vector<Invitation> out;
  for (const auto& row : rows->rows) {
    auto inv = scanInvitation(rows->columns, row, true);
    if (!inv) return fail_wrap("failed to scan invitation", inv.error());
    out.push_back(std::move(*inv));
  }
  return out;
}

base::Result<Invitation> InvitationService::GetPendingInvitationByEmail(
    const std::string& organizationID, const std::string& email) {
  // Runs outside a transaction, so the answer may be outdated when the caller acts on it;
  // CreateInvitation asks again inside its own.
  return pendingByEmail(db_, organizationID, email, readClock(clock_));
}

// Finds accepted and expired invitations too; the caller has to check both, as AcceptInvitation
// does.
base::Result<Invitation> InvitationService::GetInvitationByToken(const std::string& token) {
  auto row = db_.QueryRow(joinedSelect("i.token = $1"), {token});
  if (!row) return fail(row.error());
  return scanInvitation(row->columns, row->values, true);
}

base::Status InvitationService::AcceptInvitation(const std::string& token,
                                                 const std::string& userID,
                                                 const std::optional<std::string>& tokenEmail) {
  auto inv = GetInvitationByToken(token);
  if (!inv) return fail_wrap("invitation not found", inv.error());
  // An early answer for the common case; the conditional update below decides between concurrent
  // acceptances.
  if (inv->AcceptedAt) return fail("invitation already accepted");
  const base::Time now = readClock(clock_);
  if (now > inv->ExpiresAt) return fail("invitation has expired");
  auto user = users_.GetUserByID(userID);
  if (!user) return fail_wrap("user not found", user.error());
  // The user's address must match the invited one, and so must `tokenEmail` when it is given;
  // without it only the user's is compared.
  if (user->Email != inv->Email || (tokenEmail && *tokenEmail != inv->Email)) {
    return fail("invitation email does not match user email");
  }

  constexpr const char* kMarkFailed = "failed to mark invitation as accepted";
  auto handle = db_.GetDB();
  if (!handle) return fail_wrap(kMarkFailed, handle.error());
  auto tx = (*handle)->Begin();
  if (!tx) return fail_wrap(kMarkFailed, tx.error());
  // Claimed before the membership is written: of two concurrent acceptances
  // only the first finds accepted_at empty.
  auto claimed =
      (*tx)->Exec("UPDATE invitations SET accepted_at = $1 WHERE id = $2 AND accepted_at IS NULL",
                  {now.SQLiteText(), inv->ID});
  if (!claimed) return fail_wrap(kMarkFailed, claimed.error());
  // No row changed means another acceptance set accepted_at after the read above.
  if (claimed->rows_affected == 0) return fail("invitation already accepted");
  // Takes the same transaction, so the membership and the accepted mark are committed together.
  if (auto st = orgs_.AddMember(**tx, inv->OrganizationID, userID, inv->Role, inv->InvitedBy, now);
      !st) {
    return fail_wrap("failed to add member", st.error());
  }
  if (auto st = (*tx)->Commit(); !st) return fail_wrap(kMarkFailed, st.error());
  return {};
}

// Removes the row instead of marking it, so the token finds nothing afterwards.
base::Status InvitationService::DeclineInvitation(const std::string& token) {
  auto r = db_.Exec("DELETE FROM invitations WHERE token = $1", {token});
  if (!r) return fail_wrap("failed to decline invitation", r.error());
  return {};
}

std::unique_ptr<InvitationService> NewInvitationService(database::Manager& db,
                                                        OrganizationService& organizations,
                                                        UserService& users, Clock clock) {
  return std::make_unique<InvitationService>(db, organizations, users, std::move(clock));
}

}  // namespace velquin::services
