/*
 * Turns script calls, lines and call outcomes into length-prefixed byte frames and back. An
 * encoder writes its fields in a fixed order through Out; the receiving end feeds raw bytes to a
 * FrameReader, takes whole frames from it without their length prefix, and passes each to the
 * decoder for its type. Nothing in a frame names its fields, so an encoder and its decoder must
 * change together. An outcome carries only the variables that differ from the given environment,
 * so both ends must use the same one. Results are charged against a bound on both sides by the
 * same formula.
 */
#include "internal/script/wire.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>

namespace velquin::script::wire {

namespace {

// Builds one frame: eight bytes held for the length, the type byte, then the fields. Integers go
// out lowest byte first, whatever the machine's own order, and texts and maps are preceded by
// their size or count.
class Out {
 public:
  explicit Out(uint8_t type) : b_(8, '\0') { u8(type); }
  Out& u8(uint8_t v) {
    b_.push_back(static_cast<char>(v));
    return *this;
  }
  Out& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Out& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  Out& str(std::string_view s) {
    u64(s.size());
    b_.append(s);
    return *this;
  }
  Out& map(const std::map<std::string, std::string>& m) {
    u64(m.size());
    for (const auto& [k, v] : m) str(k).str(v);
    return *this;
  }
  // Fills in the length last, when it is known; it counts the type byte but not itself. A line
  // "hi" gives 1 + 8 + 2 = 11 as the length, in a frame of 19 bytes. The buffer is moved out, so
  // this ends the builder's use.
  std::string Frame() && {
    const uint64_t n = b_.size() - 8;
    for (int i = 0; i < 8; ++i) b_[i] = static_cast<char>(n >> (8 * i));
    return std::move(b_);
  }

 private:
  std::string b_;
};

// Reads the fields of a frame body in order. A failure sticks: after one read runs past the end,
// later reads give zero or empty values, so a decoder can read everything and check ok() once
// before it trusts the result.
class In {
 public:
  explicit In(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  uint8_t u8() {
    const char* p = take(1);
    return p ? static_cast<uint8_t>(*p) : 0;
  }
  uint64_t u64() {
    const char* p = take(8);
    uint64_t v = 0;
    if (p) {
      // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
      // otherwise widen with its high bits set and spoil the bytes above it.
      for (int i = 0; i < 8; ++i) v |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return v;
  }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  std::string str() {
    const uint64_t n = u64();
    // The length is checked against the remaining bytes before a string is made, so a false length
    // can't cause a huge allocation.
    const char* p = take(n);
    return p ? std::string(p, n) : std::string();
  }
  std::map<std::string, std::string> map() {
    std::map<std::string, std::string> m;
    // An entry takes at least 16 bytes, the two length fields of an empty key and value.
    for (uint64_t n = count(16); n > 0; --n) {
      std::string k = str();
      m[std::move(k)] = str();
    }
    return m;
  }
  // Counts of items each at least `min_bytes` long, refused when the rest
  // cannot hold them.
  uint64_t count(size_t min_bytes) {
    const uint64_t n = u64();
    // Dividing avoids the overflow that multiplying n could bring. With 40 bytes left and 16 per
    // item, 2 items pass and 3 are refused.
    if (n > b_.size() / min_bytes) ok_ = false;
    return ok_ ? n : 0;
  }
  void fail() { ok_ = false; }

 private:
  const char* take(uint64_t n) {
    if (!ok_ || n > b_.size()) {
      ok_ = false;
      return nullptr;
    }
    const char* p = b_.data();
    b_.remove_prefix(n);
    return p;
  }
  std::string_view b_;
  bool ok_ = true;
};

// The variables of `env` that are not in `given` as they are.
std::map<std::string, std::string> Changed(const Environment& env, const Environment& given) {
  std::map<std::string, std::string> changed;
  for (const auto& [k, v] : env) {
    const auto it = given.find(k);
    if (it == given.end() || it->second != v) changed.emplace(k, v);
  }
  return changed;
}

// Each test and each assertion costs a flat kItemBytes besides its text, so many empty items still
// count towards the bound. DecodeOutcome's running charge must follow the same formula.
int64_t ChargeOf(const TestResult& t) {
  int64_t n = kItemBytes + static_cast<int64_t>(t.Name.size() + t.Error.size());
  for (const AssertionResult& a : t.Assertions) {
    n += kItemBytes + static_cast<int64_t>(a.Message.size());
  }
  return n;
}

int64_t ChargeOf(const std::map<std::string, std::string>& vars) {
  int64_t n = 0;
  for (const auto& [k, v] : vars) n += kItemBytes + static_cast<int64_t>(k.size() + v.size());
  return n;
}

}  // namespace

// Whole multiples of 1048576 are given in MiB, others in bytes: 8388608 reads "8 MiB", 1572864
// reads "1572864 bytes".
base::Error ResultsTooLarge(int64_t bound) {
  const std::string limit =
      bound % (1 << 20) == 0 ? fmt::format("{} MiB", bound >> 20) : fmt::format("{} bytes", bound);
  return base::Error("script execution failed: script results exceeded the limit of " + limit);
}

std::string EncodeCall(std::string_view script, const Response* response, const Environment& env,
                       std::chrono::milliseconds limit, int64_t results_bound) {
  Out o(kCall);
  // The last byte tells whether response fields follow; DecodeCall reads it before it makes a
  // response.
  o.i64(limit.count()).i64(results_bound).str(script).map(env).u8(response != nullptr);
  if (response) {
    o.i64(response->StatusCode).str(response->StatusText).str(response->Body);
    o.map(response->Headers).i64(response->ResponseTime).i64(response->Size);
  }
  return std::move(o).Frame();
}

std::optional<Call> DecodeCall(std::string_view frame) {
  In in(frame);
  if (in.u8() != kCall) return std::nullopt;
  Call c;
  c.limit = std::chrono::milliseconds(in.i64());
  c.results_bound = in.i64();
  c.script = in.str();
  c.env = in.map();
  if (in.u8() != 0) {
    Response& r = c.response.emplace();
    r.StatusCode = in.i64();
    r.StatusText = in.str();
    r.Body = in.str();
    r.Headers = in.map();
    r.ResponseTime = in.i64();
    r.Size = in.i64();
  }
  if (!in.ok()) return std::nullopt;
  return c;
}

int64_t Charge(const ExecuteResult& result, const Environment& given) {
  int64_t n = ChargeOf(Changed(result.Env, given));
  for (const TestResult& t : result.Tests) n += ChargeOf(t);
  return n;
}

std::string EncodeOutcome(const base::Result<ExecuteResult>& outcome, const Environment& given,
                          int64_t bound) {
  const auto failed = [](const base::Error& e) {
    Out o(kFailed);
    o.u8(static_cast<uint8_t>(e.kind())).str(e.text());
    return std::move(o).Frame();
  };
  if (!outcome) return failed(outcome.error());
  const auto changed = Changed(outcome->Env, given);
  int64_t charge = ChargeOf(changed);
  for (const TestResult& t : outcome->Tests) charge += ChargeOf(t);
  // Checked before the result frame is built, so an oversized result costs only a short failure
  // frame. A charge equal to the bound still passes, as it does in DecodeOutcome.
  if (charge > bound) return failed(ResultsTooLarge(bound));
  Out o(kDone);
  o.map(changed).u64(outcome->Tests.size());
  for (const TestResult& t : outcome->Tests) {
    o.str(t.Name).u8(t.Passed).str(t.Error).u64(t.Assertions.size());
    for (const AssertionResult& a : t.Assertions) o.str(a.Message).u8(a.Passed);
  }
  return std::move(o).Frame();
}

std::string EncodeLine(std::string_view line) {
  Out o(kLine);
  o.str(line);
  return std::move(o).Frame();
}

uint8_t TypeOf(std::string_view frame) {
  return frame.empty() ? 0 : static_cast<uint8_t>(frame[0]);
}

std::optional<std::string> DecodeLine(std::string_view frame) {
  In in(frame);
  if (in.u8() != kLine) return std::nullopt;
  std::string line = in.str();
  if (!in.ok()) return std::nullopt;
  return line;
}

// An empty optional means that the frame is malformed or of another type; a failed script or an
// exceeded bound is a proper outcome holding an error.
std::optional<base::Result<ExecuteResult>> DecodeOutcome(std::string_view frame,
                                                         const Environment& given, int64_t bound) {
  In in(frame);
  const uint8_t type = in.u8();
  if (type == kFailed) {
    const auto kind = static_cast<base::ErrorKind>(in.u8());
    std::string text = in.str();
    if (!in.ok()) return std::nullopt;
    return base::fail(std::move(text), kind);
  }
  if (type != kDone) return std::nullopt;
  // Charged as it is read, so that no more of it is made than the bound allows.
  int64_t charge = 0;
  const auto over = [&](size_t bytes) {
    charge += kItemBytes + static_cast<int64_t>(bytes);
    return charge > bound;
  };
  ExecuteResult r;
  // The changes are laid over the given variables, which are not charged, just as the encoder
  // leaves unchanged ones out of its sum.
  r.Env = given;
  for (uint64_t n = in.count(16); n > 0; --n) {
    std::string k = in.str();
    std::string v = in.str();
    if (over(k.size() + v.size())) return base::fail(ResultsTooLarge(bound));
    r.Env[std::move(k)] = std::move(v);
  }
  // A test takes at least 25 bytes: two text lengths, the passed byte and the assertion count (8 +
  // 1 + 8 + 8). An assertion below takes at least 9.
  for (uint64_t n = in.count(25); n > 0; --n) {
    TestResult t;
    t.Name = in.str();
    t.Passed = in.u8() != 0;
    t.Error = in.str();
    if (over(t.Name.size() + t.Error.size())) return base::fail(ResultsTooLarge(bound));
    for (uint64_t k = in.count(9); k > 0; --k) {
      AssertionResult a;
      a.Message = in.str();
      a.Passed = in.u8() != 0;
      if (over(a.Message.size())) return base::fail(ResultsTooLarge(bound));
      t.Assertions.push_back(std::move(a));
    }
    r.Tests.push_back(std::move(t));
  }
  if (!in.ok()) return std::nullopt;
  return base::Result<ExecuteResult>(std::move(r));
}

void FrameReader::Append(std::string_view bytes) {
  // What the frames already read left behind goes first, so the buffer holds
  // at most one frame and what came after it.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

// Gives the next whole frame as a view into the buffer, good only until the next Append, which may
// move or erase those bytes.
std::optional<std::string_view> FrameReader::Next() {
  if (oversized_ || buf_.size() - pos_ < 8) return std::nullopt;
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) {
    n |= uint64_t(static_cast<unsigned char>(buf_[pos_ + i])) << (8 * i);
  }
  // Judged from the prefix alone, before the body is waited for. The flag makes later calls return
  // nothing, since the start of a following frame is no longer known.
  if (n > max_frame_) {
    oversized_ = true;
    buf_ = std::string();
    pos_ = 0;
    return std::nullopt;
  }
  // An incomplete frame leaves pos_ in place, so its prefix is read again after more bytes arrive:
  // with a length of 11, 18 buffered bytes wait and 19 give the frame.
  if (buf_.size() - pos_ - 8 < n) return std::nullopt;
  std::string_view frame(buf_.data() + pos_ + 8, n);
  pos_ += 8 + n;
  return frame;
}

}  // namespace velquin::script::wire
