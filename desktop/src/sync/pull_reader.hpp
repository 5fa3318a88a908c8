// A pull answer read one item at a time, so that holding it never takes more
// memory than its largest item: the text comes in pieces from a source (a
// spool file, or text already in memory) and only one item at a time is
// parsed into a value.
//
// The answer reads as the record reader reads `SyncPullResponse` from text:
// an object (keys in text order, a repeated key refused, other keys passed
// over once checked) or an array of the two fields by position, each item
// read by the `SyncItem` reader, nothing but white space after it, at most
// 128 levels of nesting, and every message ending with the line and column
// of the fault. What the whole-text reader would accept this reader accepts,
// with the same items, but for one limit: any single value (an item, a key, a
// value passed over) larger than kMaxPullValueBytes is refused.
//
// Owned by the sync client. One reader is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/src/records/fields.hpp"
#include "desktop/src/sync/client.hpp"

namespace velquin::sync {

inline constexpr size_t kMaxPullValueBytes = size_t{16} << 20;

class PullReader {
 public:
  // Fills the buffer with up to `size` bytes and gives how many; 0 at the end.
  using Source = std::function<size_t(char* buffer, size_t size)>;

  // `parse_items` false only counts the items (the rest of the answer is
  // still checked), for a first pass that learns how many there are.
  explicit PullReader(Source source, bool parse_items = true);
  explicit PullReader(std::string_view text, bool parse_items = true);

  // The next item: true with `item` filled (left alone when items are only
  // counted), or false once the whole answer has been read and found sound.
  base::Result<bool> next(SyncItem& item);

  // Once `next` gave false: the answer's cursor.
  int64_t last_sync_timestamp() const { return last_sync_; }

 private:
  enum class Mode { kStart, kObject, kArray, kItems, kDone };

  int peek();  // the next byte, or -1 at the end
  void advance();
  void skip_ws();
  base::Error fail(std::string_view message) const;
  base::Error fail_at(std::string message, size_t line, size_t column) const;

  // Copies one JSON value (or a key's string) from the input into `out`
  // (when given) without checking it, to where it ends; the reader that
  // parses `out` checks it. Fails only when it is too large.
  void take_container();
  bool read_in_place(SyncItem& item, records::TextPlace at);
  base::Status capture(std::string* out);
  void take();  // one byte of the captured value
  template <class Keep>
  void take_run(Keep keep);  // the bytes for which keep(byte) holds, none a line feed
  records::TextPlace place(int depth) const;

  base::Result<bool> next_key(std::string& key);
  base::Result<bool> next_element();  // in the array at the current level
  base::Status read_items_value();   // on the value of "items": its "["
  base::Status read_stamp_value();
  base::Status pass_value(int depth);
  base::Status finish_object();
  base::Status finish();
  base::Status type_error(const records::Json& value, bool stamp, size_t line, size_t column);

  Source source_;
  std::string buffer_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  size_t line_ = 1, column_ = 0;
  bool parse_items_;

  Mode mode_ = Mode::kStart;
  Mode outer_ = Mode::kStart;  // kObject or kArray once the answer opened
  bool first_ = true;          // the next element or key is the first of its level
  bool items_first_ = true;
  size_t array_fields_ = 0;    // fields read of the array form
  bool seen_items_ = false, seen_stamp_ = false;
  int64_t last_sync_ = 0;
  std::string value_;
  std::string* sink_ = nullptr;  // the capture's copy, if it keeps one
  size_t captured_ = 0;
  bool big_ = false;
};

}  // namespace velquin::sync
