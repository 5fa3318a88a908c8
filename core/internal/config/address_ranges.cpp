#include "internal/config/address_ranges.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace velquin::config {

AddressRanges ParseAddressRanges(std::string_view list) {
  AddressRanges out;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    const auto piece = base::TrimSpace(list.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    if (auto range = httpclient::IPRange::Parse(piece)) {
      out.ranges.push_back(*range);
    } else {
      out.unparsed.emplace_back(piece);
    }
  }
  return out;
}

bool AddressRanges::Contains(std::string_view address) const {
  const auto ip = httpclient::IPAddress::Parse(address);
  return ip && std::any_of(ranges.begin(), ranges.end(),
                           [&](const httpclient::IPRange& r) { return r.Contains(*ip); });
}

std::string AddressRanges::String() const {
  std::string out;
  for (const auto& r : ranges) {
    if (!out.empty()) out += ", ";
    out += r.base.String() + "/" + std::to_string(r.prefix);
  }
  return out;
}

}  // namespace velquin::config
