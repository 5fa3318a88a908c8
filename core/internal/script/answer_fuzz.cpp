// A script worker's answer is bytes from a process a script ran in: the
// caller's reader must refuse what does not fit and never crash, gather no
// frame past its bound, and make no result that charges more than the bound;
// a result it accepts is written and read again as itself. The first byte
// gives the size of the pieces the rest arrives in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/script/wire.hpp"

namespace {

using namespace velquin::script;

// Small, so that inputs of a few KiB reach it.
constexpr int64_t kBound = 4096;

bool Same(const ExecuteResult& a, const ExecuteResult& b) {
  if (a.Env != b.Env || a.Tests.size() != b.Tests.size()) return false;
  for (size_t i = 0; i < a.Tests.size(); ++i) {
    const TestResult& x = a.Tests[i];
    const TestResult& y = b.Tests[i];
    if (x.Name != y.Name || x.Passed != y.Passed || x.Error != y.Error ||
        x.Assertions.size() != y.Assertions.size()) {
      return false;
    }
    for (size_t k = 0; k < x.Assertions.size(); ++k) {
      if (x.Assertions[k].Message != y.Assertions[k].Message ||
          x.Assertions[k].Passed != y.Assertions[k].Passed) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Environment given = {{"a", "1"}, {"b", "2"}};
  wire::FrameReader frames(wire::FrameBound(kBound));
  while (!rest.empty()) {
    const size_t n = std::min(piece, rest.size());
    frames.Append(rest.substr(0, n));
    rest.remove_prefix(n);
    while (const auto frame = frames.Next()) {
      if (frame->size() > static_cast<size_t>(wire::FrameBound(kBound))) __builtin_trap();
      if (wire::TypeOf(*frame) == wire::kLine) {
        (void)wire::DecodeLine(*frame);
        continue;
      }
      const auto outcome = wire::DecodeOutcome(*frame, given, kBound);
      // The caller stops at the first outcome, read or not.
      if (!outcome || !*outcome) return 0;
      if (wire::Charge(**outcome, given) > kBound) __builtin_trap();
      const std::string again = wire::EncodeOutcome(*outcome, given, kBound);
      wire::FrameReader reread(wire::FrameBound(kBound));
      reread.Append(again);
      const auto frame2 = reread.Next();
      if (!frame2) __builtin_trap();
      const auto outcome2 = wire::DecodeOutcome(*frame2, given, kBound);
      if (!outcome2 || !*outcome2 || !Same(**outcome, **outcome2)) __builtin_trap();
      return 0;
    }
    if (frames.Oversized()) return 0;
  }
  return 0;
}
