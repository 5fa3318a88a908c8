// Who is calling the sidecar: the bearer-token step of the core and
// administration routes (`AuthMiddleware`), the ID-token step of the
// account and organization routes (`FirebaseAuthMiddleware`), the one-time
// set-up of the identity provider's client (`InitFirebase`), the user
// provisioning behind ID tokens, the organization access keys and the
// development tokens. Their settings (config::AuthOptions) are read once at
// start-up and handed in: the steps keep a copy.
//
// Owned by the middleware package. Process-wide state lives in firebase.cpp:
// the provider's app and client and the `Manager` handed to InitFirebase,
// written while the router is built and read by requests (a read-write lock
// guards them); the user cache, a map from provider uid to `users.id` behind
// its own read-write lock, whose entries live a minute at most and are
// dropped when the program changes the user's row. InitFirebase runs its set-up at
// most once per process, even when called concurrently. The steps and the
// validators may run on many request threads at once. No token, key or
// credential is ever logged or put in an error text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "internal/caller/caller.hpp"
#include "internal/caller/credential_fault.hpp"
#include "internal/config/api_options.hpp"
#include "internal/crypto/token_hash.hpp"
#include "internal/database/manager.hpp"
#include "internal/web/web.hpp"

namespace velquin::middleware {

// The user a development token acts as.
inline constexpr const char* kDevelopmentUserID = caller::kDesktopUserID;

// The bearer step: a development token, then an ID token, then an access key.
// Sets the request's caller (for an access key with its organization);
// answers 401 otherwise, 403 when the credential is good but its user (a
// key's creator) is suspended, and 503 when its look-up failed. One instance
// per installation point.
web::HandlerFunc AuthMiddleware(const config::AuthOptions& options);

// ID tokens only; 503 while the provider's client is not set up or when the
// token's user cannot be looked up. Sets the request's caller, a signed-in
// user with the token's e-mail claim (when it is text) and subject. One
// instance per guarded route.
web::HandlerFunc FirebaseAuthMiddleware();

// Sets up the provider's client from the first credential source that has
// one: the `system_config` row 'firebase_service_account', then
// FIREBASE_CREDENTIALS_JSON, then the file FIREBASE_CREDENTIALS_PATH
// (default "./firebase-admin-key.json"). ENABLE_AUTH=false turns it off.
base::Status InitFirebase(database::Manager* manager, const config::AuthOptions& options);

bool IsFirebaseEnabled();

// Verifies the ID token and finds or creates the caller's `users` row; the
// row id is cached per provider uid. On SQLite the provider's uid is the
// row id.
// A user whose status is not "active" is refused with kInactiveUserText
// (IsInactiveUser) and never cached; a cached id lives a minute at most. A
// provisioning statement that fails is a lookup failure (IsLookupFailure).
base::Result<std::string> ValidateFirebaseToken(std::string_view idToken);

// The refusal of a suspended account: AuthMiddleware and
// FirebaseAuthMiddleware answer it with 403, for access keys of such a
// creator too.
inline constexpr const char* kInactiveUserText = "User account is not active";
bool IsInactiveUser(const base::Error& err);

// Drop the cached sign-ins of a user whose row changed (ForgetUser) or of
// everyone (ForgetAllUsers, after the users table was emptied).
void ForgetUser(const std::string& userID);
void ForgetAllUsers();

// A credential whose look-up failed is neither good nor bad: the validators
// return LookupFailed's error and the steps answer 503 (credential_fault.hpp).
using caller::AbortDatabaseUnavailable;
using caller::IsLookupFailure;
using caller::kDatabaseUnavailableText;
using caller::LookupFailed;

struct AccessKeyOwner {
  std::string UserID;          // the key's creator
  std::string OrganizationID;  // the key's organization
};

// An active organization access key ("atk_..."); stamps `last_used_at`. A
// failed look-up of the key or its creator is a lookup failure, not
// "invalid access key".
base::Result<AccessKeyOwner> ValidateAccessKey(std::string_view key);

using crypto::hashAccessToken;

// True when the token equals DEV_AUTH_TOKEN or DEV_AUTH_TOKEN_ALT, each
// matching nothing while unset or empty. Compared in constant time.
bool IsDevelopmentToken(std::string_view token, const config::AuthOptions& options);

// Start-up warning: in server mode, a development token that AuthMiddleware
// would accept right now (set, allowed, and the provider's client off).
void WarnDevelopmentTokens(bool serverMode, const config::AuthOptions& options);

// Constant-time equality that does not reveal the lengths either.
bool secretsEqual(std::string_view a, std::string_view b);

}  // namespace velquin::middleware
