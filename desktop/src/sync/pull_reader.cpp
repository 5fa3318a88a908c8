/*
 * Reads a pull answer as a state machine over a 64 KiB buffer, so only one item at a time is held
 * as a value. Each call of `next` runs until it has one item, the end or an error: `mode_` says
 * which level of the answer it stands in, and `outer_` where to return when the item list closes.
 * The bytes of a value are first cut out by `capture`, which finds where the value ends, and then
 * parsed from `value_`; an item that lies whole in the buffer skips that copy. `line_` and
 * `column_` move with every byte consumed, because the error messages are built from them.
 */
#include "desktop/src/sync/pull_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace velquin::sync {

namespace {
constexpr size_t kBufferBytes = size_t{64} << 10;
constexpr std::string_view kAnswerName = "SyncPullResponse";

bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool starts_scalar(int c) {
  return c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}
}  // namespace

PullReader::PullReader(Source source, bool parse_items)
    : source_(std::move(source)), buffer_(kBufferBytes, '\0'), parse_items_(parse_items) {}

// The source keeps a view, not a copy, so the text must outlive the reader. Each call hands out
// the front of the view and drops it; once the view is empty the call gives 0, which `peek` takes
// as the end.
PullReader::PullReader(std::string_view text, bool parse_items)
    : PullReader(
          [text](char* out, size_t size) mutable {
            const size_t n = std::min(size, text.size());
            std::memcpy(out, text.data(), n);
            text.remove_prefix(n);
            return n;
          },
          parse_items) {}

// Refills only when every buffered byte is consumed, so pointers into the buffer hold until then.
// `eof_` makes the end stick: the source is not called again after it gave 0. The byte goes
// through unsigned char so that 0xFF comes back as 255 and is not taken for the -1 of the end.
int PullReader::peek() {
  if (pos_ == end_) {
    if (eof_) return -1;
    end_ = source_(buffer_.data(), buffer_.size());
    pos_ = 0;
    if (end_ == 0) {
      eof_ = true;
      return -1;
    }
  }
  return static_cast<unsigned char>(buffer_[pos_]);
}

// Needs a byte at `pos_`, so a `peek` that did not give -1 must come first. Columns count bytes,
// not characters, and stand at 0 before the first byte of a line; after a byte is consumed,
// `column_` is that byte's place counted from 1.
void PullReader::advance() {
  if (buffer_[pos_] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  ++pos_;
}

void PullReader::skip_ws() {
  while (is_ws(peek())) advance();
}

base::Error PullReader::fail(std::string_view message) const {
  return fail_at(std::string(message), line_, column_);
}

base::Error PullReader::fail_at(std::string message, size_t line, size_t column) const {
  return base::Error(fmt::format("{} at line {} column {}", message, line, column));
}

records::TextPlace PullReader::place(int depth) const { return {line_, column_, depth}; }

// The count goes up even without a sink, so the size limit holds for items that are only counted.
void PullReader::take() {
  if (sink_ != nullptr) sink_->push_back(buffer_[pos_]);
  advance();
  big_ = ++captured_ > kMaxPullValueBytes;
}

template <class Keep>
void PullReader::take_run(Keep keep) {
  while (!big_ && peek() != -1) {
    const char* from = buffer_.data() + pos_;
    const char* to = buffer_.data() + end_;
    const char* q = from;
    while (q < to && keep(static_cast<unsigned char>(*q))) ++q;
    // `big_` is false here, so `captured_` is at most the limit and the subtraction leaves at
    // least 1. The run may go one byte past the limit, which is what sets `big_`.
    const size_t n = std::min(static_cast<size_t>(q - from), kMaxPullValueBytes + 1 - captured_);
    if (n == 0) return;
    if (sink_ != nullptr) sink_->append(from, n);
    pos_ += n;
    column_ += n;  // a run never holds a line feed
    captured_ += n;
    big_ = captured_ > kMaxPullValueBytes;
    // Bytes left in the buffer mean that `keep` refused one or the limit was passed. With none
    // left the run may go on in the next piece, so the loop refills.
    if (pos_ < end_) return;
  }
}

// The bytes that end a run inside a string, and outside one within an
// object or array: everything else is passed over a run at a time.
namespace {
constexpr std::array<bool, 256> stops(std::string_view set) {
  std::array<bool, 256> t{};
  for (char c : set) t[static_cast<unsigned char>(c)] = true;
  return t;
}
// The line feed ends no string and no container, yet it is in both sets: a run only adds its
// length to `column_`, so a line feed has to be met on its own for `line_` to move.
constexpr auto kStringStops = stops("\"\\\n");
constexpr auto kContainerStops = stops("\"{[}]\n");
}  // namespace

// Takes an object or array whole, a run of plain bytes at a time, into the
// capture's copy when it keeps one.
void PullReader::take_container() {
  size_t depth = 0;
  // These live outside the refill loop because a string or an escape may straddle two pieces: a
  // backslash as the last byte of one still covers the first byte of the next.
  bool in_string = false, escaped = false;
  while (!big_ && peek() != -1) {
    const char* p = buffer_.data() + pos_;
    const char* to = buffer_.data() + end_;
    // At most the bytes that keep the value within its limit, and one more.
    const size_t room = kMaxPullValueBytes + 1 - captured_;
    if (static_cast<size_t>(to - p) > room) to = p + room;
    const char* q = p;
    bool closed = false;
    while (q < to) {
      const bool literal = escaped;  // the byte after a backslash in a string
      escaped = false;
      // An escaped byte skips the search for a stop and is consumed as it is, so the quote in `\"`
      // does not close the string.
      if (!literal) {
        const auto& stop = in_string ? kStringStops : kContainerStops;
        const char* run = q;
        while (q < to && !stop[static_cast<unsigned char>(*q)]) ++q;
        column_ += static_cast<size_t>(q - run);  // a run holds no line feed
        if (q == to) break;
      }
      const char c = *q++;
      if (c == '\n') {
        ++line_;
        column_ = 0;
      } else {
        ++column_;
      }
      if (literal) continue;
      if (in_string) {
        if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        closed = true;
        break;
      }
    }
    const size_t n = static_cast<size_t>(q - p);
    if (sink_ != nullptr) sink_->append(p, n);
    pos_ += n;
    captured_ += n;
    big_ = captured_ > kMaxPullValueBytes;
    if (closed) return;
  }
}

// An item that lies whole in the buffer is read where it stands, with no
// copy; one that runs past the buffer's end, or that the reader refuses, is
// left for the capture, which then reads it (and words its fault) as before.
bool PullReader::read_in_place(SyncItem& item, records::TextPlace at) {
  const std::string_view rest(buffer_.data() + pos_, end_ - pos_);
  SyncItem read;
  // Reads into a local, and moves the position only on success, so after a failure the capture
  // starts again from the item's first byte with `item` untouched. The size limit needs no check
  // here, since the buffer is far smaller than it.
  auto used = records::read_text_prefix_into(records::record_spec<SyncItem>(), &read, rest, at);
  if (!used) return false;
  const std::string_view taken = rest.substr(0, *used);
  if (const size_t nl = taken.rfind('\n'); nl != std::string_view::npos) {
    line_ += static_cast<size_t>(std::count(taken.begin(), taken.end(), '\n'));
    // The column is the number of bytes after the last line feed: 10 bytes taken with that line
    // feed at index 6 leave column 3.
    column_ = taken.size() - nl - 1;
  } else {
    column_ += taken.size();
  }
  pos_ += taken.size();
  item = std::move(read);
  return true;
}

// The caller skips white space first, as a space here is refused as no value. An input already at
// its end and a byte that starts no value fail here too; a value cut short by the end is passed on
// as it is, for the parser to refuse. `sink_` still points at `out` afterwards, but only `capture`
// runs the functions that use it, and it sets it anew each time.
base::Status PullReader::capture(std::string* out) {
  if (out != nullptr) out->clear();
  sink_ = out;
  captured_ = 0;
  big_ = false;
  // The next byte, when there is one and the value is not too large yet.
  auto more = [&] { return !big_ && peek() != -1; };
  auto done = [&]() -> base::Status {
    // A value of exactly kMaxPullValueBytes passes; one byte more is refused, without reading the
    // rest of it.
    if (big_) {
      return std::unexpected(fail(fmt::format("value larger than {} bytes", kMaxPullValueBytes)));
    }
    return {};
  };
  // The rest of a string whose opening quote was taken; it ends with its
  // closing quote or the input.
  auto string_rest = [&] {
    for (;;) {
      take_run([](unsigned char c) { return !kStringStops[c]; });
      if (!more()) return;
      const int c = peek();
      take();
      if (c == '"') return;
      // Takes the byte after a backslash unseen, so an escaped quote does not end the string and
      // an escaped backslash does not escape what follows.
      if (c == '\\' && more()) take();
    }
  };
  const int first = peek();
  if (first == -1) return std::unexpected(fail("EOF while parsing a value"));
  if (first == '"') {
    take();
    string_rest();
    return done();
  }
  if (first == '{' || first == '[') {
    take_container();
    return done();
  }
  if (!starts_scalar(first)) {
    advance();
    return std::unexpected(fail("expected value"));
  }
  // A scalar is taken as far as the text reader reads it, and where that
  // reader stops at a wrong byte, that byte too: the parse of `out` then
  // gives its message at its place.
  if (first == 't' || first == 'f' || first == 'n') {
    const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    // Stops after the first byte that differs: `trux` is taken whole and its parse fails at the
    // `x`, while `true,` leaves the comma for the caller.
    for (char want : word) {
      if (!more()) break;
      const int c = peek();
      take();
      if (c != want) break;
    }
    return done();
  }
  auto digit = [&] { return more() && peek() >= '0' && peek() <= '9'; };
  // Takes the byte that ends a number wrongly, when there is one.
  auto wrong = [&] {
    if (more()) take();
    return done();
  };
  if (peek() == '-') take();
  if (more() && peek() == '0') {
    take();
    // A leading zero stands alone: `01` is taken with its `1`, so that the parse refuses it there,
    // while `0.5` and `0,` go on as usual.
    if (digit()) return wrong();
  } else if (digit()) {
    while (digit()) take();
  } else {
    return wrong();
  }
  if (more() && peek() == '.') {
    take();
    if (!digit()) return wrong();
    while (digit()) take();
  }
  if (more() && (peek() == 'e' || peek() == 'E')) {
    take();
    if (more() && (peek() == '+' || peek() == '-')) take();
    if (!digit()) return wrong();
    while (digit()) take();
  }
  return done();
}

// Loops because many steps, such as a key or the list's opening bracket, yield no item; they
// change the state and go round again. No mode records an error, so a caller stops at the first
// one.
base::Result<bool> PullReader::next(SyncItem& item) {
  for (;;) {
    switch (mode_) {
      case Mode::kStart: {
        skip_ws();
        const int c = peek();
        if (c == '{' || c == '[') {
          advance();
          // `outer_` keeps the form of the answer, since `mode_` turns to kItems while the list is
          // read.
          mode_ = outer_ = c == '{' ? Mode::kObject : Mode::kArray;
          first_ = true;
          continue;
        }
        // Saved before the capture moves them: the parse of the copy counts its places from where
        // the value began.
        const size_t line = line_, column = column_;
        if (auto st = capture(&value_); !st) return std::unexpected(st.error());
        auto value = records::parse_json_text(value_, {line, column, 0});
        if (!value) return std::unexpected(value.error());
        auto read = records::read_value<SyncPullResponse>(std::move(*value));
        // Only an object or an array can be the answer, and both were taken above.
        return std::unexpected(fail(read ? std::string("invalid answer") : read.error().text()));
      }
      case Mode::kObject: {
        std::string key;
        auto more = next_key(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) {
          // Missing fields are looked for before trailing text, so `{} x` reports the missing
          // `items`.
          if (auto st = finish_object(); !st) return std::unexpected(st.error());
          if (auto st = finish(); !st) return std::unexpected(st.error());
          continue;
        }
        if (key == "items") {
          if (seen_items_) return std::unexpected(fail("duplicate field `items`"));
          seen_items_ = true;
          // For a list this only enters kItems; the items come from later rounds of the loop.
          // `last_sync_timestamp` may come before or after them, so the cursor is not settled
          // until the answer ends.
          if (auto st = read_items_value(); !st) return std::unexpected(st.error());
        } else if (key == "last_sync_timestamp") {
          if (seen_stamp_) return std::unexpected(fail("duplicate field `last_sync_timestamp`"));
          seen_stamp_ = true;
          if (auto st = read_stamp_value(); !st) return std::unexpected(st.error());
        } else if (auto st = pass_value(1); !st) {
          return std::unexpected(st.error());
        }
        continue;
      }
      case Mode::kArray: {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (array_fields_ < 2) {
          if (!*more) {
            return std::unexpected(
                fail(fmt::format("invalid length {}, expected struct {} with 2 elements",
                                 array_fields_, kAnswerName)));
          }
          // Position decides the field: the first element is the items, the second the timestamp.
          const bool items = array_fields_++ == 0;
          if (auto st = items ? read_items_value() : read_stamp_value(); !st) {
            return std::unexpected(st.error());
          }
          continue;
        }
        if (!*more) {
          if (auto st = finish(); !st) return std::unexpected(st.error());
          continue;
        }
        // The surplus elements are read to the end so that the message can give the true length:
        // `[[],5,7,8]` has two of them and reports length 4. A fault inside one of them is
        // reported instead.
        size_t extra = 1;
        for (;;) {
          if (auto st = pass_value(1); !st) return std::unexpected(st.error());
          auto again = next_element();
          if (!again) return std::unexpected(again.error());
          if (!*again) break;
          ++extra;
        }
        return std::unexpected(fail(
            fmt::format("invalid length {}, expected fewer elements in array", 2 + extra)));
      }
      case Mode::kItems: {
        skip_ws();
        const int c = peek();
        if (c == -1) return std::unexpected(fail("EOF while parsing a list"));
        // The list has its own first flag. `first_` was cleared on the way in, so after the `]`
        // the outer level rightly expects a comma or its end.
        if (items_first_) {
          items_first_ = false;
          if (c == ']') {
            advance();
            mode_ = outer_;
            continue;
          }
        } else if (c == ',') {
          advance();
          skip_ws();
          if (peek() == ']') {
            advance();
            return std::unexpected(fail("trailing comma"));
          }
        } else if (c == ']') {
          advance();
          mode_ = outer_;
          continue;
        } else {
          advance();
          return std::unexpected(fail("expected `,` or `]`"));
        }
        // Depth 2 counts the answer and the item list, both open around the item, towards the
        // nesting limit.
        const records::TextPlace at = place(2);
        // This `peek` also refills an empty buffer, so `read_in_place` has bytes to look at.
        if (parse_items_ && peek() == '{' && read_in_place(item, at)) return true;
        if (auto st = capture(parse_items_ ? &value_ : nullptr); !st) {
          return std::unexpected(st.error());
        }
        if (parse_items_) {
          auto read = records::read_text<SyncItem>(value_, at);
          if (!read) return std::unexpected(read.error());
          item = std::move(*read);
        }
        return true;
      }
      case Mode::kDone:
        return false;
    }
  }
}

// Consumes everything up to and including the colon, leaving the position at the value; false
// means the closing brace was taken. A wrong byte is consumed before the failure so that the
// column names it: `{,` gives "key must be a string" at column 2.
base::Result<bool> PullReader::next_key(std::string& key) {
  skip_ws();
  int c = peek();
  if (c == -1) return std::unexpected(fail("EOF while parsing an object"));
  if (first_) {
    first_ = false;
    if (c == '}') {
      advance();
      return false;
    }
  } else if (c == ',') {
    advance();
    skip_ws();
    c = peek();
    if (c == -1) return std::unexpected(fail("EOF while parsing a value"));
    if (c == '}') {
      advance();
      return std::unexpected(fail("trailing comma"));
    }
  } else if (c == '}') {
    advance();
    return false;
  } else {
    advance();
    return std::unexpected(fail("expected `,` or `}`"));
  }
  if (c != '"') {
    advance();
    return std::unexpected(fail("key must be a string"));
  }
  const records::TextPlace at = place(1);
  if (auto st = capture(&value_); !st) return std::unexpected(st.error());
  auto text = records::parse_json_text(value_, at);
  if (!text) return std::unexpected(text.error());
  // The captured text began with a quote, so a successful parse can only be a string.
  key = std::move(text->get_ref<std::string&>());
  skip_ws();
  c = peek();
  if (c == -1) return std::unexpected(fail("EOF while parsing an object"));
  if (c != ':') {
    advance();
    return std::unexpected(fail("expected `:`"));
  }
  advance();
  return true;
}

// Unlike `next_key` it stops in front of the element. An input that ends after a comma still gives
// true, and the read of the element then reports the end.
base::Result<bool> PullReader::next_element() {
  skip_ws();
  const int c = peek();
  if (c == -1) return std::unexpected(fail("EOF while parsing a list"));
  if (first_) {
    first_ = false;
    if (c == ']') {
      advance();
      return false;
    }
    return true;
  }
  if (c == ',') {
    advance();
    skip_ws();
    if (peek() == ']') {
      advance();
      return std::unexpected(fail("trailing comma"));
    }
    return true;
  }
  if (c == ']') {
    advance();
    return false;
  }
  advance();
  return std::unexpected(fail("expected `,` or `]`"));
}

base::Status PullReader::read_items_value() {
  skip_ws();
  if (peek() == '[') {
    advance();
    mode_ = Mode::kItems;
    items_first_ = true;
    return {};
  }
  // Anything but a list is captured and parsed first, so broken text gives its own fault before
  // the wrong kind does.
  const size_t line = line_, column = column_;
  if (auto st = capture(&value_); !st) return st;
  auto value = records::parse_json_text(value_, {line, column, 1});
  if (!value) return std::unexpected(value.error());
  return type_error(*value, false, line, column);
}

base::Status PullReader::read_stamp_value() {
  skip_ws();
  const size_t line = line_, column = column_;
  if (auto st = capture(&value_); !st) return st;
  auto value = records::parse_json_text(value_, {line, column, 1});
  if (!value) return std::unexpected(value.error());
  // Also the path of a good timestamp: `type_error` stores it and succeeds.
  return type_error(*value, true, line, column);
}

// A field's value read as the value reader reads it, with the position the
// text reader gives: after a scalar, or after the bracket that opens a list
// or an object of the wrong kind.
base::Status PullReader::type_error(const records::Json& value, bool stamp, size_t line,
                                    size_t column) {
  // The field goes into a whole answer whose other field is valid, so a failure can only come from
  // the value under test.
  records::Json probe = {{"items", stamp ? records::Json::array() : value},
                         {"last_sync_timestamp", stamp ? value : records::Json(0)}};
  auto read = records::read_value<SyncPullResponse>(std::move(probe));
  if (read) {
    last_sync_ = read->last_sync_timestamp;
    return {};
  }
  if (value.is_array() || value.is_object()) {
    // `column` is the count of bytes before the bracket, so one more is the place just after it:
    // in `{"last_sync_timestamp":[1]}` that is 24.
    return std::unexpected(fail_at(read.error().text(), line, column + 1));
  }
  return std::unexpected(fail(read.error().text()));
}

// The value is parsed only to be checked, then dropped; `depth` counts the levels open around it.
base::Status PullReader::pass_value(int depth) {
  skip_ws();
  const records::TextPlace at = place(depth);
  if (auto st = capture(&value_); !st) return st;
  auto value = records::parse_json_text(value_, at);
  if (!value) return std::unexpected(value.error());
  return {};
}

base::Status PullReader::finish_object() {
  if (!seen_items_) return std::unexpected(fail("missing field `items`"));
  if (!seen_stamp_) return std::unexpected(fail("missing field `last_sync_timestamp`"));
  return {};
}

base::Status PullReader::finish() {
  skip_ws();
  if (peek() != -1) {
    advance();
    return std::unexpected(fail("trailing characters"));
  }
  // Set only after the end of the input was seen, so `next` gives false, then and on later calls,
  // for a whole answer alone. The capture's copy, which may have grown to an item's size, is given
  // up here.
  mode_ = Mode::kDone;
  value_.clear();
  value_.shrink_to_fit();
  return {};
}

}  // namespace velquin::sync
