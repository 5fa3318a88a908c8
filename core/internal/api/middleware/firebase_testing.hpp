// Test aids for the middleware's process-wide Firebase state: tests point
// the provider's client at a key server on loopback and start each case from
// a fresh process state. Call only from a test's own thread while no request
// is being served; never from production code.
#pragma once

#include "internal/firebase/firebase.hpp"

namespace velquin::middleware::testing {

// Options that the next InitFirebase hands to the provider's app.
void SetFirebaseOptions(firebase::Options options);
// Firebase off, no Manager, set-up not yet run, user cache empty.
void ResetFirebase();
size_t UserCacheSize();

}  // namespace velquin::middleware::testing
