// The HTTP handlers of organization access keys: the organization routes
// (owner or admin only), the administrative /keys routes and the public key
// check used by the desktop application to sign in with a key.
//
// Owned by the access_keys package; one instance built with the router and
// kept for the life of the process. It holds references to the two services
// and a fixed text, so handlers run concurrently on request threads.
#pragma once

#include <memory>
#include <string>

#include "internal/cloud/access_keys/service.hpp"
#include "internal/cloud/organizations/organizations.hpp"
#include "internal/web/web.hpp"

namespace velquin::access_keys {

class AccessKeyHandler {
 public:
  // `firebaseConfig`: the provider's public configuration of the setting
  // FIREBASE_CONFIG, answered for an organization that stores none.
  AccessKeyHandler(AccessKeyService& keys, organizations::OrganizationService& orgs,
                   std::string firebaseConfig = "")
      : keys_(keys), orgs_(orgs), firebaseConfig_(std::move(firebaseConfig)) {}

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
  const std::string firebaseConfig_;
};

std::unique_ptr<AccessKeyHandler> NewAccessKeyHandler(AccessKeyService& keys,
                                                      organizations::OrganizationService& orgs,
                                                      std::string firebaseConfig = "");

}  // namespace velquin::access_keys

namespace velquin::access_keys {

// The request was authenticated by an access key, which may not manage keys
// nor reach the administration API.
bool keyAuthenticated(const web::Context& c);

}  // namespace velquin::access_keys
