// Organization access keys: creation, listing, revocation and the
// administrative forms of the same. A plain key is returned once, at
// creation; only its SHA-256 digest is stored.
//
// Owned by the access_keys package; one instance built with the router over
// the shared Manager and kept for the life of the process. It holds no state
// besides the Manager, so every method may run on many request threads.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/access_key.hpp"
#include "internal/repository/access_key_repo.hpp"

namespace velquin::access_keys {

// The error text of an administrative call whose caller lacks the role.
inline constexpr const char* kInsufficientPermissions = "insufficient permissions";

using models::AccessKey;

nlohmann::ordered_json ToJSON(const AccessKey& k);

// SHA-256 of the key, 64 lower-case hexadecimal digits.
std::string hashToken(std::string_view key);
// The first 12 characters (the whole key when shorter).
std::string tokenPrefix(std::string_view key);
// First 8, "...", last 4; "atk_..." for keys under 10 characters.
std::string maskToken(std::string_view key);
// "atk_" and 64 hexadecimal digits from the secure random source.
base::Result<std::string> newKey();

class AccessKeyService {
 public:
  explicit AccessKeyService(database::Manager& db) : db_(db), store_(db) {}

  base::Result<AccessKey> GenerateKey(const std::string& organizationID, const std::string& name,
                                      const std::string& createdBy);
  base::Result<std::vector<AccessKey>> ListKeys(const std::string& organizationID);
  base::Status RevokeKey(const std::string& keyID, const std::string& organizationID);
  // Active keys of the organizations the user administers (active owner or admin).
  base::Result<nlohmann::ordered_json> ListKeysForUser(const std::string& userID);
  // {"key": key map, "access_key": plain key}; an error of kind kNotFound
  // when no organization has that id or slug, kInsufficientPermissions when
  // the caller does not administer it; any other error is the server's.
  base::Result<nlohmann::ordered_json> GenerateKeyForAdmin(const std::string& organization,
                                                           const std::string& name,
                                                           const std::string& description,
                                                           const std::string& userID);
  base::Status RevokeKeyForAdmin(const std::string& keyID, const std::string& userID);

  // The organization a presented plain key signs in to; none when the key
  // is unknown, revoked or its creator left. A valid key's last use is
  // stamped.
  base::Result<std::optional<models::KeyOrganization>> VerifyKey(const std::string& key);

 private:
  database::Manager& db_;
  repository::AccessKeyRepository store_;
};

std::unique_ptr<AccessKeyService> NewAccessKeyService(database::Manager& db);

}  // namespace velquin::access_keys
