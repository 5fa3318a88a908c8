// Pulled payloads and the page's preference argument come from outside: every
// record reader must refuse what does not fit with an error, never crash or
// read out of bounds, and what a reader accepts must survive its writer (valid
// UTF-8 JSON that reads back the same).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "desktop/src/records/item_types.hpp"
#include "desktop/src/records/payload.hpp"
#include "desktop/src/records/records.hpp"

namespace {

using namespace velquin;
using records::Json;

// A writer's output that is not valid, or does not read back, is a finding.
template <class R, class Write>
void round_trip(const R& record, Write write) {
  std::string out;
  write(record, out);
  if (!base::IsValidUTF8(out)) __builtin_trap();
  auto back = records::read_text<R>(out);
  if (!back || !(*back == record)) __builtin_trap();
}

void read_all(const Json& value, const records::ItemType& picked) {
  auto prepared = [&] {
    Json v = value;
    records::prepare_pulled_payload(picked.name, "item-id", v);
    if (picked.before_apply != nullptr) picked.before_apply(v);
    return v;
  };
  // Every record's reader over the payload prepared for the picked type.
  for (const auto& type : records::item_types()) {
    Json v = prepared();
    records::AnyRecord record = type.record.make();
    (void)records::read_value_into(type.record.fields(), record.get(), v);
  }
  if (auto clip = records::deserialize_clipboard_item(prepared())) {
    round_trip(*clip,
               [](const auto& r, std::string& o) { records::serialize_clipboard_item(r, o); });
  }
  if (auto prefs = records::deserialize_user_preferences(prepared())) {
    round_trip(*prefs,
               [](const auto& r, std::string& o) { records::serialize_user_preferences(r, o); });
  }
  (void)records::deserialize_user_preferences_arg("save_user_preferences", "preferences",
                                                  Json{{"preferences", value}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the item type the payload is prepared for.
  const auto types = records::item_types();
  const records::ItemType& item_type = types[data[0] % types.size()];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Straight from text, as the pull answer's items are read.
  (void)records::read_text<records::Task>(text);
  (void)records::read_text<records::Shortcut>(text);
  (void)records::read_text<records::ClipboardItem>(text);
  (void)records::read_text<records::UserPreferences>(text);
  // From a parsed value: the shell's own text reader, and the channel's parser.
  if (auto value = records::parse_json_text(text)) read_all(*value, item_type);
  if (auto value = base::ParseSortedJSON(text)) read_all(*value, item_type);
  return 0;
}
