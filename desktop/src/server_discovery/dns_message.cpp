/*
 * Converts between DNS packets in wire format and the `Name` and `Message` values the browser
 * works with. `parse_message` walks a packet once with a bounds-checked `Reader` and is all or
 * nothing: one malformed question or record rejects the whole packet. `MessageWriter` goes the
 * other way, appending uncompressed names and fields to a buffer and raising the matching header
 * count with each entry. Sections are not reordered, so questions must be added before records.
 */
#include "desktop/src/server_discovery/dns_message.hpp"

#include <utility>

#include "base/ascii.hpp"

namespace velquin::server_discovery {
namespace {

// Keeps `pos_` at or below the packet size, which lets `skip` and `parse_message` subtract it
// without wrapping. A failed read means the packet is abandoned, so callers do not rewind.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> packet) : p_(packet) {}

  bool u8(uint8_t& v) {
    if (pos_ + 1 > p_.size()) return false;
    v = p_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (pos_ + 2 > p_.size()) return false;
    v = static_cast<uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t hi, lo;
    if (!u16(hi) || !u16(lo)) return false;
    v = uint32_t{hi} << 16 | lo;
    return true;
  }
  bool skip(std::size_t n) {
    if (n > p_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

  // A possibly compressed name starting at the current position; the
  // position ends after the name's bytes in place (not after a pointer's
  // target). `limit` bounds where the in-place bytes may run (a record's data).
  bool name(Name& out, std::size_t limit) {
    out.labels.clear();
    std::size_t at = pos_;
    std::size_t end_in_place = 0;  // set at the first pointer
    bool jumped = false;
    int jumps = 0;
    std::size_t wire = 1;  // the root byte
    std::size_t bound = limit;
    for (;;) {
      if (at >= bound) return false;
      uint8_t len = p_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= bound) return false;
        // The low 14 bits are an offset from the start of the packet. Bytes C0 0C at offset 30
        // give target 12; reading then resumes at 32 once the name is complete.
        std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | p_[at + 1];
        // Backwards only: every jump lands strictly before the pointer, so
        // the walk cannot return to where it has been.
        if (target >= at || ++jumps > kMaxPointerJumps) return false;
        // Only the first pointer counts here: later ones lie elsewhere in the packet and say
        // nothing about where this field ends.
        if (!jumped) end_in_place = at + 2;
        jumped = true;
        bound = at;  // the labels behind the pointer lie before it
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // the extended label kinds are unused
      if (len == 0) {
        pos_ = jumped ? end_in_place : at + 1;
        return true;
      }
      if (len > kMaxLabelBytes) return false;
      if (at + 1 + len > bound) return false;
      // Labels reached through pointers count too, so a short packet cannot expand into an
      // oversized name. "lab.local." comes to 1 + 4 + 6 = 11 bytes.
      wire += 1 + len;
      if (wire > kMaxNameBytes) return false;
      out.labels.emplace_back(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      at += 1 + len;
    }
  }

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return p_.size(); }
  void seek(std::size_t at) { pos_ = at; }

 private:
  std::span<const uint8_t> p_;
  std::size_t pos_ = 0;
};

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// For display: a dot inside a label looks the same as a separator, so use `key` to compare names.
std::string Name::text() const {
  std::string s;
  for (const auto& label : labels) {
    s += label;
    s += '.';
  }
  return s.empty() ? "." : s;
}

// The length before each label keeps different splits apart: one label "a.b" gives 3,"a.b" while
// labels "a" and "b" give 1,"a",1,"b", though both print as "a.b.".
std::string Name::key() const {
  std::string k;
  for (const auto& label : labels) {
    k += static_cast<char>(label.size());
    for (char c : label) k += base::ascii::Lower(c);
  }
  return k;
}

// A trailing dot adds no empty label: "_tcp.local." and "_tcp.local" both give two labels.
Name Name::parse(std::string_view dotted) {
  Name n;
  while (!dotted.empty()) {
    auto dot = dotted.find('.');
    n.labels.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return n;
}

std::optional<Message> parse_message(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacketBytes) return std::nullopt;
  Reader r(packet);
  Message m;
  uint16_t flags, counts[4];
  if (!r.u16(m.id) || !r.u16(flags)) return std::nullopt;
  for (auto& c : counts) {
    if (!r.u16(c)) return std::nullopt;
  }
  m.response = (flags & 0x8000) != 0;
  m.opcode = static_cast<uint8_t>((flags >> 11) & 0x0F);
  m.rcode = static_cast<uint8_t>(flags & 0x0F);

  // A question takes at least 5 bytes and a record at least 11, so counts
  // that the packet cannot hold are refused before anything is reserved.
  std::size_t rest = packet.size() - r.pos();
  // Answer, authority and additional records end up in one list, so callers cannot tell which
  // section a record came from.
  std::size_t records = std::size_t{counts[1]} + counts[2] + counts[3];
  // One question and two records need at least 5 + 22 = 27 bytes after the header. Without this, a
  // tiny packet could claim 65535 entries in a section and force a large allocation.
  if (std::size_t{counts[0]} * 5 + records * 11 > rest) return std::nullopt;

  m.questions.reserve(counts[0]);
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    uint16_t klass;
    if (!r.name(q.name, r.size()) || !r.u16(q.type) || !r.u16(klass)) return std::nullopt;
    m.questions.push_back(std::move(q));
  }
  m.records.reserve(records);
  for (std::size_t i = 0; i < records; ++i) {
    Record rec;
    uint16_t klass, rdlength;
    if (!r.name(rec.name, r.size()) || !r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) ||
        !r.u16(rdlength)) {
      return std::nullopt;
    }
    // In multicast DNS the top bit of a record's class is the cache-flush flag, not part of the
    // class.
    rec.klass = klass & 0x7FFF;
    std::size_t start = r.pos();
    // Makes `end` a valid bound for the name reads and direct indexing below.
    if (rdlength > r.size() - start) return std::nullopt;
    std::size_t end = start + rdlength;
    switch (rec.type) {
      case kTypeA:
      case kTypeAaaa: {
        std::size_t want = rec.type == kTypeA ? 4 : 16;
        if (rdlength != want) return std::nullopt;
        rec.address.assign(packet.begin() + static_cast<std::ptrdiff_t>(start),
                           packet.begin() + static_cast<std::ptrdiff_t>(end));
        break;
      }
      case kTypePtr:
        // The name's in-place bytes must fill the record data exactly, though a pointer in it may
        // lead to earlier parts of the packet.
        if (!r.name(rec.target, end) || r.pos() != end) return std::nullopt;
        break;
      case kTypeSrv: {
        uint16_t priority, weight;
        // Seven bytes are three 16-bit fields plus the shortest name, a lone root byte; this keeps
        // the fixed fields inside the record data.
        if (rdlength < 7 || !r.u16(priority) || !r.u16(weight) || !r.u16(rec.port)) {
          return std::nullopt;
        }
        if (!r.name(rec.target, end) || r.pos() != end) return std::nullopt;
        break;
      }
      case kTypeTxt: {
        // Strings of length-prefixed bytes that fill the data exactly.
        std::size_t at = start;
        while (at < end) at += 1 + packet[at];
        // A last string that overruns leaves `at` past `end`: 6 data bytes starting with length 6
        // stop at offset 7 and are refused. The strings are checked but not stored.
        if (at != end) return std::nullopt;
        break;
      }
      default:
        break;
    }
    // Address, TXT and unknown types leave the reader at the start of their data, so this step is
    // what carries it to the next record.
    r.seek(end);
    m.records.push_back(std::move(rec));
  }
  return m;
}

MessageWriter::MessageWriter(bool response, uint16_t id) {
  put16(out_, id);
  put16(out_, response ? 0x8400 : 0x0000);  // a response is authoritative
  // The four section counts start at zero and are raised in place by `bump`.
  for (int i = 0; i < 4; ++i) put16(out_, 0);
}

// The counts follow the id and flags, two bytes each: index 0, questions, is at byte 4; 1,
// answers, at 6; 3, additional records, at 10.
void MessageWriter::bump(std::size_t index) {
  std::size_t at = 4 + index * 2;
  uint16_t v = static_cast<uint16_t>(out_[at] << 8 | out_[at + 1]);
  ++v;
  out_[at] = static_cast<uint8_t>(v >> 8);
  out_[at + 1] = static_cast<uint8_t>(v);
}

void MessageWriter::append_name(std::vector<uint8_t>& out, const Name& name) {
  for (const auto& label : name.labels) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

void MessageWriter::question(const Name& name, uint16_t type, bool unicast_response) {
  append_name(out_, name);
  put16(out_, type);
  // The top bit of a question's class asks for a unicast reply; in `record` the same bit means
  // cache flush.
  put16(out_, static_cast<uint16_t>(kClassIn | (unicast_response ? 0x8000 : 0)));
  bump(0);
}

void MessageWriter::record(const Name& name, uint16_t type, uint32_t ttl,
                           const std::vector<uint8_t>& rdata, bool cache_flush) {
  append_name(out_, name);
  put16(out_, type);
  put16(out_, static_cast<uint16_t>(kClassIn | (cache_flush ? 0x8000 : 0)));
  put16(out_, static_cast<uint16_t>(ttl >> 16));
  put16(out_, static_cast<uint16_t>(ttl));
  put16(out_, static_cast<uint16_t>(rdata.size()));
  out_.insert(out_.end(), rdata.begin(), rdata.end());
  // Answers precede additional records on the wire, so no answer may be added once `additional_`
  // is set.
  bump(additional_ ? 3 : 1);
}

std::vector<uint8_t> MessageWriter::ptr_data(const Name& target) {
  std::vector<uint8_t> out;
  append_name(out, target);
  return out;
}

std::vector<uint8_t> MessageWriter::srv_data(uint16_t port, const Name& host) {
  std::vector<uint8_t> out;
  put16(out, 0);  // priority
  put16(out, 0);  // weight
  put16(out, port);
  append_name(out, host);
  return out;
}

std::vector<uint8_t> MessageWriter::txt_data(const std::vector<std::string>& entries) {
  std::vector<uint8_t> out;
  for (const auto& e : entries) {
    out.push_back(static_cast<uint8_t>(e.size()));
    out.insert(out.end(), e.begin(), e.end());
  }
  // TXT data holds at least one string, so an empty list becomes a single zero-length one.
  if (out.empty()) out.push_back(0);
  return out;
}

std::vector<uint8_t> MessageWriter::bytes() const { return out_; }

}  // namespace velquin::server_discovery
