// Packets from anyone on the local network: the reader must reject what is malformed, never
// read past the packet or loop.
#include <cstddef>
#include <cstdint>
#include <span>

#include "desktop/src/server_discovery/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = velquin::server_discovery::parse_message(std::span<const uint8_t>(data, size));
  if (message) {
    for (const auto& r : message->records) (void)r.name.text();
  }
  return 0;
}
