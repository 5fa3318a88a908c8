// Test aid for VerifyToken's process-wide key cache: points the certificate
// fetch at a server on loopback. Call only from a test's own thread while
// nothing verifies; never from production code, which always fetches from
// the provider's fixed address.
#pragma once

#include "internal/firebase/firebase.hpp"

namespace velquin::api::testing {

// Address, CA file and clock of the options; also empties the cache.
void SetPublicKeysSource(firebase::Options options);

}  // namespace velquin::api::testing
