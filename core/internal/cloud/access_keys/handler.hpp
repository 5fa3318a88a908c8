// The HTTP handlers of organization access keys: the organization routes
// (owner or admin only), the administrative /keys routes and the public key
// check used by the desktop application to sign in with a key.
//
// Owned by the access_keys package; one instance built with the router and
// kept for the life of the process. It holds only references to the two
// services, so handlers run concurrently on request threads.
#pragma once

#include <memory>

#include "internal/cloud/access_keys/service.hpp"
#include "internal/cloud/organizations/organizations.hpp"
#include "internal/web/web.hpp"

namespace velquin::access_keys {

class AccessKeyHandler {
 public:
  AccessKeyHandler(AccessKeyService& keys, organizations::OrganizationService& orgs)
      : keys_(keys), orgs_(orgs) {}

  void GenerateKey(web::Context& c);
  void ListKeys(web::Context& c);
  void RevokeKey(web::Context& c);
  void ListKeysForAdmin(web::Context& c);
  void GenerateKeyForAdmin(web::Context& c);
  void RevokeKeyForAdmin(web::Context& c);
  void GetStatsForAdmin(web::Context& c);
  void VerifyAccessKey(web::Context& c);

 private:
  // The organization of `:slug` when the caller is its owner or admin;
  // otherwise answers 404 or 403 and returns nullopt.
  std::optional<organizations::Organization> administered(web::Context& c);

  AccessKeyService& keys_;
  organizations::OrganizationService& orgs_;
};

std::unique_ptr<AccessKeyHandler> NewAccessKeyHandler(AccessKeyService& keys,
                                                      organizations::OrganizationService& orgs);

}  // namespace velquin::access_keys

namespace velquin::access_keys {

// The request was authenticated by an access key, which may not manage keys
// nor reach the administration API.
bool keyAuthenticated(const web::Context& c);

}  // namespace velquin::access_keys
