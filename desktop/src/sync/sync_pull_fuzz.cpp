// A pull answer is a team server's body (and so is a push's answer, read for
// the items it refused): the reader must refuse what does not
// fit with an error and never crash, and accept exactly what the whole-text
// record reader accepts, with the same items; each item it accepts is read by
// its record's reader as the apply step reads it, and written again for a
// push without losing anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.hpp"
#include "desktop/src/records/item_types.hpp"
#include "desktop/src/records/payload.hpp"
#include "desktop/src/records/records.hpp"
#include "desktop/src/sync/client.hpp"
#include "desktop/src/sync/pull_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velquin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes as a push's answer: what it refuses lies within the batch,
  // once each, in batch order, with a reason that is valid UTF-8.
  {
    const std::vector<sync::SyncItem> batch = {{"collection", "c1", "create", nullptr},
                                               {"request", "r1", "update", nullptr},
                                               {"collection", "c1", "update", nullptr}};
    const auto refused = sync::refused_items(text, batch);
    for (size_t i = 0; i < refused.size(); ++i) {
      if (refused[i].index >= batch.size() || (i > 0 && refused[i].index <= refused[i - 1].index) ||
          !base::IsValidUTF8(refused[i].reason)) {
        __builtin_trap();
      }
    }
  }
  auto pulled = sync::deserialize_sync_pull_response(text);
  auto whole = records::read_text<sync::SyncPullResponse>(text);
  if (pulled.has_value() != whole.has_value()) __builtin_trap();
  if (!pulled) return 0;
  if (!(pulled->items == whole->items) ||
      pulled->last_sync_timestamp != whole->last_sync_timestamp) {
    __builtin_trap();
  }
  // Counting alone agrees on the answer's soundness.
  sync::PullReader counting(text, false);
  for (sync::SyncItem unused;;) {
    auto more = counting.next(unused);
    if (!more) __builtin_trap();
    if (!*more) break;
  }
  for (auto& item : pulled->items) {
    const std::string written = sync::serialize_sync_item(item);
    if (!base::IsValidUTF8(written)) __builtin_trap();
    auto back = records::read_text<sync::SyncItem>(written);
    if (!back || !(*back == item)) __builtin_trap();

    // As the apply reads it; an unknown type is skipped there.
    if (const auto* type = records::find_item_type(item.item_type)) {
      (void)records::read_pulled_record(*type, item.item_id, item.payload);
    }
  }
  std::vector<sync::SyncItem> items = pulled->items;
  const std::string body = sync::serialize_sync_push_body({std::move(items)});
  if (!base::IsValidUTF8(body)) __builtin_trap();
  return 0;
}
