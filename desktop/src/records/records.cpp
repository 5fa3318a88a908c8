// The field tables of the shell's records, and their readers and writers.
#include "desktop/src/records/records.hpp"

#include <fmt/format.h>

#include "desktop/src/records/fields.hpp"

namespace velquin::records {

namespace {

// Each table below is also the record's row in the store: its columns are the
// fields that have one, in this order (see Column in fields.hpp).
constexpr std::string_view kSyncStatus = "pending";
// Collection and Request take this text when user_id is absent. Environment gives its own default
// for that key, so a change here does not reach it.
constexpr std::string_view kUserId = "00000000-0000-0000-0000-000000000001";
// The field table and default_task_status() both read this constant, so the two cannot drift
// apart. The other defaults in this group are shared with their functions in the same way.
constexpr std::string_view kTaskStatus = "todo";
constexpr std::string_view kTaskPriority = "medium";
constexpr std::string_view kProjectVisibility = "workspace";
constexpr std::string_view kProjectStatus = "active";

using T = Task;
constexpr FieldSpec kTaskFields[] = {
    field<&T::id>("id").primary_key(),
    field<&T::project_id>("project_id"),
    field<&T::user_id>("user_id"),
    field<&T::organization_id>("organization_id").or_none(),
    field<&T::title>("title"),
    field<&T::description>("description"),
    field<&T::status>("status").or_text(kTaskStatus),
    field<&T::priority>("priority").or_text(kTaskPriority),
    field<&T::assignee_id>("assignee_id"),
    field<&T::due_date>("due_date"),
    field<&T::request_id>("request_id"),
    field<&T::attachments>("attachments"),
    field<&T::tags>("tags"),
    field<&T::sort_order>("sort_order").or_int(0),
    field<&T::sync_status>("sync_status").or_text(kSyncStatus).status(),
    field<&T::created_at>("created_at").insert_only().now_when_unset(),
    field<&T::updated_at>("updated_at").now_when_unset(),
};

using P = Project;
// The sync_status default is the same constant that tasks use, while visibility and status have
// project constants. Unlike the two times of Collection, created_at and updated_at declare no
// or_int default here.
constexpr FieldSpec kProjectFields[] = {
    field<&P::id>("id").primary_key(),
    field<&P::user_id>("user_id"),
    field<&P::organization_id>("organization_id").or_none(),
    field<&P::name>("name"),
    field<&P::description>("description"),
    field<&P::key>("key"),
    field<&P::color>("color"),
    field<&P::icon>("icon"),
    field<&P::visibility>("visibility").or_text(kProjectVisibility),
    field<&P::status>("status").or_text(kProjectStatus),
    field<&P::columns>("columns"),
    field<&P::sort_order>("sort_order").or_int(0),
    field<&P::sync_status>("sync_status").or_text(kSyncStatus).status(),
    field<&P::created_at>("created_at").insert_only().now_when_unset(),
    field<&P::updated_at>("updated_at").now_when_unset(),
};

using TC = TaskComment;
// A comment has a creation time but no updated_at, so this table carries a single time field.
constexpr FieldSpec kTaskCommentFields[] = {
    field<&TC::id>("id").primary_key(),
    field<&TC::task_id>("task_id"),
    field<&TC::user_id>("user_id"),
    field<&TC::content>("content"),
    field<&TC::sync_status>("sync_status").or_text(kSyncStatus).status(),
    field<&TC::created_at>("created_at").insert_only().now_when_unset(),
};

using C = Collection;
// Five of the sixteen fields are marked no_column, so they belong to the JSON form but not to the
// row, and a value held in one of them is not kept by the store. Positions differ between the two
// forms as a result: sort_order is the eleventh field but the seventh column. Adding or removing a
// no_column mark changes the row's layout.
constexpr FieldSpec kCollectionFields[] = {
    field<&C::id>("id").or_text("").primary_key(),
    field<&C::user_id>("user_id").or_text(kUserId),
    field<&C::organization_id>("organization_id").or_text("").no_column(),
    field<&C::name>("name"),
    field<&C::description>("description"),
    field<&C::parent_id>("parent_id"),
    field<&C::is_folder>("is_folder"),
    field<&C::color>("color").or_none().no_column(),
    field<&C::icon>("icon").or_none().no_column(),
    field<&C::is_shared>("is_shared").or_bool(false).no_column(),
    field<&C::sort_order>("sort_order"),
    field<&C::version>("version").or_int(0),
    field<&C::sync_status>("sync_status").or_text(kSyncStatus).status(),
    field<&C::server_id>("server_id").or_none().no_column(),
    field<&C::created_at>("created_at").or_int(0).insert_only().now_when_unset(),
    field<&C::updated_at>("updated_at").or_int(0).now_when_unset(),
};

using R = Request;
// Two defaults differ from the member initialisers of the struct: an absent follow_redirects reads
// as true and an absent version as 1, while a default-constructed Request holds false and 0. Code
// that builds a Request by hand must set both itself to match one that was read. The version
// default also differs from Collection, where it is 0.
constexpr FieldSpec kRequestFields[] = {
    field<&R::id>("id").or_text("").primary_key(),
    field<&R::collection_id>("collection_id"),
    field<&R::user_id>("user_id").or_text(kUserId),
    field<&R::name>("name"),
    field<&R::description>("description"),
    field<&R::method>("method"),
    field<&R::url>("url"),
    field<&R::headers>("headers"),
    field<&R::body_type>("body_type"),
    field<&R::body_content>("body_content"),
    field<&R::body_form_data>("body_form_data"),
    field<&R::auth_type>("auth_type"),
    field<&R::auth_config>("auth_config"),
    field<&R::timeout_ms>("timeout_ms").or_int(0),
    field<&R::follow_redirects>("follow_redirects").or_bool(true),
    field<&R::pre_request_script>("pre_request_script"),
    field<&R::post_request_script>("post_request_script"),
    field<&R::sort_order>("sort_order").or_int(0),
    field<&R::version>("version").or_int(1),
    field<&R::sync_status>("sync_status").or_text(kSyncStatus).status(),
    field<&R::created_at>("created_at").or_int(0).insert_only().now_when_unset(),
    field<&R::updated_at>("updated_at").or_int(0).now_when_unset(),
};

using E = Environment;
// This record has no version field, and an absent is_shared reads as false. Here is_shared has a
// column, unlike the field of the same name in Collection.
constexpr FieldSpec kEnvironmentFields[] = {
    field<&E::id>("id").primary_key(),
    field<&E::user_id>("user_id").or_text(""),
    field<&E::name>("name"),
    field<&E::variables>("variables"),
    field<&E::is_shared>("is_shared").or_bool(false),
    field<&E::sync_status>("sync_status").or_text(kSyncStatus).status(),
    field<&E::created_at>("created_at").or_int(0).insert_only().now_when_unset(),
    field<&E::updated_at>("updated_at").or_int(0).now_when_unset(),
};

using CI = ClipboardItem;
// No field here declares an or_ default, not even sync_status, and the times carry no
// now_when_unset mark, unlike those of the tables above. Code that creates an item has to fill in
// these values itself.
constexpr FieldSpec kClipboardItemFields[] = {
    field<&CI::id>("id").primary_key(),
    field<&CI::user_id>("user_id"),
    field<&CI::organization_id>("organization_id"),
    field<&CI::content_type>("content_type"),
    field<&CI::content_text>("content_text"),
    field<&CI::content_data>("content_data"),
    field<&CI::content_metadata>("content_metadata"),
    field<&CI::title>("title"),
    field<&CI::description>("description"),
    field<&CI::tags>("tags"),
    field<&CI::is_favorite>("is_favorite"),
    field<&CI::is_pinned>("is_pinned"),
    field<&CI::source_app>("source_app"),
    field<&CI::source_device>("source_device"),
    field<&CI::sync_status>("sync_status").status(),
    field<&CI::last_synced_at>("last_synced_at"),
    field<&CI::server_id>("server_id"),
    field<&CI::created_at>("created_at").insert_only(),
    field<&CI::updated_at>("updated_at"),
    field<&CI::accessed_at>("accessed_at"),
};

using S = Shortcut;
// As with clipboard items, sync_status has no "pending" default and the times have no
// now_when_unset mark.
constexpr FieldSpec kShortcutFields[] = {
    field<&S::id>("id").primary_key(),
    field<&S::user_id>("user_id"),
    field<&S::name>("name"),
    field<&S::description>("description"),
    field<&S::shortcut_key>("shortcut_key"),
    field<&S::action_type>("action_type"),
    field<&S::action_config>("action_config"),
    field<&S::is_global>("is_global"),
    field<&S::app_filter>("app_filter"),
    field<&S::is_enabled>("is_enabled"),
    field<&S::sync_status>("sync_status").status(),
    field<&S::server_id>("server_id"),
    field<&S::created_at>("created_at").insert_only(),
    field<&S::updated_at>("updated_at"),
    field<&S::last_used_at>("last_used_at"),
};

using UP = UserPreferences;
// The primary key is user_id, so a row stands for one user's whole set of preferences. There is no
// sync_status field and so no field marked status().
constexpr FieldSpec kUserPreferencesFields[] = {
    field<&UP::user_id>("user_id").primary_key(),
    field<&UP::theme>("theme"),
    field<&UP::language>("language"),
    field<&UP::clipboard_history_limit>("clipboard_history_limit"),
    field<&UP::clipboard_auto_sync>("clipboard_auto_sync"),
    field<&UP::clipboard_auto_paste>("clipboard_auto_paste"),
    field<&UP::clipboard_sound_enabled>("clipboard_sound_enabled"),
    field<&UP::search_fuzzy_enabled>("search_fuzzy_enabled"),
    field<&UP::search_case_sensitive>("search_case_sensitive"),
    field<&UP::exclude_passwords>("exclude_passwords"),
    field<&UP::exclude_credit_cards>("exclude_credit_cards"),
    field<&UP::auto_clear_after_days>("auto_clear_after_days"),
    field<&UP::notifications_enabled>("notifications_enabled"),
    field<&UP::notification_sound>("notification_sound"),
    field<&UP::advanced_settings>("advanced_settings"),
    field<&UP::created_at>("created_at").insert_only(),
    field<&UP::updated_at>("updated_at"),
};

using MU = MemoryUsage;
// No field is marked as primary key or status, unlike the tables above. Within these functions the
// table serves only to write JSON.
constexpr FieldSpec kMemoryUsageFields[] = {
    field<&MU::app_memory_bytes>("app_memory_bytes"),
    field<&MU::sidecar_memory_bytes>("sidecar_memory_bytes"),
};

using DS = DiscoveredServer;
constexpr FieldSpec kDiscoveredServerFields[] = {
    field<&DS::name>("name"),
    field<&DS::ip>("ip"),
    field<&DS::port>("port"),
    field<&DS::hostname>("hostname"),
};

// Each spec ties a record's name to its table. They are local to this source file and reached from
// outside through record_spec, and they have static storage, so the references it returns stay
// valid while the program runs.
const RecordSpec kTaskSpec{"Task", kTaskFields};
const RecordSpec kProjectSpec{"Project", kProjectFields};
const RecordSpec kTaskCommentSpec{"TaskComment", kTaskCommentFields};
const RecordSpec kCollectionSpec{"Collection", kCollectionFields};
const RecordSpec kRequestSpec{"Request", kRequestFields};
const RecordSpec kEnvironmentSpec{"Environment", kEnvironmentFields};
const RecordSpec kClipboardItemSpec{"ClipboardItem", kClipboardItemFields};
const RecordSpec kShortcutSpec{"Shortcut", kShortcutFields};
const RecordSpec kUserPreferencesSpec{"UserPreferences", kUserPreferencesFields};
const RecordSpec kMemoryUsageSpec{"MemoryUsage", kMemoryUsageFields};
const RecordSpec kDiscoveredServerSpec{"DiscoveredServer", kDiscoveredServerFields};

// Appends a JSON array to whatever `out` already holds, without clearing it. An empty vector gives
// "[]"; three items give two commas.
template <class Rec>
void write_list(const std::vector<Rec>& items, std::string& out) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    // The comma goes before each item except the first, so none trails after the last.
    if (i > 0) out += ',';
    write_record(items[i], out);
  }
  out += ']';
}

}  // namespace

// These specialisations let the generic code find a table from the record type alone. Each must
// also be declared in the header, so that other sources see it before they first use it and do not
// instantiate the primary template instead. A new record needs a table, a spec, a specialisation
// and that declaration.
template <>
const RecordSpec& record_spec<Task>() {
  return kTaskSpec;
}
template <>
const RecordSpec& record_spec<Project>() {
  return kProjectSpec;
}
template <>
const RecordSpec& record_spec<TaskComment>() {
  return kTaskCommentSpec;
}
template <>
const RecordSpec& record_spec<Collection>() {
  return kCollectionSpec;
}
template <>
const RecordSpec& record_spec<Request>() {
  return kRequestSpec;
}
template <>
const RecordSpec& record_spec<Environment>() {
  return kEnvironmentSpec;
}
template <>
const RecordSpec& record_spec<ClipboardItem>() {
  return kClipboardItemSpec;
}
template <>
const RecordSpec& record_spec<Shortcut>() {
  return kShortcutSpec;
}
template <>
const RecordSpec& record_spec<UserPreferences>() {
  return kUserPreferencesSpec;
}
template <>
const RecordSpec& record_spec<MemoryUsage>() {
  return kMemoryUsageSpec;
}
template <>
const RecordSpec& record_spec<DiscoveredServer>() {
  return kDiscoveredServerSpec;
}

// Each of these functions returns a new string that the caller owns, so changing it leaves the
// constant untouched.
std::string default_sync_status() { return std::string(kSyncStatus); }
std::string default_user_id() { return std::string(kUserId); }
std::string default_task_status() { return std::string(kTaskStatus); }
std::string default_task_priority() { return std::string(kTaskPriority); }
std::string default_project_visibility() { return std::string(kProjectVisibility); }
std::string default_project_status() { return std::string(kProjectStatus); }

// The type argument is all that tells these readers apart. The value is taken by copy or move at
// the caller's choice: passing a temporary or a moved value avoids copying the whole JSON tree.
base::Result<Task> deserialize_task(Json value) { return read_value<Task>(std::move(value)); }
base::Result<Project> deserialize_project(Json value) {
  return read_value<Project>(std::move(value));
}
base::Result<TaskComment> deserialize_task_comment(Json value) {
  return read_value<TaskComment>(std::move(value));
}
base::Result<Collection> deserialize_collection(Json value) {
  return read_value<Collection>(std::move(value));
}
// With follow_redirects and version absent, the result holds true and 1, taken from the table and
// not from the struct's initialisers.
base::Result<Request> deserialize_request(Json value) {
  return read_value<Request>(std::move(value));
}
base::Result<Environment> deserialize_environment(Json value) {
  return read_value<Environment>(std::move(value));
}
base::Result<ClipboardItem> deserialize_clipboard_item(Json value) {
  return read_value<ClipboardItem>(std::move(value));
}
base::Result<Shortcut> deserialize_shortcut(Json value) {
  return read_value<Shortcut>(std::move(value));
}
// Gives the reader's bare message on failure; deserialize_user_preferences_arg below wraps the
// same reader with the command and argument names.
base::Result<UserPreferences> deserialize_user_preferences(Json value) {
  return read_value<UserPreferences>(std::move(value));
}

// Checks that the argument exists, then reads it, and sends both kinds of failure through one
// helper so that they share a prefix. For key `prefs` and command `save`, an absent argument gives
// "invalid args `prefs` for command `save`: command save missing required key prefs".
std::expected<UserPreferences, Json> deserialize_user_preferences_arg(std::string_view command,
                                                                      std::string_view key,
                                                                      const Json& args) {
  // Captures by reference, which holds because the lambda is only called before this function
  // returns.
  auto invalid = [&](const std::string& cause) {
    // Json built from a std::string is a JSON string value; the text is not parsed.
    return std::unexpected(
        Json(fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause)));
  };
  const std::string name(key);
  // The object test must come first, since at() throws on a value that is not an object. Null or
  // array arguments thus get the missing-key message. A key that is present with a null value
  // passes this test and is left to the reader.
  if (!args.is_object() || !args.contains(name)) {
    return invalid(fmt::format("command {} missing required key {}", command, key));
  }
  // `args` is const, so the reader works on a copy and the caller's object stays whole.
  auto prefs = read_value<UserPreferences>(args.at(name));
  if (!prefs) return invalid(prefs.error().text());
  // Moves the record out of the local result, so its texts are not copied into the returned value.
  return std::move(*prefs);
}

void serialize_clipboard_item(const ClipboardItem& item, std::string& out) {
  write_record(item, out);
}
// Appends one array, so a caller can place it inside a larger JSON text it is building.
void serialize_clipboard_items(const std::vector<ClipboardItem>& items, std::string& out) {
  write_list(items, out);
}
void serialize_user_preferences(const UserPreferences& prefs, std::string& out) {
  write_record(prefs, out);
}
// Starts from an empty string, so the result is one complete object, such as
// {"app_memory_bytes":1024,"sidecar_memory_bytes":2048}.
std::string serialize_memory_usage(const MemoryUsage& usage) {
  std::string out;
  write_record(usage, out);
  return out;
}
void serialize_discovered_server(const DiscoveredServer& server, std::string& out) {
  write_record(server, out);
}
// When no server was found the result is "[]", not an empty string, so it is still valid JSON.
std::string serialize_discovered_servers(const std::vector<DiscoveredServer>& servers) {
  std::string out;
  write_list(servers, out);
  return out;
}

}  // namespace velquin::records
