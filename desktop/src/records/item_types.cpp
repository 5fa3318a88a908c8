/*
 * Holds the constant table that says, per item type, which record a pulled payload becomes and
 * which conversions come first. Reading a payload starts from an entry of that table: its own
 * early conversion runs, then the shared fills if the entry asks for them, and then the record's
 * field table reads the result into a fresh record. The conversions have to come first, because
 * the field readers do not convert.
 */
#include "desktop/src/records/item_types.hpp"

#include "desktop/src/records/payload.hpp"
#include "desktop/src/records/records.hpp"

namespace velquin::records {

namespace {

// Fields an entry leaves out keep the defaults of ItemType, so the entries spell out mainly what
// differs. Designated initializers have to follow the member order of the struct.
constexpr ItemType kItemTypes[] = {
    {.name = "task",
     .table = "tasks",
     .record = kRecord<Task>,
     .what = "task",
     .prepare = prepare_task_payload},
    {.name = "project", .table = "projects", .record = kRecord<Project>, .what = "project"},
    {.name = "task_comment",
     .table = "task_comments",
     .record = kRecord<TaskComment>,
     .what = "task comment",
     .changed_at = "created_at"},
    {.name = "collection",
     .table = "collections",
     .record = kRecord<Collection>,
     .what = "collection"},
    {.name = "request",
     .table = "requests",
     .record = kRecord<Request>,
     .what = "request",
     .prepare = prepare_request_payload,
     .before_apply = convert_request_headers},
    {.name = "environment",
     .table = "environments",
     .record = kRecord<Environment>,
     .what = "environment",
     .prepare = prepare_environment_payload},
    {.name = "clipboard_item",
     .table = "clipboard_items",
     .write = Write::kReplace,
     .record = kRecord<ClipboardItem>,
     .apply_prepares = false,
     .what = "clipboard"},
    {.name = "shortcut",
     .table = "shortcuts",
     .write = Write::kReplace,
     .record = kRecord<Shortcut>,
     .apply_prepares = false,
     .what = "shortcut"},
    {.name = "user_preferences",
     .table = "user_preferences",
     .conflict_check = false,
     .write = Write::kReplaceByKey,
     .record = kRecord<UserPreferences>,
     .what = "preferences"},
};

}  // namespace

std::span<const ItemType> item_types() { return kItemTypes; }

const ItemType* find_item_type(std::string_view name) {
  for (const auto& t : kItemTypes) {
    // The pointer leads into the constant table and stays valid for the whole run.
    if (t.name == name) return &t;
  }
  return nullptr;
}

base::Result<AnyRecord> read_pulled_record(const ItemType& type, std::string_view item_id,
                                           nlohmann::json& payload) {
  if (type.before_apply != nullptr) type.before_apply(payload);
  if (type.apply_prepares) prepare_pulled_payload(type.name, item_id, payload);
  // The empty record and the field table come from the same entry; the reader gets an untyped
  // pointer, so the two must describe the same type. If the read fails, the record's own deleter
  // frees it.
  AnyRecord record = type.record.make();
  if (auto read = read_value_into(type.record.fields(), record.get(), payload); !read) {
    return base::fail("Failed to parse " + std::string(type.what) +
                      " payload: " + read.error().text());
  }
  return record;
}

bool has_item_id(const ItemType& type) {
  for (const auto& f : type.record.fields().fields) {
    // The first key column decides, so a record keyed by something other than id gives false.
    if (f.column == Column::kKey) return f.key == "id";
  }
  return false;
}

}  // namespace velquin::records
