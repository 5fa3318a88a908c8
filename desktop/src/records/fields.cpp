// The one record walker, over the two sources, and the one record writer.
#include "desktop/src/records/fields.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "desktop/src/records/sources.hpp"

namespace velquin::records {

namespace detail {

// to_chars gives the shortest digits that read back as the same double, which fit easily in 40
// characters. So 3.0 comes out as "3" and gets ".0" added, while 1e+30, inf and nan each contain
// one of the searched characters and stay as they are.
std::string float_text(double d) {
  std::array<char, 40> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string s(buf.data(), ec == std::errc() ? end : buf.data());
  // A whole number still reads as a floating-point one.
  if (s.find_first_of(".einf") == std::string::npos) s += ".0";
  return s;
}

// The shape says which member holds the number: n.u for kUint, n.i otherwise.
std::string integer_text(const Number& n) {
  return n.shape == Shape::kUint ? std::to_string(n.u) : std::to_string(n.i);
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  write_json_string(s, out);
  return out;
}

std::string describe_number(const Number& n) {
  if (n.shape == Shape::kFloat) return "floating point `" + float_text(n.d) + "`";
  return "integer `" + integer_text(n) + "`";
}

}  // namespace detail

namespace {

using base::Status;
using detail::integer_text;
using detail::Number;
using detail::Shape;
using detail::TextSource;
using detail::ValueSource;

// Gives the words that follow "expected" in the error messages. Bytes and lists share one wording
// because both are JSON arrays.
std::string_view expected_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::kText:
      return "a string";
    case FieldKind::kBool:
      return "a boolean";
    case FieldKind::kI32:
      return "i32";
    case FieldKind::kI64:
      return "i64";
    case FieldKind::kU8:
      return "u8";
    case FieldKind::kU16:
      return "u16";
    case FieldKind::kU64:
      return "u64";
    case FieldKind::kBytes:
    case FieldKind::kList:
      return "a sequence";
    case FieldKind::kJson:
      return "any value";
  }
  return "";
}

// Whether an integer fits the field's width.
bool fits(FieldKind kind, const Number& n) {
  // An unsigned number can't lie below lo, which is zero or negative in every call. A signed one
  // is compared with hi only when it isn't negative: cast to unsigned, -5 would become a huge
  // number and be refused even for i32.
  auto in = [&](int64_t lo, uint64_t hi) {
    if (n.shape == Shape::kUint) return n.u <= hi;
    return n.i >= lo && (n.i < 0 || static_cast<uint64_t>(n.i) <= hi);
  };
  switch (kind) {
    case FieldKind::kI32:
      return in(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    case FieldKind::kI64:
      return in(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    case FieldKind::kU8:
      return in(0, std::numeric_limits<uint8_t>::max());
    case FieldKind::kU16:
      return in(0, std::numeric_limits<uint16_t>::max());
    case FieldKind::kU64:
      return in(0, std::numeric_limits<uint64_t>::max());
    // Kinds that aren't integers fit nothing.
    default:
      return false;
  }
}

// Narrows without checking, so the number must already be within the field's width; read_integer
// makes sure of that with fits. The member behind m must have exactly the type that kind stands
// for.
void store_integer(FieldKind kind, const Number& n, void* m) {
  const int64_t s = n.shape == Shape::kUint ? static_cast<int64_t>(n.u) : n.i;
  switch (kind) {
    case FieldKind::kI32:
      *static_cast<int32_t*>(m) = static_cast<int32_t>(s);
      break;
    case FieldKind::kI64:
      *static_cast<int64_t*>(m) = s;
      break;
    case FieldKind::kU8:
      *static_cast<uint8_t*>(m) = static_cast<uint8_t>(s);
      break;
    case FieldKind::kU16:
      *static_cast<uint16_t*>(m) = static_cast<uint16_t>(s);
      break;
    case FieldKind::kU64:
      *static_cast<uint64_t*>(m) = n.shape == Shape::kUint ? n.u : static_cast<uint64_t>(n.i);
      break;
    default:
      break;
  }
}

// The member's storage, made present when the field is optional.
template <class T>
T& present(const FieldSpec& f, void* m) {
  // The emplace happens before the value is read, so an optional field whose read then fails is
  // left holding a fresh value, not none. T must match the field's kind, since the cast can't be
  // checked.
  if (f.optional) return static_cast<std::optional<T>*>(m)->emplace();
  return *static_cast<T*>(m);
}

// Call it only for optional fields: each case casts to std::optional of the member type, which
// would be wrong for a plain member.
void set_none(const FieldSpec& f, void* m) {
  switch (f.kind) {
    case FieldKind::kText:
      static_cast<std::optional<std::string>*>(m)->reset();
      break;
    case FieldKind::kBool:
      static_cast<std::optional<bool>*>(m)->reset();
      break;
    case FieldKind::kI32:
      static_cast<std::optional<int32_t>*>(m)->reset();
      break;
    case FieldKind::kI64:
      static_cast<std::optional<int64_t>*>(m)->reset();
      break;
    case FieldKind::kU8:
      static_cast<std::optional<uint8_t>*>(m)->reset();
      break;
    case FieldKind::kU16:
      static_cast<std::optional<uint16_t>*>(m)->reset();
      break;
    case FieldKind::kU64:
      static_cast<std::optional<uint64_t>*>(m)->reset();
      break;
    case FieldKind::kBytes:
      static_cast<std::optional<std::vector<uint8_t>>*>(m)->reset();
      break;
    case FieldKind::kJson:
      static_cast<std::optional<Json>*>(m)->reset();
      break;
    case FieldKind::kList:
      break;  // lists are never optional
  }
}

// An absent key or a missing element takes the field's declared default.
void set_default(const FieldSpec& f, void* record) {
  void* m = f.at(record);
  // Optional comes first, so such a field becomes none even if a text, integer or boolean default
  // was declared for it.
  if (f.optional) {
    set_none(f, m);
    return;
  }
  switch (f.kind) {
    case FieldKind::kText:
      static_cast<std::string*>(m)->assign(f.default_text);
      break;
    case FieldKind::kBool:
      *static_cast<bool*>(m) = f.default_bool;
      break;
    case FieldKind::kI32:
    case FieldKind::kI64:
    case FieldKind::kU8:
    case FieldKind::kU16:
    case FieldKind::kU64: {
      // The default skips fits, so the one declared must suit the field's width. It is put in n.i,
      // which store_integer reads only while the shape isn't kUint; a fresh Number has to start
      // out that way.
      Number n;
      n.i = f.default_int;
      store_integer(f.kind, n, m);
      break;
    }
    case FieldKind::kBytes:
      static_cast<std::vector<uint8_t>*>(m)->clear();
      break;
    case FieldKind::kJson:
      *static_cast<Json*>(m) = nullptr;
      break;
    // A list is left untouched, unlike bytes, which are cleared; it ends up empty because the
    // typed readers start from a new record.
    case FieldKind::kList:
      break;
  }
}

// Keys match byte for byte, so case matters. The index returned is also the field's bit position
// in read_object, and -1 means the table has no such key.
int find_field(const RecordSpec& spec, std::string_view key) {
  const auto& fs = spec.fields;
  for (size_t i = 0; i < fs.size(); ++i) {
    if (fs[i].key.size() == key.size() &&
        std::memcmp(fs[i].key.data(), key.data(), key.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// ---- the walker ------------------------------------------------------------

template <class Src>
Status invalid_type(Src& src, std::string_view expected) {
  // Describing the value found can fail too, and then that error is returned instead of the type
  // message.
  auto found = src.describe();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(src.fail(fmt::format("invalid type: {}, expected {}", *found, expected)));
}

// Declared ahead because read_field and read_record call each other for lists of records.
template <class Src>
Status read_record(const RecordSpec& spec, void* record, Src& src);

// A wrong shape is a type error, while an integer too wide for the field is a value error: 300 for
// a u8 gives "invalid value: integer `300`, expected u8". The member is written only after both
// checks pass.
template <class Src>
Status read_integer(FieldKind kind, void* m, Src& src, Shape shape) {
  if (shape != Shape::kInt && shape != Shape::kUint) return invalid_type(src, expected_of(kind));
  auto n = src.take_number();
  if (!n) return std::unexpected(n.error());
  if (!fits(kind, *n)) {
    return std::unexpected(src.fail(fmt::format("invalid value: integer `{}`, expected {}",
                                                integer_text(*n), expected_of(kind))));
  }
  store_integer(kind, *n, m);
  return {};
}

template <class Src>
Status read_field(const FieldSpec& f, void* record, Src& src) {
  void* m = f.at(record);
  auto shape = src.peek();
  if (!shape) return std::unexpected(shape.error());
  // Tested before the kinds, so null in an optional JSON field means none, while a required JSON
  // field keeps it as a JSON null. For the other required kinds null ends in a type error.
  if (f.optional && *shape == Shape::kNull) {
    src.take_null();
    set_none(f, m);
    return {};
  }
  switch (f.kind) {
    case FieldKind::kText:
      if (*shape != Shape::kString) return invalid_type(src, expected_of(f.kind));
      return src.take_string(present<std::string>(f, m));
    case FieldKind::kBool:
      if (*shape != Shape::kBool) return invalid_type(src, expected_of(f.kind));
      present<bool>(f, m) = src.take_bool();
      return {};
    case FieldKind::kI32:
      return read_integer(f.kind, &present<int32_t>(f, m), src, *shape);
    case FieldKind::kI64:
      return read_integer(f.kind, &present<int64_t>(f, m), src, *shape);
    case FieldKind::kU8:
      return read_integer(f.kind, &present<uint8_t>(f, m), src, *shape);
    case FieldKind::kU16:
      return read_integer(f.kind, &present<uint16_t>(f, m), src, *shape);
    case FieldKind::kU64:
      return read_integer(f.kind, &present<uint64_t>(f, m), src, *shape);
    case FieldKind::kBytes: {
      if (*shape != Shape::kArray) return invalid_type(src, expected_of(f.kind));
      // Elements are appended to what is there: an optional member was just emplaced empty, and a
      // required one relies on the record being new.
      auto& bytes = present<std::vector<uint8_t>>(f, m);
      if (auto st = src.begin_array(); !st) return st;
      for (;;) {
        auto more = src.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        auto el = src.peek();
        if (!el) return std::unexpected(el.error());
        uint8_t byte = 0;
        // Each element passes the same checks as a u8 field, so 256 or -1 stops the read with an
        // error.
        if (auto st = read_integer(FieldKind::kU8, &byte, src, *el); !st) return st;
        bytes.push_back(byte);
      }
    }
    case FieldKind::kJson:
      return src.take_json(present<Json>(f, m));
    case FieldKind::kList: {
      if (*shape != Shape::kArray) return invalid_type(src, expected_of(f.kind));
      const RecordSpec& element = *f.element();
      if (auto st = src.begin_array(); !st) return st;
      for (;;) {
        auto more = src.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        // The element is built in place at the end of the vector. Its address holds only until the
        // next append, which may move the storage, so it is filled completely first.
        if (auto st = read_record(element, f.append(m), src); !st) return st;
      }
    }
  }
  return {};
}

template <class Src>
Status read_object(const RecordSpec& spec, void* record, Src& src) {
  if (auto st = src.begin_object(); !st) return st;
  // One bit for each field, by its index in the table: the third field sets the value 4. A table
  // read this way can therefore have at most 64 fields.
  uint64_t seen = 0;
  for (;;) {
    std::string_view key;
    auto more = src.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const int i = find_field(spec, key);
    if (i < 0) {
      // The value of an unknown key still has to be consumed, or the next next_key call would not
      // stand at a key.
      if (auto st = src.skip(); !st) return st;
      continue;
    }
    const uint64_t bit = uint64_t{1} << i;
    // Only text can repeat a key, as a parsed object holds each one once. Unknown keys were
    // skipped above, so repeating those is no error.
    if (Src::kFromText && (seen & bit)) {
      return std::unexpected(src.fail(fmt::format("duplicate field `{}`", spec.fields[i].key)));
    }
    seen |= bit;
    if (auto st = read_field(spec.fields[i], record, src); !st) return st;
  }
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (seen & (uint64_t{1} << i)) continue;
    const FieldSpec& f = spec.fields[i];
    // Here being optional is enough for a field to be left out, even without a declared default.
    // The first missing field in table order is the one reported.
    if (f.has_default || f.optional) {
      set_default(f, record);
    } else {
      return std::unexpected(src.fail(fmt::format("missing field `{}`", f.key)));
    }
  }
  return {};
}

template <class Src>
Status read_array(const RecordSpec& spec, void* record, Src& src) {
  if (auto st = src.begin_array(); !st) return st;
  const size_t n = spec.fields.size();
  for (size_t i = 0; i < n; ++i) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) {
      if (auto st = read_field(spec.fields[i], record, src); !st) return st;
      continue;
    }
    // The array ended: the defaults fill in up to the first field without one.
    for (size_t j = i; j < n; ++j) {
      // Stricter than read_object: an optional field without a declared default can't be cut off
      // the end. The length reported is j, not the number of elements read: with one element
      // given, the second field defaulted and the third not, the message says 2.
      if (!spec.fields[j].has_default) {
        return std::unexpected(src.fail(fmt::format(
            "invalid length {}, expected struct {} with {} elements", j, spec.name, n)));
      }
      set_default(spec.fields[j], record);
    }
    return {};
  }
  // Every field is filled, but the array must still be seen to end, both to step past its close
  // and to catch surplus elements.
  auto more = src.next_element();
  if (!more) return std::unexpected(more.error());
  if (!*more) return {};
  auto rest = src.count_rest();
  if (!rest) return std::unexpected(rest.error());
  // Adds up the n elements read, the one next_element just announced and the count of the rest: 3
  // fields and a rest of 1 give 5.
  return std::unexpected(
      src.fail(fmt::format("invalid length {}, expected fewer elements in array", n + 1 + *rest)));
}

// A record may come as an object, matched by key, or as an array, matched by position. List
// elements pass through here as well, so both forms work at every level.
template <class Src>
Status read_record(const RecordSpec& spec, void* record, Src& src) {
  auto shape = src.peek();
  if (!shape) return std::unexpected(shape.error());
  if (*shape == Shape::kObject) return read_object(spec, record, src);
  if (*shape == Shape::kArray) return read_array(spec, record, src);
  return invalid_type(src, fmt::format("struct {}", spec.name));
}

// ---- the writer ------------------------------------------------------------

template <class T>
const T* value_of(const FieldSpec& f, const void* m) {
  // Gives a pointer into the record, not a copy, or null when an optional field is none; the
  // writers turn that null into a JSON null.
  if (!f.optional) return static_cast<const T*>(m);
  const auto& o = *static_cast<const std::optional<T>*>(m);
  return o ? &*o : nullptr;
}

template <class T>
void write_integer(const FieldSpec& f, const void* m, std::string& out) {
  const T* v = value_of<T>(f, m);
  if (!v) {
    out += "null";
    return;
  }
  // The longest 64-bit integers take 20 characters, sign included, so the conversion can't run out
  // of room and ec needs no check. A uint8_t is written as a number too, not as a character.
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), *v);
  out.append(buf.data(), end);
}

void write_field(const FieldSpec& f, const void* m, std::string& out) {
  switch (f.kind) {
    case FieldKind::kText:
      if (const auto* s = value_of<std::string>(f, m)) {
        write_json_string(*s, out);
      } else {
        out += "null";
      }
      return;
    case FieldKind::kBool:
      if (const bool* b = value_of<bool>(f, m)) {
        out += *b ? "true" : "false";
      } else {
        out += "null";
      }
      return;
    case FieldKind::kI32:
      return write_integer<int32_t>(f, m, out);
    case FieldKind::kI64:
      return write_integer<int64_t>(f, m, out);
    case FieldKind::kU8:
      return write_integer<uint8_t>(f, m, out);
    case FieldKind::kU16:
      return write_integer<uint16_t>(f, m, out);
    case FieldKind::kU64:
      return write_integer<uint64_t>(f, m, out);
    case FieldKind::kBytes: {
      const auto* bytes = value_of<std::vector<uint8_t>>(f, m);
      if (!bytes) {
        out += "null";
        return;
      }
      out += '[';
      for (size_t i = 0; i < bytes->size(); ++i) {
        if (i > 0) out += ',';
        // to_string turns the byte into decimal digits; appending it directly would add a raw
        // character.
        out += std::to_string((*bytes)[i]);
      }
      out += ']';
      return;
    }
    case FieldKind::kJson:
      if (const Json* j = value_of<Json>(f, m)) {
        out += base::WritePlainJSON(*j);
      } else {
        out += "null";
      }
      return;
    case FieldKind::kList: {
      const RecordSpec& element = *f.element();
      const size_t n = f.size(m);
      out += '[';
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        // Goes back through the record writer, so nested lists are handled by recursion. An empty
        // list gives [].
        write_record_from(element, f.item(m, i), out);
      }
      out += ']';
      return;
    }
  }
}

// A lone free value is read as the one field of a holder.
struct FreeValue {
  Json value;
};
// Not optional, so a text of null is read as a JSON null. The key plays no part, because
// parse_json_text calls read_field directly.
const FieldSpec kFreeValue = field<&FreeValue::value>("value");

}  // namespace

// Needs no finish call, since nothing can follow a value that is already parsed.
base::Status read_value_into(const RecordSpec& spec, void* record, Json& value) {
  ValueSource src(value);
  return read_record(spec, record, src);
}

// After a failure the record keeps whatever was read before the fault; the typed read_text drops
// it and returns only the error.
base::Status read_text_into(const RecordSpec& spec, void* record, std::string_view text,
                            TextPlace place) {
  TextSource src(text, place);
  if (auto st = read_record(spec, record, src); !st) return st;
  // read_record stops at the end of the record, so what follows it is judged only here.
  return src.finish();
}

base::Result<size_t> read_text_prefix_into(const RecordSpec& spec, void* record,
                                           std::string_view text, TextPlace place) {
  TextSource src(text, place);
  if (auto st = read_record(spec, record, src); !st) return std::unexpected(st.error());
  // Finish is left out on purpose, because further text is allowed after the record.
  return src.consumed();
}

base::Result<Json> parse_json_text(std::string_view text, TextPlace place) {
  TextSource src(text, place);
  FreeValue holder;
  if (auto st = read_field(kFreeValue, &holder, src); !st) return std::unexpected(st.error());
  if (auto st = src.finish(); !st) return std::unexpected(st.error());
  // The explicit move is needed because a member of a local object, unlike the local itself, would
  // be copied on return.
  return std::move(holder.value);
}

// Writes every field of the table in its order, with null for none, so the set of keys doesn't
// depend on the values. The const_cast is there only because the accessor takes a plain pointer;
// write_field gets it back as const.
void write_record_from(const RecordSpec& spec, const void* record, std::string& out) {
  out += '{';
  bool first = true;
  for (const FieldSpec& f : spec.fields) {
    if (!first) out += ',';
    first = false;
    write_json_string(f.key, out);
    out += ':';
    write_field(f, f.at(const_cast<void*>(record)), out);
  }
  out += '}';
}

// The quotes are added here as well, so callers append only the separators around the string.
void write_json_string(std::string_view text, std::string& out) {
  base::AppendPlainJSONTextLossy(out, text);
}

}  // namespace velquin::records
