// HTTP handler of the organization routes: list, create, read, rename and
// delete organizations, list members, remove members and change their roles,
// each checking the caller's membership or ownership first.
//
// Owned by the handlers package; one instance, made when the router is
// built, over the shared OrganizationService. It keeps no state of its own,
// so its methods run concurrently on request threads. The caller comes only
// from the request's caller, set by FirebaseAuthMiddleware.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "internal/services/organization_service.hpp"
#include "internal/web/web.hpp"

namespace velquin::handlers {

struct CreateOrganizationRequest {
  std::string Name;  // 3 to 100 characters
  std::string Slug;  // 3 to 63 characters; the slug rule is the service's
  static base::Result<CreateOrganizationRequest> Bind(web::Context& c);
};

struct UpdateOrganizationRequest {
  std::string Name;  // 3 to 100 characters
  static base::Result<UpdateOrganizationRequest> Bind(web::Context& c);
};

struct UpdateMemberRoleRequest {
  std::string Role;  // "owner", "admin", "member" or "viewer"
  static base::Result<UpdateMemberRoleRequest> Bind(web::Context& c);
};

class OrganizationHandler {
 public:
  explicit OrganizationHandler(services::OrganizationService& organizations)
      : orgs_(organizations) {}

  void GetAll(web::Context& c);
  void Create(web::Context& c);
  void GetBySlug(web::Context& c);
  void Update(web::Context& c);
  void Delete(web::Context& c);
  void GetMembers(web::Context& c);
  void RemoveMember(web::Context& c);
  void UpdateMemberRole(web::Context& c);

 private:
  services::OrganizationService& orgs_;
};

std::unique_ptr<OrganizationHandler> NewOrganizationHandler(
    services::OrganizationService& organizations);

// The caller's role is exactly "owner" or "admin"; a failed look-up is no.
bool isOwnerOrAdmin(services::OrganizationService& organizations, const std::string& organizationID,
                    const std::string& userID);

}  // namespace velquin::handlers
