// The sidecar's standard output is bytes from a child process: each line is
// decoded, trimmed, echoed and searched for the port announcement. The reader
// must never crash, and the port it keeps is the one the first announcing line
// gave.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "base/utf8.hpp"
#include "desktop/src/sidecar/sidecar_output.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The echo goes nowhere: the fuzzer's own report is on standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velquin;
  sidecar::SharedSidecarState state;
  sidecar::SidecarRun run;
  std::optional<uint16_t> want;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::string text = base::ToValidUTF8Lossy(line);
    // The first port line holds; later ones change nothing.
    if (auto port = sidecar::parse_port_line(base::TrimSpace(text)); port && !want) want = port;
    if (!sidecar::handle_sidecar_stdout_line(state, run, line)) __builtin_trap();
  }
  auto got = sidecar::check_sidecar_port(state);
  if (!got || *got != want) __builtin_trap();
  return 0;
}
