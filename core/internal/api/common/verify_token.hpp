// A direct check of an identity-provider ID token as an RS-signed JSON Web
// Token for a project the caller names, against the provider's published
// signing certificates; used by the sign-in and team routes. Needs no
// administration client. Owned by the api package.
//
// Thread-safe: the certificate map and its expiry are one process-wide
// cache behind a read-write lock; readers take both together, a fetch
// (outside the lock) replaces both together. No error text holds the token.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velquin::api {

struct VerifiedToken {
  nlohmann::json Header;
  nlohmann::json Claims;  // a JSON object
};

// Signature (RS256/384/512 by `kid`), `exp` required and in the future,
// `nbf` and `iat` not in the future, `aud` equal to the project id, `iss`
// exactly the project's issuer, and a non-empty `sub`.
base::Result<VerifiedToken> VerifyToken(std::string_view tokenString, std::string_view projectID);

// Key id to PEM certificate, fetched again once an hour has passed.
base::Result<std::map<std::string, std::string>> getPublicKeys();

}  // namespace velquin::api
