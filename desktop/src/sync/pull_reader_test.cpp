// The streaming reader of pull answers reads as the whole-text record reader
// does: the same items, the same refusals with the same messages, whatever
// the pieces the text comes in.
#include "desktop/src/sync/pull_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "desktop/src/records/fields.hpp"

namespace velquin::sync {
namespace {

// The whole answer through the reader, the text handed over `piece` bytes at
// a time.
base::Result<SyncPullResponse> read_in_pieces(std::string_view text, size_t piece) {
  PullReader reader([&text, piece](char* out, size_t size) {
    const size_t n = std::min({size, piece, text.size()});
    std::memcpy(out, text.data(), n);
    text.remove_prefix(n);
    return n;
  });
  SyncPullResponse answer;
  for (;;) {
    SyncItem item;
    auto more = reader.next(item);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    answer.items.push_back(std::move(item));
  }
  answer.last_sync_timestamp = reader.last_sync_timestamp();
  return answer;
}

TEST(PullReader, ReadsAsTheWholeTextReader) {
  const std::string item = R"({"item_type":"collection","item_id":"c1","operation":"upsert",)"
                           R"("payload":{"name":"n","b":[1,{"c":"]}"}]}})";
  const std::string cases[] = {
      // Sound answers.
      R"({"items":[],"last_sync_timestamp":5})",
      "{\"items\":[" + item + "," + item + "],\"last_sync_timestamp\":7}",
      " \n{ \"last_sync_timestamp\" : -3 ,\n \"items\" : [ " + item + " ] } \n",
      "{\"x\":{\"items\":[1]},\"items\":[" + item + "],\"y\":[\"\\\"]\"],\"last_sync_timestamp\":1}",
      R"({"\u0069tems":[],"last_sync_timestamp":9223372036854775807})",
      "[[" + item + "],8]",
      // Refused: the answer's own shape.
      "",
      "   ",
      "5",
      "\"text\"",
      "null",
      "{",
      "{\"items\"",
      "{\"items\":",
      "{\"items\":[",
      "{\"items\":[" + item,
      "{\"items\":[" + item + ",",
      "{\"items\":[" + item + ",]",
      "{\"items\":[" + item + " " + item + "]}",
      R"({"items":[],})",
      R"({"items":[] "last_sync_timestamp":1})",
      R"({items:[]})",
      R"({"items" []})",
      R"({"items":[],"items":[],"last_sync_timestamp":1})",
      R"({"last_sync_timestamp":1,"last_sync_timestamp":2,"items":[]})",
      R"({"items":[]})",
      R"({"last_sync_timestamp":1})",
      R"({})",
      R"({"items":[],"last_sync_timestamp":1} x)",
      R"({"items":[],"last_sync_timestamp":1}})",
      R"({"items":5,"last_sync_timestamp":1})",
      R"({"items":{"a":1},"last_sync_timestamp":1})",
      R"({"items":"s","last_sync_timestamp":1})",
      R"({"items":null,"last_sync_timestamp":1})",
      R"({"items":[],"last_sync_timestamp":"1"})",
      R"({"items":[],"last_sync_timestamp":1.5})",
      R"({"items":[],"last_sync_timestamp":9223372036854775808})",
      R"({"items":[],"last_sync_timestamp":[1]})",
      R"({"items":[],"last_sync_timestamp":tru})",
      R"({"items":[],"last_sync_timestamp":01})",
      R"({"items":[],"last_sync_timestamp":,})",
      R"({"items":[],"x":"\q","last_sync_timestamp":1})",
      "{\"items\":[],\"x\":\"\x01\",\"last_sync_timestamp\":1}",
      "{\"items\":[],\"x\":\"\xFF\",\"last_sync_timestamp\":1}",
      "{\"\xC3\",\"items\":[]}",
      R"({"items":[],"x":[1,],"last_sync_timestamp":1})",
      "[]",
      "[[]]",
      "[[],1,2,3]",
      "[5,1]",
      "[[],\"1\"]",
      "[[],1,]",
      // Refused: an item.
      R"({"items":[5],"last_sync_timestamp":1})",
      R"({"items":[{}],"last_sync_timestamp":1})",
      R"({"items":[{"item_type":1}],"last_sync_timestamp":1})",
      "{\"items\":[{\"item_type\":\"a\",\"item_type\":\"b\"}],\"last_sync_timestamp\":1}",
      "{\"items\":[\n{\"item_type\":\"a\",\n\"item_id\":\"b\",\"operation\":\"c\"}],\"x\":1}",
      R"({"items":[{"item_type":"a","item_id":"b","operation":"c","payload":{"k":}}]})",
      R"({"items":[["a","b","c"]],"last_sync_timestamp":1})",
      R"({"items":[["a","b","c",{},5]],"last_sync_timestamp":1})",
      R"({"items":[x],"last_sync_timestamp":1})",
      R"({"items":[{"item_type":"a"])",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto whole = records::read_text<SyncPullResponse>(text);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 16}) {
      auto streamed = read_in_pieces(text, piece);
      ASSERT_EQ(streamed.has_value(), whole.has_value())
          << (streamed ? whole.error().text() : streamed.error().text());
      if (whole) {
        EXPECT_EQ(streamed->items, whole->items);
        EXPECT_EQ(streamed->last_sync_timestamp, whole->last_sync_timestamp);
      } else {
        EXPECT_EQ(streamed.error().text(), whole.error().text()) << "pieces of " << piece;
      }
    }
    // Counting alone finds every fault but an item's own.
    PullReader counting(text, false);
    base::Result<bool> more;
    size_t count = 0;
    for (SyncItem unused; (more = counting.next(unused)) && *more;) ++count;
    if (whole) {
      EXPECT_TRUE(more);
      EXPECT_EQ(count, whole->items.size());
    }
  }
}

// Nesting counts from the answer's top, as in the whole text.
TEST(PullReader, NestingLimitCountsTheAnswersLevels) {
  for (int depth : {125, 126, 127}) {
    const std::string payload = std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
    const std::string text = R"({"items":[{"item_type":"a","item_id":"b","operation":"c",)"
                             R"("payload":)" +
                             payload + "}],\"last_sync_timestamp\":1}";
    auto whole = records::read_text<SyncPullResponse>(text);
    auto streamed = deserialize_sync_pull_response(text);
    ASSERT_EQ(streamed.has_value(), whole.has_value()) << depth;
    if (!whole) {
      EXPECT_EQ(streamed.error().text(), whole.error().text());
    }
  }
}

// One value larger than the limit is refused, with where it stands.
TEST(PullReader, RefusesAValueLargerThanTheLimit) {
  const std::string text = "{\"items\":[{\"item_type\":\"" +
                           std::string(kMaxPullValueBytes, 'x') +
                           "\"}],\"last_sync_timestamp\":1}";
  auto streamed = deserialize_sync_pull_response(text);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text(),
            "value larger than 16777216 bytes at line 1 column " +
                std::to_string(10 + kMaxPullValueBytes + 1));
}

}  // namespace
}  // namespace velquin::sync
