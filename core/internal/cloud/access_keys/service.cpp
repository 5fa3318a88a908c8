#include "internal/cloud/access_keys/service.hpp"

#include <openssl/rand.h>

#include <array>

#include "base/uuid.hpp"
#include "internal/crypto/token_hash.hpp"
#include "internal/repository/auth_store.hpp"

namespace velquin::access_keys {

using base::fail;
using base::fail_wrap;
using nlohmann::ordered_json;

namespace {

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
  auto k = store_.Create({base::NewUUID(), organizationID, name, hashToken(*key), tokenPrefix(*key),
                          createdBy, base::Time::Now().UTC()});
  if (!k) return fail_wrap("failed to create access key", k.error());
  k->Token = *key;
  k->MaskedToken = maskToken(*key);
  return k;
}

base::Result<std::vector<AccessKey>> AccessKeyService::ListKeys(const std::string& organizationID) {
  auto keys = store_.ListActive(organizationID);
  if (!keys) return fail_wrap("failed to list keys", keys.error());
  return keys;
}

base::Status AccessKeyService::RevokeKey(const std::string& keyID,
                                         const std::string& organizationID) {
  auto revoked = store_.Revoke(keyID, organizationID, base::Time::Now().UTC());
  if (!revoked) return fail(revoked.error());
  if (!*revoked) return fail("key not found or already revoked");
  return {};
}

base::Result<ordered_json> AccessKeyService::ListKeysForUser(const std::string& userID) {
  auto keys = store_.ListActiveForAdministrator(userID);
  if (!keys) return fail(keys.error());
  ordered_json out = ordered_json::array();
  for (const auto& k : *keys) out.push_back(keyMap(k, ""));
  return out;
}

base::Result<ordered_json> AccessKeyService::GenerateKeyForAdmin(const std::string& organization,
                                                                 const std::string& name,
                                                                 const std::string& description,
                                                                 const std::string& userID) {
  auto orgID = store_.OrganizationID(organization);
  if (!orgID) {
    if (orgID.error().is(base::ErrorKind::kNoRows)) {
      return fail("organization not found", base::ErrorKind::kNotFound);
    }
    return fail_wrap("failed to find organization", orgID.error());
  }
  // A role that cannot be read is the server's failure, not a refusal.
  auto role = store_.ActiveRole(*orgID, userID);
  if (!role) return fail_wrap("failed to read membership", role.error());
  if (!*role || (**role != "owner" && **role != "admin")) return fail(kInsufficientPermissions);
  auto key = GenerateKey(*orgID, name, userID);
  if (!key) return fail(key.error());
  AccessKey listed = *key;
  listed.MaskedToken = tokenPrefix(key->Token) + "...";
  return ordered_json{{"key", keyMap(listed, description)}, {"access_key", key->Token}};
}

base::Status AccessKeyService::RevokeKeyForAdmin(const std::string& keyID,
                                                 const std::string& userID) {
  auto revoked = store_.RevokeForAdministrator(keyID, userID, base::Time::Now().UTC());
  if (!revoked) return fail(revoked.error());
  if (!*revoked) return fail("key not found or already revoked");
  return {};
}

base::Result<std::optional<models::KeyOrganization>> AccessKeyService::VerifyKey(
    const std::string& key) {
  const std::string hash = hashToken(key);
  auto org = store_.VerifyKey(hash);
  if (!org || !*org) return org;
  repository::touchAccessKey(db_, hash, base::Time::Now().UTC());
  return org;
}

std::unique_ptr<AccessKeyService> NewAccessKeyService(database::Manager& db) {
  return std::make_unique<AccessKeyService>(db);
}

}  // namespace velquin::access_keys
