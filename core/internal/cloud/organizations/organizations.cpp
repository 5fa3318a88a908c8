#include "internal/cloud/organizations/organizations.hpp"

namespace velquin::organizations {

std::unique_ptr<OrganizationService> NewOrganizationService(database::Manager& db) {
  return std::make_unique<OrganizationService>(db);
}

}  // namespace velquin::organizations
