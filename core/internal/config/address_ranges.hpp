// Settings that name networks (ALLOW_PRIVATE_REQUEST_RANGES, TRUSTED_PROXIES)
// as a comma-separated list of addresses and CIDR ranges, read by one parser.
// Owned by the config package. A parsed list is a plain value: read-only
// use from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/http/guard.hpp"

namespace velquin::config {

struct AddressRanges {
  std::vector<httpclient::IPRange> ranges;
  std::vector<std::string> unparsed;  // entries that are neither, as written

  bool empty() const { return ranges.empty(); }
  // Whether the address (text; anything else is in no range) lies in a range.
  bool Contains(std::string_view address) const;
  // The ranges in CIDR form, comma-separated.
  std::string String() const;
};

// Blanks around an entry are dropped, and so are empty entries.
AddressRanges ParseAddressRanges(std::string_view list);

}  // namespace velquin::config
