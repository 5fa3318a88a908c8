/*
 * Issues, lists, revokes and checks organization access keys in the `organization_access_keys`
 * table. Both listings go through one column list and one scanner, so their records have the same
 * shape. Revoking only fills revoked_at: the row stays in the table, and the listing, revoking and
 * verifying statements skip it by asking for a NULL there. Organization and role lookups answer
 * the membership questions that surround those steps. A failed statement comes back as an error,
 * kept apart from an empty result.
 */
#include "internal/repository/access_key_repo.hpp"

#include "base/uuid.hpp"
#include "internal/repository/helpers.hpp"

namespace velquin::repository {

using base::fail;

namespace {

// scanKeys reads these by position, 0 to 7, so the order here and there must change together. The
// prefix requires each query using the list to alias the table as ak.
constexpr const char* kColumns =
    "ak.id, ak.organization_id, ak.name, ak.token_prefix, ak.created_by, ak.last_used_at, "
    "ak.created_at, ak.revoked_at";

// Administering an organization: an active membership as owner or admin.
constexpr const char* kAdministeredOrganizations =
    "SELECT organization_id FROM organization_members WHERE user_id = $1 AND status = 'active' "
    "AND role IN ('owner', 'admin')";

// A NULL and a time that does not read both become none, so a bad last_used_at leaves the listing
// usable. created_at is treated more strictly in scanKeys.
std::optional<base::Time> nullTime(const base::sql::Value& v, std::string_view type) {
  auto t = scanNullTime(v, type);
  if (!t || !t->Valid) return std::nullopt;
  return t->Time;
}

// One created_at that does not read fails the whole list; no partial list is returned.
base::Result<std::vector<models::AccessKey>> scanKeys(const base::sql::Rows& rows) {
  std::vector<models::AccessKey> out;
  out.reserve(rows.size());
  for (const auto& r : rows.rows) {
    models::AccessKey k;
    k.ID = r[0].AsText();
    k.OrganizationID = r[1].AsText();
    k.Name = r[2].AsText();
    k.MaskedToken = r[3].AsText() + "...";
    k.CreatedBy = r[4].AsText();
    k.LastUsedAt = nullTime(r[5], rows.columns[5].decl_type);
    auto created = scanTime(r[6], rows.columns[6].decl_type);
    if (!created) return fail(created.error());
    k.CreatedAt = *created;
    k.RevokedAt = nullTime(r[7], rows.columns[7].decl_type);
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace

// Has its own RETURNING list, so positions differ from kColumns: the creator is 3 and the time 4.
// The digest and prefix are written but not read back, so MaskedToken is left unset in the result.
base::Result<models::AccessKey> AccessKeyRepository::Create(const NewAccessKey& k) const {
  auto rows = db.Query(
      "INSERT INTO organization_access_keys (id, organization_id, name, token, token_prefix, "
      "created_by, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7) "
      "RETURNING id, organization_id, name, created_by, created_at",
      {k.ID, k.OrganizationID, k.Name, k.TokenHash, k.TokenPrefix, k.CreatedBy,
       timeArg(db, k.CreatedAt)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(base::NoRowsError());
  const auto& r = rows->rows[0];
  models::AccessKey out;
  out.ID = r[0].AsText();
  out.OrganizationID = r[1].AsText();
  out.Name = r[2].AsText();
  out.CreatedBy = r[3].AsText();
  auto created = scanTime(r[4], rows->columns[4].decl_type);
  if (!created) return fail(created.error());
  out.CreatedAt = *created;
  return out;
}

// Filters on the organization alone; whether the asking user may see its keys has to be settled
// before the call.
base::Result<std::vector<models::AccessKey>> AccessKeyRepository::ListActive(
    const std::string& organizationID) const {
  auto rows = db.Query(std::string("SELECT ") + kColumns +
                           " FROM organization_access_keys ak WHERE ak.organization_id = $1 AND "
                           "ak.revoked_at IS NULL ORDER BY ak.created_at DESC",
                       {organizationID});
  if (!rows) return fail(rows.error());
  return scanKeys(*rows);
}

// The spliced subquery's $1 is also this statement's $1, which is why the user id is bound once.
// Someone who administers nothing gets an empty list, not an error.
base::Result<std::vector<models::AccessKey>> AccessKeyRepository::ListActiveForAdministrator(
    const std::string& userID) const {
  auto rows = db.Query(std::string("SELECT ") + kColumns +
                           " FROM organization_access_keys ak WHERE ak.organization_id IN (" +
                           kAdministeredOrganizations +
                           ") AND ak.revoked_at IS NULL ORDER BY ak.created_at DESC",
                       {userID});
  if (!rows) return fail(rows.error());
  return scanKeys(*rows);
}

// The revoked_at condition makes this take effect once: a second call changes 0 rows, returns
// false and keeps the first revocation time. An unknown id or another organization's key gives the
// same false.
base::Result<bool> AccessKeyRepository::Revoke(const std::string& keyID,
                                               const std::string& organizationID,
                                               const base::Time& at) const {
  auto res = db.Exec(
      "UPDATE organization_access_keys SET revoked_at = $1 WHERE id = $2 AND organization_id = $3 "
      "AND revoked_at IS NULL",
      {timeArg(db, at), keyID, organizationID});
  if (!res) return fail(res.error());
  return res->rows_affected > 0;
}

// The membership subquery is written out because the user id is $3 here, while in
// kAdministeredOrganizations it is $1, which is the timestamp in this statement. A change to who
// counts as an administrator must be made in both places.
base::Result<bool> AccessKeyRepository::RevokeForAdministrator(const std::string& keyID,
                                                               const std::string& userID,
                                                               const base::Time& at) const {
  auto res = db.Exec(
      "UPDATE organization_access_keys SET revoked_at = $1 WHERE id = $2 AND revoked_at IS NULL "
      "AND organization_id IN (SELECT organization_id FROM organization_members WHERE user_id = "
      "$3 AND status = 'active' AND role IN ('owner', 'admin'))",
      {timeArg(db, at), keyID, userID});
  if (!res) return fail(res.error());
  return res->rows_affected > 0;
}

// The form of the text picks one column and there is no second try: "acme" is looked up only as a
// slug, and a UUID that matches no id is not tried as a slug.
base::Result<std::string> AccessKeyRepository::OrganizationID(const std::string& idOrSlug) const {
  auto row = db.QueryRow(base::IsUUID(idOrSlug) ? "SELECT id FROM organizations WHERE id = $1"
                                                : "SELECT id FROM organizations WHERE slug = $1",
                         {idOrSlug});
  if (!row) return fail(row.error());
  return (*row)[0].AsText();
}

base::Result<std::optional<std::string>> AccessKeyRepository::ActiveRole(
    const std::string& organizationID, const std::string& userID) const {
  auto rows = db.Query(
      "SELECT role FROM organization_members WHERE organization_id = $1 AND user_id = $2 AND "
      "status = 'active'",
      {organizationID, userID});
  if (!rows) return fail(rows.error());
  // A non-member and a member whose status is not active look the same to the caller.
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows->rows[0][0].AsText());
}

// The argument is compared with the token column as it stands, so it must be the same digest that
// Create stored. A missing firebase_config makes the inner select NULL, which COALESCE turns into
// '', so it does not invalidate the key.
base::Result<std::optional<models::KeyOrganization>> AccessKeyRepository::VerifyKey(
    const std::string& tokenHash) const {
  // A key stands for its creator, so it stops working once the creator is
  // no longer an active member of the organization.
  auto rows = db.Query(
      "SELECT o.id, o.name, o.slug, COALESCE((SELECT config_value FROM system_config WHERE "
      "config_key = 'firebase_config'), '') AS firebase_config "
      "FROM organization_access_keys ak JOIN organizations o ON ak.organization_id = o.id "
      "JOIN organization_members m ON m.organization_id = ak.organization_id AND m.user_id = "
      "ak.created_by AND m.status = 'active' "
      "WHERE ak.token = $1 AND ak.revoked_at IS NULL",
      {tokenHash});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<models::KeyOrganization>();
  const auto& r = rows->rows[0];
  // Filled by position, so the SELECT must keep the order id, name, slug, configuration.
  return std::optional<models::KeyOrganization>(
      models::KeyOrganization{r[0].AsText(), r[1].AsText(), r[2].AsText(), r[3].AsText()});
}

}  // namespace velquin::repository
