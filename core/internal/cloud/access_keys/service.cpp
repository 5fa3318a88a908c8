#include "internal/cloud/access_keys/service.hpp"

#include <openssl/rand.h>

#include <array>

#include "base/uuid.hpp"
#include "internal/crypto/token_hash.hpp"
#include "internal/repository/helpers.hpp"

namespace velquin::access_keys {

using base::fail;
using base::fail_wrap;
using nlohmann::ordered_json;

namespace {

constexpr const char* kColumns =
    "ak.id, ak.organization_id, ak.name, ak.token_prefix, ak.created_by, ak.last_used_at, "
    "ak.created_at, ak.revoked_at";

// Administering an organization: an active membership as owner or admin.
constexpr const char* kAdministeredOrganizations =
    "SELECT organization_id FROM organization_members WHERE user_id = $1 AND status = 'active' "
    "AND role IN ('owner', 'admin')";

std::optional<base::Time> nullTime(const base::sql::Value& v, std::string_view type) {
  auto t = repository::scanNullTime(v, type);
  if (!t || !t->Valid) return std::nullopt;
  return t->Time;
}

base::Result<AccessKey> scanKey(const base::sql::Rows& rows, size_t i) {
  const auto& r = rows.rows[i];
  AccessKey k;
  k.ID = r[0].AsText();
  k.OrganizationID = r[1].AsText();
  k.Name = r[2].AsText();
  k.MaskedToken = r[3].AsText() + "...";
  k.CreatedBy = r[4].AsText();
  k.LastUsedAt = nullTime(r[5], rows.columns[5].decl_type);
  auto created = repository::scanTime(r[6], rows.columns[6].decl_type);
  if (!created) return fail(created.error());
  k.CreatedAt = *created;
  k.RevokedAt = nullTime(r[7], rows.columns[7].decl_type);
  return k;
}

std::string wholeSeconds(const base::Time& t) { return base::Time::FromUnix(t.Unix()).RFC3339(); }

ordered_json keyMap(const AccessKey& k, const std::string& description) {
  ordered_json m{{"id", k.ID},
                 {"organization_id", k.OrganizationID},
                 {"key", k.MaskedToken},
                 {"name", k.Name},
                 {"description", description},
                 {"status", k.RevokedAt ? "revoked" : "active"},
                 {"created_at", wholeSeconds(k.CreatedAt)},
                 {"created_by", k.CreatedBy}};
  if (k.LastUsedAt) m["last_used"] = wholeSeconds(*k.LastUsedAt);
  return m;
}

std::string timeArg(const database::Manager& db, const base::Time& t) {
  return db.IsPostgres() ? t.RFC3339() : t.SQLiteText();
}

}  // namespace

ordered_json ToJSON(const AccessKey& k) {
  auto optTime = [](const std::optional<base::Time>& t) -> ordered_json {
    return t ? ordered_json(t->RFC3339()) : ordered_json(nullptr);
  };
  ordered_json j{{"id", k.ID}, {"organization_id", k.OrganizationID}, {"name", k.Name}};
  if (!k.Token.empty()) j["token"] = k.Token;
  if (!k.MaskedToken.empty()) j["masked_token"] = k.MaskedToken;
  j["created_by"] = k.CreatedBy;
  j["last_used_at"] = optTime(k.LastUsedAt);
  j["created_at"] = k.CreatedAt.RFC3339();
  j["revoked_at"] = optTime(k.RevokedAt);
  return j;
}

std::string hashToken(std::string_view key) { return crypto::hashAccessToken(key); }

std::string tokenPrefix(std::string_view key) { return std::string(key.substr(0, 12)); }

std::string maskToken(std::string_view key) {
  if (key.size() < 10) return "atk_...";
  return std::string(key.substr(0, 8)) + "..." + std::string(key.substr(key.size() - 4));
}

base::Result<std::string> newKey() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail("failed to read secure random bytes");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "atk_";
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0x0f]);
  }
  return key;
}

base::Result<AccessKey> AccessKeyService::GenerateKey(const std::string& organizationID,
                                                      const std::string& name,
                                                      const std::string& createdBy) {
  auto key = newKey();
  if (!key) return fail(key.error());
  const base::Time now = base::Time::Now().UTC();
  auto rows = db_.Query(
      "INSERT INTO organization_access_keys (id, organization_id, name, token, token_prefix, "
      "created_by, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7) "
      "RETURNING id, organization_id, name, created_by, created_at",
      {base::NewUUID(), organizationID, name, hashToken(*key), tokenPrefix(*key), createdBy,
       timeArg(db_, now)});
  constexpr const char* kFailed = "failed to create access key";
  if (!rows) return fail_wrap(kFailed, rows.error());
  if (rows->empty()) return fail_wrap(kFailed, base::NoRowsError());
  const auto& r = rows->rows[0];
  AccessKey k;
  k.ID = r[0].AsText();
  k.OrganizationID = r[1].AsText();
  k.Name = r[2].AsText();
  k.CreatedBy = r[3].AsText();
  auto created = repository::scanTime(r[4], rows->columns[4].decl_type);
  if (!created) return fail_wrap(kFailed, created.error());
  k.CreatedAt = *created;
  k.Token = *key;
  k.MaskedToken = maskToken(*key);
  return k;
}

base::Result<std::vector<AccessKey>> AccessKeyService::ListKeys(const std::string& organizationID) {
  auto rows = db_.Query(std::string("SELECT ") + kColumns +
                            " FROM organization_access_keys ak WHERE ak.organization_id = $1 AND "
                            "ak.revoked_at IS NULL ORDER BY ak.created_at DESC",
                        {organizationID});
  if (!rows) return fail_wrap("failed to list keys", rows.error());
  std::vector<AccessKey> out;
  for (size_t i = 0; i < rows->size(); ++i) {
    auto k = scanKey(*rows, i);
    if (!k) return fail(k.error());
    out.push_back(std::move(*k));
  }
  return out;
}

base::Status AccessKeyService::RevokeKey(const std::string& keyID,
                                         const std::string& organizationID) {
  auto res = db_.Exec(
      "UPDATE organization_access_keys SET revoked_at = $1 WHERE id = $2 AND organization_id = $3 "
      "AND revoked_at IS NULL",
      {timeArg(db_, base::Time::Now().UTC()), keyID, organizationID});
  if (!res) return fail(res.error());
  if (res->rows_affected == 0) return fail("key not found or already revoked");
  return {};
}

base::Result<ordered_json> AccessKeyService::ListKeysForUser(const std::string& userID) {
  auto rows = db_.Query(std::string("SELECT ") + kColumns +
                            " FROM organization_access_keys ak WHERE ak.organization_id IN (" +
                            kAdministeredOrganizations +
                            ") AND ak.revoked_at IS NULL ORDER BY ak.created_at DESC",
                        {userID});
  if (!rows) return fail(rows.error());
  ordered_json out = ordered_json::array();
  for (size_t i = 0; i < rows->size(); ++i) {
    auto k = scanKey(*rows, i);
    if (!k) return fail(k.error());
    out.push_back(keyMap(*k, ""));
  }
  return out;
}

base::Result<ordered_json> AccessKeyService::GenerateKeyForAdmin(const std::string& organization,
                                                                 const std::string& name,
                                                                 const std::string& description,
                                                                 const std::string& userID) {
  auto row = db_.QueryRow(base::IsUUID(organization)
                              ? "SELECT id FROM organizations WHERE id = $1"
                              : "SELECT id FROM organizations WHERE slug = $1",
                          {organization});
  if (!row) return fail_wrap("organization not found", row.error());
  const std::string orgID = (*row)[0].AsText();
  auto role = db_.QueryRow(
      "SELECT role FROM organization_members WHERE organization_id = $1 AND user_id = $2 AND "
      "status = 'active'",
      {orgID, userID});
  if (!role || ((*role)[0].AsText() != "owner" && (*role)[0].AsText() != "admin")) {
    return fail(kInsufficientPermissions);
  }
  auto key = GenerateKey(orgID, name, userID);
  if (!key) return fail(key.error());
  AccessKey listed = *key;
  listed.MaskedToken = tokenPrefix(key->Token) + "...";
  return ordered_json{{"key", keyMap(listed, description)}, {"access_key", key->Token}};
}

base::Status AccessKeyService::RevokeKeyForAdmin(const std::string& keyID,
                                                 const std::string& userID) {
  auto res = db_.Exec(
      "UPDATE organization_access_keys SET revoked_at = $1 WHERE id = $2 AND revoked_at IS NULL "
      "AND organization_id IN (SELECT organization_id FROM organization_members WHERE user_id = "
      "$3 AND status = 'active' AND role IN ('owner', 'admin'))",
      {timeArg(db_, base::Time::Now().UTC()), keyID, userID});
  if (!res) return fail(res.error());
  if (res->rows_affected == 0) return fail("key not found or already revoked");
  return {};
}

std::unique_ptr<AccessKeyService> NewAccessKeyService(database::Manager& db) {
  return std::make_unique<AccessKeyService>(db);
}

}  // namespace velquin::access_keys
