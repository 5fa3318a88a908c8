// The script workers' wire (workers.hpp): how a call goes to a worker and
// how its answer comes back, and the bound on what comes back. Private to the
// script package; split out so that the reader of a worker's bytes can be
// fuzzed on its own. Plain values and pure functions; FrameReader belongs to
// one thread.
//
// A frame is an 8-byte little-endian length and that many bytes: a type,
// then the fields, integers as 8 bytes, texts as a length and their bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "internal/script/engine.hpp"

namespace velquin::script::wire {

enum : uint8_t { kCall = 1, kLine = 2, kDone = 3, kFailed = 4 };

// What a script's results are charged against their bound: the bytes of
// every text, and this much for each test, assertion and variable besides,
// about what one costs the sidecar to hold and write into its answer. A
// script's answer is bounded so that one call cannot make the sidecar carry
// more than a few times the bound.
inline constexpr int64_t kItemBytes = 256;

// What a worker's frame may hold at most, for an answer bounded by `bound`:
// room for the frame's own fields besides.
inline constexpr int64_t FrameBound(int64_t bound) { return bound + 64; }

// The error of a call whose results are past the bound.
base::Error ResultsTooLarge(int64_t bound);

// A call as the worker reads it.
struct Call {
  std::chrono::milliseconds limit{0};
  int64_t results_bound = 0;  // bytes, as Charge counts them
  std::string script;
  Environment env;
  std::optional<Response> response;
};

std::string EncodeCall(std::string_view script, const Response* response, const Environment& env,
                       std::chrono::milliseconds limit, int64_t results_bound);
// nullopt when the frame is not a whole call.
std::optional<Call> DecodeCall(std::string_view frame);

// What `result` charges against the bound, of its environment only the
// variables that differ from `given`, which is all that goes back.
int64_t Charge(const ExecuteResult& result, const Environment& given);

// The worker's answer to a call with the environment `given`: the result, or
// the results error when it charges more than `bound`, or the failure.
std::string EncodeOutcome(const base::Result<ExecuteResult>& outcome, const Environment& given,
                          int64_t bound);
std::string EncodeLine(std::string_view line);

// The type of a frame's payload; 0 for an empty one.
uint8_t TypeOf(std::string_view frame);
// A kLine frame's text; nullopt when it cannot be read.
std::optional<std::string> DecodeLine(std::string_view frame);
// A kDone or kFailed frame's outcome, its environment `given` with the
// script's changes; a result charging more than `bound` is the results
// error. nullopt when it cannot be read.
std::optional<base::Result<ExecuteResult>> DecodeOutcome(std::string_view frame,
                                                         const Environment& given, int64_t bound);

// Frames from a byte stream, as they arrive. A frame announced longer than
// the bound is never gathered: Oversized() turns true at its header.
class FrameReader {
 public:
  explicit FrameReader(int64_t max_frame) : max_frame_(static_cast<uint64_t>(max_frame)) {}

  void Append(std::string_view bytes);
  // The next whole frame's payload, valid until the next Append; nullopt
  // when none is whole yet, or once one is oversized.
  std::optional<std::string_view> Next();
  bool Oversized() const { return oversized_; }

 private:
  const uint64_t max_frame_;
  std::string buf_;
  size_t pos_ = 0;  // where the next frame starts in buf_
  bool oversized_ = false;
};

}  // namespace velquin::script::wire
