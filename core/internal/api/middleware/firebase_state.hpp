// Internal to the middleware package: read access to the process-wide state
// that InitFirebase writes (see auth.hpp for its locking). Not for other
// packages.
#pragma once

#include <memory>

#include "internal/database/manager.hpp"
#include "internal/firebase/firebase.hpp"

namespace velquin::middleware::detail {

// The provider's client, null while Firebase is off.
std::shared_ptr<const firebase::Client> firebaseAuthClient();
// The Manager handed to InitFirebase, null until then.
database::Manager* databaseManager();

}  // namespace velquin::middleware::detail
