// Secure items: credentials the page keeps in the Secret Service (the
// desktop's keyring) under the service "velquin-app" and the account equal to
// the item's key, the value stored as text. The shell keeps no copy, list or
// cache of them. Failures come back as the texts the page shows.
//
// Thread safety: each call is a short synchronous D-Bus exchange; the shell
// runs them on the main thread, one at a time, but any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velquin::secure_items {

inline constexpr std::string_view kService = "velquin-app";

// The stored secret, or nothing when no entry exists.
base::Result<std::optional<std::string>> get_secure_item(std::string_view key);

// Creates the entry or replaces its secret.
base::Status store_secure_item(std::string_view key, std::string_view value);

// Deletes the entry; a missing entry is the error
// "No matching entry found in secure storage".
base::Status delete_secure_item(std::string_view key);

}  // namespace velquin::secure_items
