// Organizations and their memberships on a team server: creation with the
// owner's membership, look-ups, renames, deletes, the member list and the
// role and access checks the handlers and the invitation flow rely on.
//
// Owned by the services package; one instance, made when the router is
// built, shared by the organization and invitation handlers. It holds only
// the Manager, so every method may run on many request threads at once.
// Statements take one form for both database engines.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/services/records.hpp"

namespace velquin::services {

// Bytes 3 to 63 matching "^[a-z][a-z0-9-]*[a-z0-9]$".
bool isValidSlug(std::string_view slug);

class OrganizationService {
 public:
  explicit OrganizationService(database::Manager& db) : db_(db) {}

  // The organization row and its creator's "owner" membership, in one
  // transaction: a failed membership leaves no organization behind.
  base::Result<Organization> CreateOrganization(const std::string& ownerID, const std::string& name,
                                                const std::string& slug);
  // Organizations where the user has an active membership, newest first.
  base::Result<std::vector<Organization>> GetUserOrganizations(const std::string& userID);
  base::Result<Organization> GetOrganizationBySlug(const std::string& slug);
  base::Status UpdateOrganization(const std::string& slug, const std::string& name);
  // Memberships, invitations and access keys go with it.
  base::Status DeleteOrganization(const std::string& slug);

  // Every membership row whose user exists, oldest first, any status.
  base::Result<std::vector<Member>> GetMembers(const std::string& organizationID);
  // An active membership joined now. A second membership of the same user
  // fails on the (organization, user) unique index.
  base::Status AddMember(const std::string& organizationID, const std::string& userID,
                         const std::string& role, const std::optional<std::string>& invitedBy);
  // The same inside the caller's transaction.
  base::Status AddMember(database::Tx& tx, const std::string& organizationID,
                         const std::string& userID, const std::string& role,
                         const std::optional<std::string>& invitedBy, const base::Time& now);
  base::Status RemoveMember(const std::string& organizationID, const std::string& userID);
  base::Status UpdateMemberRole(const std::string& organizationID, const std::string& userID,
                                const std::string& role);

  // An active membership exists; any failure reads as no.
  bool HasAccess(const std::string& organizationID, const std::string& userID);
  // The role of the active membership; "member not found: ..." without one.
  base::Result<std::string> GetMemberRole(const std::string& organizationID,
                                          const std::string& userID);

 private:
  database::Manager& db_;
};

std::unique_ptr<OrganizationService> NewOrganizationService(database::Manager& db);

}  // namespace velquin::services
