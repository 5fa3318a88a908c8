// The organization look-ups the access-key handlers need: an organization by
// its slug and a caller's role in it. Same records, statements and error
// texts as the organization service of the services package, whose
// implementation it shares.
//
// Owned by the organizations package; one instance, made when the router is
// built. It holds only the Manager, so both methods may run on many request
// threads at once.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/services/organization_service.hpp"

namespace velquin::organizations {

using Organization = services::Organization;

class OrganizationService {
 public:
  explicit OrganizationService(database::Manager& db) : impl_(db) {}

  // "organization not found: ..." when no row has the slug.
  base::Result<Organization> GetOrganizationBySlug(const std::string& slug) {
    return impl_.GetOrganizationBySlug(slug);
  }
  // The role of the user's active membership; "member not found: ..." without one.
  base::Result<std::string> GetMemberRole(const std::string& organizationID,
                                          const std::string& userID) {
    return impl_.GetMemberRole(organizationID, userID);
  }

 private:
  services::OrganizationService impl_;
};

std::unique_ptr<OrganizationService> NewOrganizationService(database::Manager& db);

}  // namespace velquin::organizations
