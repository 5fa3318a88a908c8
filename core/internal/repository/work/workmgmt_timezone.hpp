// Time-zone names of time entries: the name check that runs before a name
// becomes a path, and a small reader of the system's TZif zone files
// (/usr/share/zoneinfo, package tzdata), since the C++ library has no zone
// database of its own here and setting TZ is not thread-safe. Owned by the
// repository package. Pure functions over read-only files; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velquin::repository {

inline constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo";

// Letters, digits, "/", "_", "+", "-" and "." only, not empty, no leading "/"
// and no ".." segment: such a name cannot leave the zone folder.
bool isSafeTimeZoneName(std::string_view name);

// What a zone file holds: the UTC offsets of its local-time types and, per
// transition, the instant and the index of the type that starts there.
struct ZoneInfo {
  std::vector<int32_t> offsets;
  std::vector<int64_t> transitions;
  std::vector<uint8_t> transitionTypes;
};

// Parses TZif data (versions 1 to 4; the 64-bit block when there is one).
// Fails on anything that is not a well-formed zone file.
base::Result<ZoneInfo> parseTZif(std::string_view data);

// How the failure to load a zone name begins.
inline constexpr std::string_view kInvalidTimeZone = "invalid timezone ";

// Loads a zone by its IANA name from `dir`. "UTC" always loads, without a
// file. Fails with "invalid timezone %q" for an unsafe name or a missing,
// unreadable or malformed file.
base::Result<ZoneInfo> loadTimeZone(std::string_view name, std::string_view dir = kZoneInfoDir);


}  // namespace velquin::repository
