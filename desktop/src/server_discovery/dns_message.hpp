// DNS messages as multicast DNS carries them: a bounded reader for packets
// from the network and a small writer for the queries the browser sends (and
// the answers the tests' responder sends).
//
// Packets come from anyone on the link, so the reader trusts nothing: every
// read is checked against the packet's end, names are at most 255 bytes with
// labels of at most 63, compression pointers must point backwards (so a loop
// cannot form) and are followed at most kMaxPointerJumps times, and the
// record counts are only believed as far as the bytes go. Any fault rejects
// the whole packet.
//
// Thread safety: plain functions and values; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquin::server_discovery {

inline constexpr std::size_t kMaxNameBytes = 255;  // wire form, with the root byte
inline constexpr std::size_t kMaxLabelBytes = 63;
inline constexpr int kMaxPointerJumps = 32;
inline constexpr std::size_t kMaxPacketBytes = 9000;  // the mDNS limit on a message

enum RecordType : uint16_t {
  kTypeA = 1,
  kTypePtr = 12,
  kTypeTxt = 16,
  kTypeAaaa = 28,
  kTypeSrv = 33,
  kTypeAny = 255,
};
inline constexpr uint16_t kClassIn = 1;

// A domain name as its labels, without the root; labels may hold any bytes
// (instance labels often hold blanks, dots and UTF-8).
struct Name {
  std::vector<std::string> labels;

  // The labels joined with "." and a final "." ("Lab._velquin._tcp.local.").
  std::string text() const;
  // A key equal for names that DNS treats as equal (ASCII case folded).
  std::string key() const;
  // Parses "a.b.c." or "a.b.c" (no escapes: a test and a service-type aid).
  static Name parse(std::string_view dotted);
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = 0;  // without the cache-flush bit
  uint32_t ttl = 0;
  // Decoded data of the types the browser uses; empty for other types.
  Name target;                   // PTR: the instance; SRV: the host
  uint16_t port = 0;             // SRV
  std::vector<uint8_t> address;  // A: 4 bytes, AAAA: 16 bytes
};

struct Question {
  Name name;
  uint16_t type = 0;
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  uint8_t rcode = 0;
  std::vector<Question> questions;
  std::vector<Record> records;  // answers, authority and additional, in order
};

// Reads a whole packet; nullopt when any part of it is malformed.
std::optional<Message> parse_message(std::span<const uint8_t> packet);

// Writes messages without name compression.
class MessageWriter {
 public:
  explicit MessageWriter(bool response, uint16_t id = 0);
  void question(const Name& name, uint16_t type, bool unicast_response = false);
  void record(const Name& name, uint16_t type, uint32_t ttl, const std::vector<uint8_t>& rdata,
              bool cache_flush = false);
  // Record data of the usual types.
  static std::vector<uint8_t> ptr_data(const Name& target);
  static std::vector<uint8_t> srv_data(uint16_t port, const Name& host);
  static std::vector<uint8_t> txt_data(const std::vector<std::string>& entries);
  // Answers go to the answer section unless `additional` is asked for.
  void set_next_section_additional() { additional_ = true; }
  std::vector<uint8_t> bytes() const;

  static void append_name(std::vector<uint8_t>& out, const Name& name);

 private:
  void bump(std::size_t index);
  std::vector<uint8_t> out_;
  bool additional_ = false;
};

}  // namespace velquin::server_discovery
