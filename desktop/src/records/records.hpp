// The shell's records: what pulled sync payloads are read into, what the local
// store writes and reads, and the small answers some commands give the page.
//
// Plain values that own their texts; copy and move freely. The member
// initialisers only keep scalars from being indeterminate: the defaults that
// absent keys take are part of each record's JSON form (keys, kinds, defaults,
// field order), declared once as a field table in records.cpp, which every
// reader and writer here walks. Every function is pure and safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/src/records/fields.hpp"

namespace velquin::records {

// Defaults that absent keys (or elements cut from the end of an array) take.
std::string default_sync_status();         // "pending"
std::string default_user_id();             // "00000000-0000-0000-0000-000000000001"
std::string default_task_status();         // "todo"
std::string default_task_priority();       // "medium"
std::string default_project_visibility();  // "workspace"
std::string default_project_status();      // "active"

struct Task {
  std::string id;
  std::string project_id;
  std::string user_id;
  std::optional<std::string> organization_id;
  std::string title;
  std::optional<std::string> description;
  std::string status;
  std::string priority;
  std::optional<std::string> assignee_id;
  std::optional<int64_t> due_date;
  std::optional<std::string> request_id;
  std::optional<std::string> attachments;
  std::optional<std::string> tags;
  int32_t sort_order = 0;
  std::string sync_status;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool operator==(const Task&) const = default;
};

struct Project {
  std::string id;
  std::string user_id;
  std::optional<std::string> organization_id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> key;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::string visibility;
  std::string status;
  std::optional<std::string> columns;
  int32_t sort_order = 0;
  std::string sync_status;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool operator==(const Project&) const = default;
};

struct TaskComment {
  std::string id;
  std::string task_id;
  std::string user_id;
  std::string content;
  std::string sync_status;
  int64_t created_at = 0;
  bool operator==(const TaskComment&) const = default;
};

struct Collection {
  std::string id;
  std::string user_id;
  std::string organization_id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> parent_id;
  bool is_folder = false;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool is_shared = false;
  int32_t sort_order = 0;
  int32_t version = 0;
  std::string sync_status;
  std::optional<std::string> server_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool operator==(const Collection&) const = default;
};

struct Request {
  std::string id;
  std::string collection_id;
  std::string user_id;
  std::string name;
  std::optional<std::string> description;
  std::string method;
  std::string url;
  std::optional<std::string> headers;
  std::optional<std::string> body_type;
  std::optional<std::string> body_content;
  std::optional<std::string> body_form_data;
  std::optional<std::string> auth_type;
  std::optional<std::string> auth_config;
  int32_t timeout_ms = 0;
  bool follow_redirects = false;
  std::optional<std::string> pre_request_script;
  std::optional<std::string> post_request_script;
  int32_t sort_order = 0;
  int32_t version = 0;
  std::string sync_status;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool operator==(const Request&) const = default;
};

struct Environment {
  std::string id;
  std::string user_id;
  std::string name;
  std::optional<std::string> variables;
  bool is_shared = false;
  std::string sync_status;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool operator==(const Environment&) const = default;
};

struct ClipboardItem {
  std::string id;
  std::string user_id;
  std::string organization_id;
  std::string content_type;
  std::optional<std::string> content_text;
  std::optional<std::vector<uint8_t>> content_data;
  std::optional<std::string> content_metadata;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> tags;
  bool is_favorite = false;
  bool is_pinned = false;
  std::optional<std::string> source_app;
  std::optional<std::string> source_device;
  std::string sync_status;
  std::optional<int64_t> last_synced_at;
  std::optional<std::string> server_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t accessed_at = 0;
  bool operator==(const ClipboardItem&) const = default;
};

struct Shortcut {
  std::string id;
  std::string user_id;
  std::string name;
  std::optional<std::string> description;
  std::string shortcut_key;
  std::string action_type;
  std::optional<std::string> action_config;
  bool is_global = false;
  std::optional<std::string> app_filter;
  bool is_enabled = false;
  std::string sync_status;
  std::optional<std::string> server_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> last_used_at;
  bool operator==(const Shortcut&) const = default;
};

struct UserPreferences {
  std::string user_id;
  std::string theme;
  std::string language;
  int32_t clipboard_history_limit = 0;
  bool clipboard_auto_sync = false;
  bool clipboard_auto_paste = false;
  bool clipboard_sound_enabled = false;
  bool search_fuzzy_enabled = false;
  bool search_case_sensitive = false;
  bool exclude_passwords = false;
  bool exclude_credit_cards = false;
  int32_t auto_clear_after_days = 0;
  bool notifications_enabled = false;
  bool notification_sound = false;
  std::string advanced_settings;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool operator==(const UserPreferences&) const = default;
};

// Answer of get_memory_usage.
struct MemoryUsage {
  uint64_t app_memory_bytes = 0;
  uint64_t sidecar_memory_bytes = 0;
  bool operator==(const MemoryUsage&) const = default;
};

// One team server that scan_servers found.
struct DiscoveredServer {
  std::string name;
  std::string ip;
  uint16_t port = 0;
  std::string hostname;
  bool operator==(const DiscoveredServer&) const = default;
};

// Readers from a parsed JSON value. The value is consumed: its texts are
// moved into the record. The error text is the reader's message alone; the
// caller puts its own words in front ("Failed to parse task payload: ...").
base::Result<Task> deserialize_task(Json value);
base::Result<Project> deserialize_project(Json value);
base::Result<TaskComment> deserialize_task_comment(Json value);
base::Result<Collection> deserialize_collection(Json value);
base::Result<Request> deserialize_request(Json value);
base::Result<Environment> deserialize_environment(Json value);
base::Result<ClipboardItem> deserialize_clipboard_item(Json value);
base::Result<Shortcut> deserialize_shortcut(Json value);
base::Result<UserPreferences> deserialize_user_preferences(Json value);

// Reads the record argument `key` of the command `command` from the call's
// argument object, which it only reads. A failure is a JSON string holding
// "invalid args `KEY` for command `COMMAND`: CAUSE", the cause being the
// reader's message, or "command COMMAND missing required key KEY" when the
// argument is absent; the command hands it to the page as its error.
std::expected<UserPreferences, Json> deserialize_user_preferences_arg(std::string_view command,
                                                                      std::string_view key,
                                                                      const Json& args);

// Writers: compact JSON, every field in declaration order, appended to `out`.
void serialize_clipboard_item(const ClipboardItem& item, std::string& out);
void serialize_clipboard_items(const std::vector<ClipboardItem>& items, std::string& out);
void serialize_user_preferences(const UserPreferences& prefs, std::string& out);
std::string serialize_memory_usage(const MemoryUsage& usage);
void serialize_discovered_server(const DiscoveredServer& server, std::string& out);
std::string serialize_discovered_servers(const std::vector<DiscoveredServer>& servers);

// The records' field tables, defined beside the readers.
template <>
const RecordSpec& record_spec<Task>();
template <>
const RecordSpec& record_spec<Project>();
template <>
const RecordSpec& record_spec<TaskComment>();
template <>
const RecordSpec& record_spec<Collection>();
template <>
const RecordSpec& record_spec<Request>();
template <>
const RecordSpec& record_spec<Environment>();
template <>
const RecordSpec& record_spec<ClipboardItem>();
template <>
const RecordSpec& record_spec<Shortcut>();
template <>
const RecordSpec& record_spec<UserPreferences>();
template <>
const RecordSpec& record_spec<MemoryUsage>();
template <>
const RecordSpec& record_spec<DiscoveredServer>();

}  // namespace velquin::records
