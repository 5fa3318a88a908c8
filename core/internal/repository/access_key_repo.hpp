// AccessKeyRepository: the `organization_access_keys` rows and the
// membership questions the key routes ask (which organizations a user
// administers, a member's role). Only the key's SHA-256 digest is ever
// stored or looked up; the plain key never reaches this store. Built by the
// access-key service over the shared Manager; it holds nothing else and
// takes the connection on every call, so one instance serves every request
// thread at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/access_key.hpp"

namespace velquin::repository {

struct NewAccessKey {
  std::string ID, OrganizationID, Name, TokenHash, TokenPrefix, CreatedBy;
  base::Time CreatedAt;
};

class AccessKeyRepository {
 public:
  explicit AccessKeyRepository(database::Manager& db) : db(db) {}

  // The stored key as read back (id, organization, name, creator, creation
  // time); the no-rows error when nothing came back.
  base::Result<models::AccessKey> Create(const NewAccessKey& k) const;
  // Active keys of the organization, newest first. MaskedToken holds the
  // stored prefix and "...".
  base::Result<std::vector<models::AccessKey>> ListActive(const std::string& organizationID) const;
  // Active keys of every organization the user administers (an active owner
  // or admin), newest first.
  base::Result<std::vector<models::AccessKey>> ListActiveForAdministrator(
      const std::string& userID) const;
  // Whether an active key of that id (in that organization, or in one the
  // user administers) was revoked now.
  base::Result<bool> Revoke(const std::string& keyID, const std::string& organizationID,
                            const base::Time& at) const;
  base::Result<bool> RevokeForAdministrator(const std::string& keyID, const std::string& userID,
                                            const base::Time& at) const;

  // The organization's id, found by id when the text is a UUID and by slug
  // otherwise; the no-rows error when there is none.
  base::Result<std::string> OrganizationID(const std::string& idOrSlug) const;
  // The user's role in the organization when an active member; none otherwise.
  base::Result<std::optional<std::string>> ActiveRole(const std::string& organizationID,
                                                      const std::string& userID) const;

  // The organization a presented key (by digest) signs in to: the key is not
  // revoked and its creator is still an active member. None otherwise.
  base::Result<std::optional<models::KeyOrganization>> VerifyKey(
      const std::string& tokenHash) const;

 private:
  database::Manager& db;
};

}  // namespace velquin::repository
