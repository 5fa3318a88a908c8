// Random version-4 UUIDs from OpenSSL's secure random source.
// Thread-safe: OpenSSL's default random generator is safe to call concurrently.
#pragma once

#include <string>
#include <string_view>

namespace velquin::base {

// 36-character lower-case text form, e.g. "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
std::string NewUUID();

// True for the 8-4-4-4-12 hexadecimal form (either case).
bool IsUUID(std::string_view s);

}  // namespace velquin::base
