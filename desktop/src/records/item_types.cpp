#include "desktop/src/records/item_types.hpp"

#include "desktop/src/records/payload.hpp"
#include "desktop/src/records/records.hpp"

namespace velquin::records {

namespace {

constexpr ItemType kItemTypes[] = {
    {.name = "task",
     .table = "tasks",
     .fields = record_spec<Task>,
     .what = "task",
     .prepare = prepare_task_payload},
    {.name = "project", .table = "projects", .fields = record_spec<Project>, .what = "project"},
    {.name = "task_comment",
     .table = "task_comments",
     .fields = record_spec<TaskComment>,
     .what = "task comment",
     .changed_at = "created_at"},
    {.name = "collection",
     .table = "collections",
     .fields = record_spec<Collection>,
     .what = "collection"},
    {.name = "request",
     .table = "requests",
     .fields = record_spec<Request>,
     .what = "request",
     .prepare = prepare_request_payload,
     .before_apply = convert_request_headers},
    {.name = "environment",
     .table = "environments",
     .fields = record_spec<Environment>,
     .what = "environment",
     .prepare = prepare_environment_payload},
    {.name = "clipboard_item",
     .table = "clipboard_items",
     .write = Write::kReplace,
     .fields = record_spec<ClipboardItem>,
     .what = "clipboard"},
    {.name = "shortcut",
     .table = "shortcuts",
     .write = Write::kReplace,
     .fields = record_spec<Shortcut>,
     .what = "shortcut"},
    {.name = "user_preferences",
     .table = "user_preferences",
     .conflict_check = false,
     .write = Write::kReplaceByKey,
     .fields = record_spec<UserPreferences>,
     .what = "preferences"},
};

}  // namespace

std::span<const ItemType> item_types() { return kItemTypes; }

const ItemType* find_item_type(std::string_view name) {
  for (const auto& t : kItemTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

bool has_item_id(const ItemType& type) {
  for (const auto& f : type.fields().fields) {
    if (f.column == Column::kKey) return f.key == "id";
  }
  return false;
}

}  // namespace velquin::records
