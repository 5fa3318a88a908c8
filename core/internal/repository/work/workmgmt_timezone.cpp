/*
 * Turns a zone name into offsets and transitions by checking the name, reading one bounded file
 * and parsing its bytes. loadTimeZone passes the bytes to parseTZif, which moves a single Reader
 * cursor through header, data block and footer, so the read calls must follow the file's byte
 * order. Counts from the header decide how far each later step goes, and they are checked against
 * the bytes left before memory is sized by them. A failed read stops the parse, and the
 * half-filled ZoneInfo is dropped.
 */
#include "internal/repository/work/workmgmt_timezone.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/utf8.hpp"

namespace velquin::repository {

namespace {

// Zone files are a few kilobytes; anything far larger is not one.
constexpr std::streamsize kMaxZoneFile = 1 << 20;

// A cursor over bytes it does not own, so the data must outlive it. pos_ stays at or below the
// size, which keeps the subtraction in the bounds checks from wrapping. A failed call leaves the
// position where it was.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool take(size_t n, std::string_view& out) {
    if (d_.size() - pos_ < n) return false;
    out = d_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool u32(uint32_t& v) {
    std::string_view b;
    if (!take(4, b)) return false;
    v = 0;
    // Big-endian: 00 00 01 02 gives 258. Without the unsigned cast, a byte of 0x80 or more could
    // be sign-extended and spoil the higher bits.
    for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
    return true;
  }
  bool i64(int64_t& v, size_t width) {
    std::string_view b;
    if (!take(width, b)) return false;
    uint64_t u = 0;
    for (char c : b) u = (u << 8) | static_cast<unsigned char>(c);
    if (width == 4) {
      // Narrowing to 32 bits first restores the sign: FF FF F1 F0 becomes -3600, not 4294963696.
      v = static_cast<int32_t>(static_cast<uint32_t>(u));
    } else {
      v = static_cast<int64_t>(u);
    }
    return true;
  }
  // n stays 64-bit until it is known to fit, so a huge count cannot be cut down to a small step.
  bool skip(uint64_t n) {
    if (d_.size() - pos_ < n) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  std::string_view rest() const { return d_.substr(pos_); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

bool readHeader(Reader& r, Header& h) {
  std::string_view magic, version, reserved;
  if (!r.take(4, magic) || magic != "TZif" || !r.take(1, version) || !r.take(15, reserved)) {
    return false;
  }
  h.version = version[0];
  if (h.version != '\0' && (h.version < '2' || h.version > '4')) return false;
  // The counts are read left to right in file order, so these calls cannot be rearranged.
  return r.u32(h.isutcnt) && r.u32(h.isstdcnt) && r.u32(h.leapcnt) && r.u32(h.timecnt) &&
         r.u32(h.typecnt) && r.u32(h.charcnt);
}

// Sums in 64 bits so that 32-bit counts cannot overflow. With 2 times, 2 types, 8 characters and
// no other entries, width 8 gives 16 + 2 + 12 + 8 = 38 bytes, and width 4 gives 30.
uint64_t blockSize(const Header& h, uint64_t timeWidth) {
  return uint64_t{h.timecnt} * timeWidth + h.timecnt + uint64_t{h.typecnt} * 6 + h.charcnt +
         uint64_t{h.leapcnt} * (timeWidth + 4) + h.isstdcnt + h.isutcnt;
}

base::Status malformed() {
  return base::fail("malformed zone file", base::ErrorKind::kInvalidInput);
}

base::Status readBlock(Reader& r, const Header& h, size_t timeWidth, ZoneInfo& z) {
  if (h.typecnt == 0 || h.charcnt == 0 || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) ||
      (h.isutcnt != 0 && h.isutcnt != h.typecnt)) {
    return malformed();
  }
  // Must come before the resizes: a short file claiming billions of transitions fails here instead
  // of allocating for them.
  if (r.rest().size() < blockSize(h, timeWidth)) return malformed();
  z.transitions.resize(h.timecnt);
  for (auto& t : z.transitions) {
    if (!r.i64(t, timeWidth)) return malformed();
  }
  // Times must rise strictly; equal neighbours are refused too.
  for (size_t i = 1; i < z.transitions.size(); ++i) {
    if (z.transitions[i] <= z.transitions[i - 1]) return malformed();
  }
  z.transitionTypes.resize(h.timecnt);
  for (auto& idx : z.transitionTypes) {
    std::string_view b;
    if (!r.take(1, b)) return malformed();
    idx = static_cast<uint8_t>(b[0]);
    // Keeps each stored index valid for offsets, which gets typecnt entries below.
    if (idx >= h.typecnt) return malformed();
  }
  z.offsets.resize(h.typecnt);
  for (auto& off : z.offsets) {
    int64_t utoff = 0;
    std::string_view rest;
    if (!r.i64(utoff, 4) || !r.take(2, rest)) return malformed();
    const auto isdst = static_cast<unsigned char>(rest[0]);
    const auto abbr = static_cast<unsigned char>(rest[1]);
    // The daylight flag and abbreviation index are checked but not kept. INT32_MIN is refused; its
    // negation does not fit in 32 bits.
    if (utoff == INT32_MIN || isdst > 1 || abbr >= h.charcnt) return malformed();
    off = static_cast<int32_t>(utoff);
  }
  // Steps over the parts not kept, leaving the cursor exactly at the end of the block, where
  // parseTZif expects the footer.
  if (!r.skip(uint64_t{h.charcnt} + uint64_t{h.leapcnt} * (timeWidth + 4) + h.isstdcnt +
              h.isutcnt)) {
    return malformed();
  }
  return {};
}

}  // namespace

bool isSafeTimeZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  size_t start = 0;
  // Looks at whole segments, so "a/../b" fails while "a..b" passes. After the last segment, start
  // becomes size + 1 and ends the loop.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

base::Result<ZoneInfo> parseTZif(std::string_view data) {
  Reader r(data);
  Header h;
  if (!readHeader(r, h)) return base::fail(malformed().error());
  ZoneInfo z;
  // A zero version byte means a single block with 32-bit times; bytes after it are not looked at.
  if (h.version == '\0') {
    if (auto st = readBlock(r, h, 4, z); !st) return base::fail(st.error());
    return z;
  }
  // Version 2 and later repeat the data with 64-bit times after the first block.
  if (!r.skip(blockSize(h, 4))) return base::fail(malformed().error());
  Header h2;
  if (!readHeader(r, h2) || h2.version != h.version) return base::fail(malformed().error());
  if (auto st = readBlock(r, h2, 8, z); !st) return base::fail(st.error());
  // The footer: a POSIX TZ string between two line feeds.
  const auto footer = r.rest();
  // Only the framing is checked; the text between the line feeds is not parsed, and an empty one
  // passes.
  if (footer.size() < 2 || footer.front() != '\n' ||
      footer.find('\n', 1) == std::string_view::npos) {
    return base::fail(malformed().error());
  }
  return z;
}

base::Result<ZoneInfo> loadTimeZone(std::string_view name, std::string_view dir) {
  auto invalid = [&] {
    return base::fail(std::string(kInvalidTimeZone) + base::QuoteString(name),
                      base::ErrorKind::kInvalidInput);
  };
  if (name == "UTC") return ZoneInfo{{0}, {}, {}};
  // Has to run before the name is joined to the folder path below.
  if (!isSafeTimeZoneName(name)) return invalid();
  std::ifstream in(std::string(dir) + "/" + std::string(name), std::ios::binary);
  if (!in) return invalid();
  std::string data;
  // One byte beyond the limit, so a full buffer shows that the file is too large without asking
  // for its size.
  data.resize(static_cast<size_t>(kMaxZoneFile) + 1);
  // A shorter file sets the end and fail flags but not bad, so the check below tests bad() and the
  // count rather than the stream itself.
  in.read(data.data(), kMaxZoneFile + 1);
  // A folder opens but cannot be read.
  if (in.bad() || in.gcount() > kMaxZoneFile) return invalid();
  data.resize(static_cast<size_t>(in.gcount()));
  auto z = parseTZif(data);
  if (!z) return invalid();
  return z;
}


}  // namespace velquin::repository
