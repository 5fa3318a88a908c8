// The stored form of an organization access key: its SHA-256 in hexadecimal.
// Shared by the authentication step that checks keys and the key service
// that issues them. Owned by the crypto package. A pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velquin::crypto {

// SHA-256 of the key's bytes, 64 lower-case hexadecimal digits.
std::string hashAccessToken(std::string_view key);

}  // namespace velquin::crypto
