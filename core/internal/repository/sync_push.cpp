// Applying a pushed batch: one transaction, a savepoint per item, one
// function per item type that deletes or upserts one row.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <map>
#include <random>
#include <thread>
#include <unordered_set>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "internal/database/request_scope.hpp"
#include "internal/repository/sync_store.hpp"
#include "internal/repository/sync_types.hpp"

namespace velquin::repository {

using base::fail;
using base::Status;
using base::log::Printf;
using models::SyncItem;
using nlohmann::ordered_json;
using sync_types::PushTx;

const char* jsonKindName(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string:
      return "a string";
    case ordered_json::value_t::boolean:
      return "a boolean";
    case ordered_json::value_t::object:
      return "an object";
    case ordered_json::value_t::array:
      return "an array";
    case ordered_json::value_t::null:
      return "null";
    default:
      return "a number";
  }
}

namespace {

const char* kindName(const ordered_json& v) { return jsonKindName(v); }

// The codes of a push's own refusals (beside the database's SQLSTATEs).
constexpr std::string_view kPayloadCode = "payload";        // subject: the record it is not
constexpr std::string_view kMembershipCode = "membership";  // subject: the organization

std::string jsonText(const ordered_json& v) {
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The sidecar queues its nullable columns in their record form, an object
// {"String": text, "Valid": bool} (times: "Time" and "Valid"); such a field
// reads as its value when valid and as absent otherwise. Null is absent too.
const ordered_json* fieldValue(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (it->is_object() && it->size() == 2) {
    auto valid = it->find("Valid");
    auto value = it->find("String");
    if (value == it->end()) value = it->find("Time");
    if (valid != it->end() && valid->is_boolean() && value != it->end() && value->is_string()) {
      return valid->get<bool>() ? &*value : nullptr;
    }
  }
  return &*it;
}

// Reads the fields of one pushed record. A field of the wrong kind records
// the first failure; absent and null fields give the zero value.
class fields {
 public:
  explicit fields(const ordered_json& obj) : obj_(obj) {}

  std::string text(const char* key) { return optText(key).value_or(""); }

  std::optional<std::string> optText(const char* key) {
    const ordered_json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return mismatch(key, "a string", *v), std::nullopt;
    return v->get<std::string>();
  }

  bool boolean(const char* key) {
    const ordered_json* v = find(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return mismatch(key, "a boolean", *v), false;
    return v->get<bool>();
  }

  int64_t integer(const char* key) {
    const ordered_json* v = find(key);
    if (v == nullptr) return 0;
    if (v->is_number_integer()) {
      if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t{INT64_MAX}) {
        return mismatch(key, "a 64-bit integer", *v), 0;
      }
      return v->get<int64_t>();
    }
    return mismatch(key, "an integer", *v), 0;
  }

  // The field's JSON text, an explicit null included; absent when missing.
  std::optional<std::string> raw(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end()) return std::nullopt;
    return jsonText(*it);
  }

  Status err() const {
    if (err_) return fail(*err_);
    return {};
  }

 private:
  const ordered_json* find(const char* key) const { return fieldValue(obj_, key); }
  void mismatch(const char* key, const char* want, const ordered_json& got) {
    if (!err_) err_ = fmt::format("{}: expected {}, got {}", key, want, kindName(got));
  }

  const ordered_json& obj_;
  std::optional<std::string> err_;
};

const ordered_json kEmptyObject = ordered_json::object();

// The payload as a record: null reads as an empty one.
base::Result<const ordered_json*> payloadObject(const SyncItem& item) {
  if (!item.payload) return fail("no payload");
  if (item.payload->is_null()) return &kEmptyObject;
  if (!item.payload->is_object()) {
    return fail(fmt::format("payload is {}, not an object", kindName(*item.payload)));
  }
  return &*item.payload;
}

// The stored row belongs to the user, or to one of the user's active organizations.
std::string reachable(std::string_view table, std::string_view user) {
  return fmt::format(
      "({0}.user_id = {1} OR {0}.organization_id IN (SELECT organization_id FROM "
      "organization_members WHERE user_id = {1} AND status = 'active'))",
      table, user);
}

// A reachable task also reaches its assignee.
std::string reachableTask(std::string_view user) {
  return fmt::format(
      "(tasks.user_id = {0} OR tasks.assignee_id = {0} OR tasks.organization_id IN (SELECT "
      "organization_id FROM organization_members WHERE user_id = {0} AND status = 'active'))",
      user);
}

// ---- Statements ---------------------------------------------------------------

const std::string kDeleteCollectionOrg =
    "DELETE FROM collections WHERE id = $1 AND " + reachable("collections", "$2");
const std::string kDeleteCollectionOwn = "DELETE FROM collections WHERE id = $1 AND user_id = $2";
const std::string kUpsertCollectionOrg =
    "INSERT INTO collections (id, organization_id, user_id, name, description, parent_id, "
    "is_folder, sort_order, version, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, NOW(), NOW()) "
    "ON CONFLICT (id) DO UPDATE SET organization_id = EXCLUDED.organization_id, name = "
    "EXCLUDED.name, description = EXCLUDED.description, parent_id = EXCLUDED.parent_id, "
    "is_folder = EXCLUDED.is_folder, sort_order = EXCLUDED.sort_order, version = "
    "EXCLUDED.version, updated_at = NOW() WHERE " +
    reachable("collections", "$3");
const std::string kUpsertCollectionOwn =
    "INSERT INTO collections (id, user_id, name, description, parent_id, is_folder, sort_order, "
    "version, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, NOW(), NOW()) "
    "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, description = EXCLUDED.description, "
    "parent_id = EXCLUDED.parent_id, is_folder = EXCLUDED.is_folder, sort_order = "
    "EXCLUDED.sort_order, version = EXCLUDED.version, updated_at = NOW() "
    "WHERE collections.user_id = $2";

const std::string kDeleteRequestOrg =
    "DELETE FROM requests WHERE id = $1 AND " + reachable("requests", "$2");
const std::string kDeleteRequestOwn = "DELETE FROM requests WHERE id = $1 AND user_id = $2";
const std::string kUpsertRequestOrg =
    "INSERT INTO requests (id, organization_id, collection_id, user_id, name, description, "
    "method, url, headers, body_content, body_type, body_form_data, auth_type, auth_config, "
    "timeout_ms, follow_redirects, pre_request_script, post_request_script, sort_order, version, "
    "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, "
    "$15, $16, $17, $18, $19, $20, NOW(), NOW()) ON CONFLICT (id) DO UPDATE SET organization_id "
    "= EXCLUDED.organization_id, collection_id = EXCLUDED.collection_id, name = EXCLUDED.name, "
    "description = EXCLUDED.description, method = EXCLUDED.method, url = EXCLUDED.url, headers "
    "= EXCLUDED.headers, body_content = EXCLUDED.body_content, body_type = EXCLUDED.body_type, "
    "body_form_data = EXCLUDED.body_form_data, auth_type = EXCLUDED.auth_type, auth_config = "
    "EXCLUDED.auth_config, timeout_ms = EXCLUDED.timeout_ms, follow_redirects = "
    "EXCLUDED.follow_redirects, pre_request_script = EXCLUDED.pre_request_script, "
    "post_request_script = EXCLUDED.post_request_script, sort_order = EXCLUDED.sort_order, "
    "version = EXCLUDED.version, updated_at = NOW() WHERE " +
    reachable("requests", "$4");
const std::string kUpsertRequestOwn =
    "INSERT INTO requests (id, collection_id, user_id, name, description, method, url, headers, "
    "body_type, body_content, body_form_data, auth_type, auth_config, timeout_ms, "
    "follow_redirects, pre_request_script, post_request_script, sort_order, version, created_at, "
    "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
    "$17, $18, $19, NOW(), NOW()) ON CONFLICT (id) DO UPDATE SET collection_id = "
    "EXCLUDED.collection_id, name = EXCLUDED.name, description = EXCLUDED.description, method = "
    "EXCLUDED.method, url = EXCLUDED.url, headers = EXCLUDED.headers, body_type = "
    "EXCLUDED.body_type, body_content = EXCLUDED.body_content, body_form_data = "
    "EXCLUDED.body_form_data, auth_type = EXCLUDED.auth_type, auth_config = "
    "EXCLUDED.auth_config, timeout_ms = EXCLUDED.timeout_ms, follow_redirects = "
    "EXCLUDED.follow_redirects, pre_request_script = EXCLUDED.pre_request_script, "
    "post_request_script = EXCLUDED.post_request_script, sort_order = EXCLUDED.sort_order, "
    "version = EXCLUDED.version, updated_at = NOW() WHERE requests.user_id = $3";

const std::string kDeleteEnvironmentOrg =
    "DELETE FROM environments WHERE id = $1 AND " + reachable("environments", "$2");
const std::string kDeleteEnvironmentOwn = "DELETE FROM environments WHERE id = $1 AND user_id = $2";
const std::string kUpsertEnvironmentOrg =
    "INSERT INTO environments (id, organization_id, user_id, name, variables, is_shared, "
    "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, NOW(), NOW()) "
    "ON CONFLICT (id) DO UPDATE SET organization_id = EXCLUDED.organization_id, name = "
    "EXCLUDED.name, variables = EXCLUDED.variables, is_shared = EXCLUDED.is_shared, updated_at "
    "= NOW() WHERE " +
    reachable("environments", "$3");
const std::string kUpsertEnvironmentOwn =
    "INSERT INTO environments (id, user_id, name, is_active, version, is_shared, created_at, "
    "updated_at) VALUES ($1, $2, $3, $4, $5, $6, NOW(), NOW()) "
    "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, is_active = EXCLUDED.is_active, "
    "version = EXCLUDED.version, is_shared = EXCLUDED.is_shared, updated_at = NOW() "
    "WHERE environments.user_id = $2";
const std::string kDeleteEnvironmentVariables =
    "DELETE FROM environment_variables WHERE environment_id = $1";
const std::string kInsertEnvironmentVariable =
    "INSERT INTO environment_variables (environment_id, key, value, is_secret, description, "
    "is_enabled, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, NOW(), NOW())";

const std::string kDeleteProject =
    "DELETE FROM projects WHERE id = $1 AND " + reachable("projects", "$2");
const std::string kUpsertProject =
    "INSERT INTO projects (id, user_id, organization_id, name, description, key, color, icon, "
    "visibility, status, columns, sort_order, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, NOW(), NOW()) "
    "ON CONFLICT (id) DO UPDATE SET organization_id = EXCLUDED.organization_id, name = "
    "EXCLUDED.name, description = EXCLUDED.description, key = EXCLUDED.key, color = "
    "EXCLUDED.color, icon = EXCLUDED.icon, visibility = EXCLUDED.visibility, status = "
    "EXCLUDED.status, columns = EXCLUDED.columns, sort_order = EXCLUDED.sort_order, updated_at = "
    "NOW() WHERE " +
    reachable("projects", "$2");

const std::string kDeleteTask = "DELETE FROM tasks WHERE id = $1 AND " + reachableTask("$2");
const std::string kUpsertTask =
    "INSERT INTO tasks (id, project_id, organization_id, user_id, title, description, status, "
    "priority, assignee_id, due_date, request_id, attachments, tags, sort_order, created_at, "
    "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, NOW(), "
    "NOW()) ON CONFLICT (id) DO UPDATE SET project_id = EXCLUDED.project_id, organization_id = "
    "EXCLUDED.organization_id, title = EXCLUDED.title, description = EXCLUDED.description, "
    "status = EXCLUDED.status, priority = EXCLUDED.priority, assignee_id = EXCLUDED.assignee_id, "
    "due_date = EXCLUDED.due_date, request_id = EXCLUDED.request_id, attachments = "
    "EXCLUDED.attachments, tags = EXCLUDED.tags, sort_order = EXCLUDED.sort_order, updated_at = "
    "NOW() WHERE " +
    reachableTask("$4");

const std::string kDeleteTaskComment = "DELETE FROM task_comments WHERE id = $1 AND user_id = $2";
const std::string kUpsertTaskComment =
    "INSERT INTO task_comments (id, task_id, user_id, content, created_at) "
    "VALUES ($1, $2, $3, $4, NOW()) ON CONFLICT (id) DO UPDATE SET content = EXCLUDED.content "
    "WHERE task_comments.user_id = $3";

const std::string kDeleteClipboardItem =
    "DELETE FROM clipboard_items WHERE id = $1 AND user_id = $2";
const std::string kUpsertClipboardItem =
    "INSERT INTO clipboard_items (id, user_id, content_type, content_text, title, updated_at, "
    "created_at) VALUES ($1, $2, $3, $4, $5, NOW(), NOW()) ON CONFLICT (id) DO UPDATE SET "
    "content_type = EXCLUDED.content_type, content_text = EXCLUDED.content_text, title = "
    "EXCLUDED.title, updated_at = NOW() WHERE clipboard_items.user_id = $2";

const std::string kDeleteShortcut = "DELETE FROM shortcuts WHERE id = $1 AND user_id = $2";

// Whether an existing parent row is open to the user; no row when there is none.
const std::string kCollectionReachableOrg =
    "SELECT " + reachable("collections", "$2") + " FROM collections WHERE id = $1";
const std::string kCollectionReachableOwn =
    "SELECT collections.user_id = $2 FROM collections WHERE id = $1";
// A parent collection's organization, to hold a pushed child to it.
const std::string kCollectionOrganization =
    "SELECT NULLIF(organization_id, '') FROM collections WHERE id = $1";
const std::string kProjectOrganization =
    "SELECT NULLIF(organization_id, '') FROM projects WHERE id = $1";
const std::string kProjectReachable =
    "SELECT " + reachable("projects", "$2") + " FROM projects WHERE id = $1";
const std::string kTaskReachable = "SELECT " + reachableTask("$2") + " FROM tasks WHERE id = $1";

// A row that points at a parent the user cannot reach is refused, so nobody
// files records under someone else's collection, project or task. A parent
// that does not exist is left to the foreign key.
Status checkParent(database::Tx& tx, const std::string& query, std::string_view kind,
                   const std::string& parentID, const std::string& userID) {
  auto rows = tx.Query(query, {parentID, userID});
  if (!rows) return fail(base::wrap(fmt::format("check {}", kind), rows.error()));
  if (rows->empty() || rows->rows[0].empty()) return {};
  if (rows->rows[0][0].AsBool().value_or(false)) return {};
  return fail(fmt::format("{} {} is not reachable by user {}", kind, parentID, userID));
}

// A record of an organization hangs only in that organization's tree: its
// parent, where one is stored, has the same organization.
Status checkSameOrganization(database::Tx& tx, const std::string& query, std::string_view kind,
                             const std::string& parentID, const std::optional<std::string>& orgID) {
  if (!orgID || orgID->empty()) return {};
  auto rows = tx.Query(query, {parentID});
  if (!rows) return fail(base::wrap(fmt::format("check {}", kind), rows.error()));
  if (!rows->empty() && rows->rows[0][0].AsNullableText() != orgID) {
    return fail(fmt::format("{} {} is not of organization {}", kind, parentID, *orgID));
  }
  return {};
}

// What a member is told of a payload that does not read: the words name
// the record it is not.
constexpr std::pair<std::string_view, std::string_view> kPayloadNouns[] = {
    {"collection", "a collection"},    {"request", "a request"}, {"environment", "an environment"},
    {"project", "a project"},          {"task", "a task"},       {"task_comment", "a task comment"},
    {"clipboard", "a clipboard item"},
};

std::unexpected<base::Error> invalidPayload(std::string_view type, const base::Error& cause) {
  auto err = base::wrap(fmt::format("invalid {} payload", type), cause);
  std::string noun(type);
  for (const auto& [t, words] : kPayloadNouns) {
    if (t == type) noun = words;
  }
  err.WithCode(std::string(kPayloadCode), std::move(noun));
  return fail(std::move(err));
}

bool isDelete(const SyncItem& item) { return item.operation == "delete"; }

Status exec(database::Tx& tx, const std::string& query, base::sql::Args args) {
  auto r = tx.Exec(query, args);
  if (!r) return fail(r.error());
  return {};
}

// An upsert whose update clause found the stored row out of the user's
// reach changes nothing: that item was not applied, so it is skipped.
Status upsert(database::Tx& tx, const std::string& query, base::sql::Args args) {
  auto r = tx.Exec(query, args);
  if (!r) return fail(r.error());
  if (r->rows_affected == 0) return fail("the stored row belongs to another user");
  return {};
}

// The organization a pushed record names, read as every check reads it: a
// text, or the record form when valid. None when the payload names none
// (absent, null, empty, or a record form that is not valid); an error when
// the field is neither.
base::Result<std::optional<std::string>> namedOrganization(
    const std::optional<ordered_json>& payload) {
  if (!payload || !payload->is_object()) return std::optional<std::string>();
  const ordered_json* org = fieldValue(*payload, "organization_id");
  if (org == nullptr) return std::optional<std::string>();
  if (!org->is_string()) {
    return fail(fmt::format("organization_id: expected a string, got {}", kindName(*org)));
  }
  if (org->get_ref<const std::string&>().empty()) return std::optional<std::string>();
  return std::optional<std::string>(org->get<std::string>());
}

// An access key stands for its creator within one organization: an item is
// applied only when it is a record of the key's organization (a comment: on
// a task of it) and does not take over a stored row of anyone else's (or of
// the creator's own outside it). A record that names no organization has
// been filed under the key's before this runs.
Status keyReaches(database::Tx& tx, const sync_types::ItemType& type, const SyncItem& item,
                  const std::string& keyOrg) {
  const std::string outside = "beyond the access key's organization";
  if (!type.keyMayPush) return fail(outside);
  // A comment has no organization of its own: its task's is its.
  const bool comment = type.name == "task_comment";
  auto orgOf = [&](const std::string& query, const std::string& id) -> Status {
    auto rows = tx.Query(query, {id});
    if (!rows) return fail(rows.error());
    if (!rows->empty() && rows->rows[0][0].AsText() != keyOrg) return fail(outside);
    return {};
  };
  if (!isDelete(item)) {
    if (comment) {
      const ordered_json* task = item.payload && item.payload->is_object()
                                     ? fieldValue(*item.payload, "task_id")
                                     : nullptr;
      if (task == nullptr || !task->is_string()) return fail(outside);
      auto rows =
          tx.Query("SELECT organization_id FROM tasks WHERE id = $1", {task->get<std::string>()});
      if (!rows) return fail(rows.error());
      if (rows->empty() || rows->rows[0][0].AsText() != keyOrg) return fail(outside);
    } else {
      auto org = namedOrganization(item.payload);
      if (!org || !*org || **org != keyOrg) return fail(outside);
    }
  }
  if (comment) {
    return orgOf(
        "SELECT t.organization_id FROM task_comments c JOIN tasks t ON t.id = c.task_id WHERE "
        "c.id = $1",
        item.item_id);
  }
  return orgOf(std::string("SELECT organization_id FROM ") + type.table + " WHERE id = $1",
               item.item_id);
}

// ---- Membership -------------------------------------------------------------------

base::Result<bool> isOrgMember(PushTx& tx, const std::string& orgID, const std::string& userID) {
  if (orgID.empty() || !tx.orgSupport) return false;
  auto rows = tx.tx.Query(
      "SELECT EXISTS (SELECT 1 FROM organization_members WHERE organization_id = $1 AND "
      "user_id = $2 AND status = 'active')",
      {orgID, userID});
  if (!rows) return fail(rows.error());
  if (rows->empty() || rows->rows[0].empty()) return false;
  return rows->rows[0][0].AsBool().value_or(false);
}

Status checkMembership(PushTx& tx, const std::optional<std::string>& orgID,
                       const std::string& userID) {
  if (!orgID || orgID->empty()) return {};
  auto member = isOrgMember(tx, *orgID, userID);
  if (!member) return fail(base::wrap("check organization membership", member.error()));
  if (!*member) {
    base::Error err(
        fmt::format("user {} is not an active member of organization {}", userID, *orgID));
    err.WithCode(std::string(kMembershipCode), *orgID);
    return fail(std::move(err));
  }
  return {};
}

}  // namespace

// ---- Item handlers ------------------------------------------------------------------

namespace sync_types {

Status pushCollection(PushTx& tx, const std::string& userID, const SyncItem& item) {
  if (isDelete(item)) {
    return exec(tx.tx, tx.orgSupport ? kDeleteCollectionOrg : kDeleteCollectionOwn,
                {item.item_id, userID});
  }
  auto obj = payloadObject(item);
  if (!obj) return invalidPayload("collection", obj.error());
  fields f(**obj);
  const std::string name = f.text("name");
  const auto description = f.optText("description");
  const auto parentID = f.optText("parent_id");
  const bool isFolder = f.boolean("is_folder");
  const int64_t sortOrder = f.integer("sort_order");
  const int64_t version = f.integer("version");
  const auto orgID = f.optText("organization_id");
  if (auto st = f.err(); !st) return invalidPayload("collection", st.error());
  if (auto st = checkMembership(tx, orgID, userID); !st) return st;
  if (parentID) {
    // Like a request's collection, a parent is one the user may write; and a
    // collection of an organization hangs only in that organization's tree
    // (an access key's pushes name its own), never under another's.
    if (auto st =
            checkParent(tx.tx, tx.orgSupport ? kCollectionReachableOrg : kCollectionReachableOwn,
                        "collection", *parentID, userID);
        !st) {
      return st;
    }
    if (auto st =
            checkSameOrganization(tx.tx, kCollectionOrganization, "collection", *parentID, orgID);
        !st) {
      return st;
    }
  }
  if (tx.orgSupport) {
    return upsert(
        tx.tx, kUpsertCollectionOrg,
        {item.item_id, orgID, userID, name, description, parentID, isFolder, sortOrder, version});
  }
  return upsert(tx.tx, kUpsertCollectionOwn,
                {item.item_id, userID, name, description, parentID, isFolder, sortOrder, version});
}

Status pushRequest(PushTx& tx, const std::string& userID, const SyncItem& item) {
  if (isDelete(item)) {
    return exec(tx.tx, tx.orgSupport ? kDeleteRequestOrg : kDeleteRequestOwn,
                {item.item_id, userID});
  }
  auto obj = payloadObject(item);
  if (!obj) return invalidPayload("request", obj.error());
  fields f(**obj);
  const std::string collectionID = f.text("collection_id");
  const std::string name = f.text("name");
  const auto description = f.optText("description");
  const std::string method = f.text("method");
  const std::string url = f.text("url");
  const std::string headers = f.raw("headers").value_or("[]");
  const auto bodyType = f.optText("body_type");
  const auto bodyContent = f.optText("body_content");
  const auto bodyFormData = f.raw("body_form_data");
  const auto authType = f.optText("auth_type");
  const auto authConfig = f.raw("auth_config");
  int64_t timeoutMs = f.integer("timeout_ms");
  if (timeoutMs == 0) timeoutMs = 30000;
  const bool followRedirects = f.boolean("follow_redirects");
  const auto preScript = f.optText("pre_request_script");
  const auto postScript = f.optText("post_request_script");
  const int64_t sortOrder = f.integer("sort_order");
  const int64_t version = f.integer("version");
  const auto orgID = f.optText("organization_id");
  if (auto st = f.err(); !st) return invalidPayload("request", st.error());
  if (auto st = checkMembership(tx, orgID, userID); !st) return st;
  if (auto st =
          checkParent(tx.tx, tx.orgSupport ? kCollectionReachableOrg : kCollectionReachableOwn,
                      "collection", collectionID, userID);
      !st) {
    return st;
  }
  if (auto st =
          checkSameOrganization(tx.tx, kCollectionOrganization, "collection", collectionID, orgID);
      !st) {
    return st;
  }
  if (tx.orgSupport) {
    return upsert(tx.tx, kUpsertRequestOrg,
                  {item.item_id,    orgID,        collectionID, userID,     name,
                   description,     method,       url,          headers,    bodyContent,
                   bodyType,        bodyFormData, authType,     authConfig, timeoutMs,
                   followRedirects, preScript,    postScript,   sortOrder,  version});
  }
  return upsert(tx.tx, kUpsertRequestOwn,
                {item.item_id, collectionID, userID, name, description, method, url, headers,
                 bodyType, bodyContent, bodyFormData, authType, authConfig, timeoutMs,
                 followRedirects, preScript, postScript, sortOrder, version});
}

Status pushEnvironment(PushTx& tx, const std::string& userID, const SyncItem& item) {
  if (isDelete(item)) {
    return exec(tx.tx, tx.orgSupport ? kDeleteEnvironmentOrg : kDeleteEnvironmentOwn,
                {item.item_id, userID});
  }
  auto obj = payloadObject(item);
  if (!obj) return invalidPayload("environment", obj.error());
  fields f(**obj);
  const std::string name = f.text("name");
  const std::string variables = f.raw("variables").value_or("[]");
  const bool isActive = f.boolean("is_active");
  const bool isShared = f.boolean("is_shared");
  const int64_t version = f.integer("version");
  const auto orgID = f.optText("organization_id");
  if (auto st = f.err(); !st) return invalidPayload("environment", st.error());
  if (auto st = checkMembership(tx, orgID, userID); !st) return st;
  if (tx.orgSupport) {
    return upsert(tx.tx, kUpsertEnvironmentOrg,
                  {item.item_id, orgID, userID, name, variables, isShared});
  }
  if (auto st = upsert(tx.tx, kUpsertEnvironmentOwn,
                       {item.item_id, userID, name, isActive, version, isShared});
      !st) {
    return st;
  }
  // The variable rows follow only a real list.
  if (variables.size() <= 2) return {};
  const ordered_json& list = (**obj)["variables"];
  if (!list.is_array()) return {};
  struct variable {
    std::string key, value, description;
    bool isSecret, isEnabled;
  };
  std::vector<variable> vars;
  vars.reserve(list.size());
  for (const auto& el : list) {
    if (!el.is_null() && !el.is_object()) return {};
    fields v(el.is_null() ? kEmptyObject : el);
    variable var{v.text("key"), v.text("value"), v.text("description"), v.boolean("is_secret"),
                 v.boolean("is_enabled")};
    if (!v.err()) return {};
    vars.push_back(std::move(var));
  }
  if (auto st = exec(tx.tx, kDeleteEnvironmentVariables, {item.item_id}); !st) return st;
  for (const auto& var : vars) {
    auto st =
        exec(tx.tx, kInsertEnvironmentVariable,
             {item.item_id, var.key, var.value, var.isSecret, var.description, var.isEnabled});
    if (!st)
      return fail(
          base::wrap(fmt::format("insert env var {}", base::QuoteString(var.key)), st.error()));
  }
  return {};
}

Status pushProject(PushTx& tx, const std::string& userID, const SyncItem& item) {
  if (isDelete(item)) return exec(tx.tx, kDeleteProject, {item.item_id, userID});
  auto obj = payloadObject(item);
  if (!obj) return invalidPayload("project", obj.error());
  fields f(**obj);
  const std::string name = f.text("name");
  const auto description = f.optText("description");
  const auto key = f.optText("key");
  const auto color = f.optText("color");
  const auto icon = f.optText("icon");
  std::string visibility = f.text("visibility");
  if (visibility.empty()) visibility = "workspace";
  std::string status = f.text("status");
  if (status.empty()) status = "active";
  const auto columns = f.optText("columns");
  const int64_t sortOrder = f.integer("sort_order");
  const auto orgID = f.optText("organization_id");
  if (auto st = f.err(); !st) return invalidPayload("project", st.error());
  if (auto st = checkMembership(tx, orgID, userID); !st) return st;
  return upsert(tx.tx, kUpsertProject,
                {item.item_id, userID, orgID, name, description, key, color, icon, visibility,
                 status, columns, sortOrder});
}

Status pushTask(PushTx& tx, const std::string& userID, const SyncItem& item) {
  if (isDelete(item)) return exec(tx.tx, kDeleteTask, {item.item_id, userID});
  auto obj = payloadObject(item);
  if (!obj) return invalidPayload("task", obj.error());
  fields f(**obj);
  const std::string projectID = f.text("project_id");
  auto orgID = f.optText("organization_id");
  const std::string title = f.text("title");
  const auto description = f.optText("description");
  std::string status = f.text("status");
  if (status.empty()) status = "todo";
  std::string priority = f.text("priority");
  if (priority.empty()) priority = "medium";
  const auto assigneeID = f.optText("assignee_id");
  const auto dueDate = f.optText("due_date");
  const auto requestID = f.optText("request_id");
  const auto attachments = f.optText("attachments");
  const auto tags = f.optText("tags");
  const int64_t sortOrder = f.integer("sort_order");
  if (auto st = f.err(); !st) return invalidPayload("task", st.error());
  if (auto st = checkMembership(tx, orgID, userID); !st) return st;
  if (auto st = checkParent(tx.tx, kProjectReachable, "project", projectID, userID); !st) return st;
  // A task belongs to its project's organization, which the members' pulls
  // select it by, wherever it moves: a desktop's task names only its project
  // and takes the organization from it; one that names another is refused.
  // A project that does not exist is left to the foreign key.
  auto rows = tx.tx.Query(kProjectOrganization, {projectID});
  if (!rows) return fail(base::wrap("check project", rows.error()));
  if (!rows->empty()) {
    auto projectOrg = rows->rows[0][0].AsNullableText();
    if (orgID && !orgID->empty() && projectOrg != orgID) {
      return fail(fmt::format("project {} is not of organization {}", projectID, *orgID));
    }
    orgID = std::move(projectOrg);
  }
  return upsert(tx.tx, kUpsertTask,
                {item.item_id, projectID, orgID, userID, title, description, status, priority,
                 assigneeID, dueDate, requestID, attachments, tags, sortOrder});
}

Status pushTaskComment(PushTx& tx, const std::string& userID, const SyncItem& item) {
  if (isDelete(item)) return exec(tx.tx, kDeleteTaskComment, {item.item_id, userID});
  auto obj = payloadObject(item);
  if (!obj) return invalidPayload("task_comment", obj.error());
  fields f(**obj);
  const std::string taskID = f.text("task_id");
  const std::string content = f.text("content");
  if (auto st = f.err(); !st) return invalidPayload("task_comment", st.error());
  if (auto st = checkParent(tx.tx, kTaskReachable, "task", taskID, userID); !st) return st;
  return upsert(tx.tx, kUpsertTaskComment, {item.item_id, taskID, userID, content});
}

Status pushClipboardItem(PushTx& tx, const std::string& userID, const SyncItem& item) {
  if (isDelete(item)) return exec(tx.tx, kDeleteClipboardItem, {item.item_id, userID});
  auto obj = payloadObject(item);
  if (!obj) return invalidPayload("clipboard", obj.error());
  // Any keys; a value that is not a string reads as the empty text.
  auto strVal = [&](const char* key) {
    auto it = (*obj)->find(key);
    return it != (*obj)->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return upsert(
      tx.tx, kUpsertClipboardItem,
      {item.item_id, userID, strVal("content_type"), strVal("content_text"), strVal("title")});
}

Status pushShortcut(PushTx& tx, const std::string& userID, const SyncItem& item) {
  if (isDelete(item)) return exec(tx.tx, kDeleteShortcut, {item.item_id, userID});
  Printf("[sync] shortcut upsert for {} (not fully implemented)", item.item_id);
  return {};
}

Status pushUserPreferences(PushTx&, const std::string& userID, const SyncItem&) {
  Printf("[sync] user_preferences upsert for user {} (not fully implemented)", userID);
  return {};
}

}  // namespace sync_types

namespace {

constexpr std::chrono::milliseconds kLockStatementMargin{1000};

// The push's transaction as its item handlers see it: every statement runs
// under a statement time-out of what is left of the push's bound, and waits
// for a lock another session holds at most the lock wait, however long the
// push has worked, so one held row ends this try instead of holding the
// transaction, its connection and every member's pull cursor, and a wait of
// moments (for a page of an index, say) never fails it. Past the bound a
// statement is not run at all, which ends the item with an error of kind
// kTimeout; a lock not granted fails as a passing conflict.
class BoundedTx : public database::Tx {
 public:
  using Clock = std::chrono::steady_clock;
  BoundedTx(database::Tx& tx, Clock::time_point deadline, std::chrono::milliseconds lockWait,
            bool postgres)
      : tx_(tx), deadline_(deadline), lockWait_(lockWait), postgres_(postgres) {}

  bool passed() const { return Clock::now() >= deadline_; }
  // How long the last statement has taken so far: what a try that it ended
  // spent waiting.
  std::chrono::milliseconds sinceStatement() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - statementAt_);
  }

  base::Result<base::sql::Rows> Query(std::string_view q, const base::sql::Args& args) override {
    if (auto st = renew(false); !st) return fail(st.error());
    return tx_.Query(q, args);
  }
  base::Result<base::sql::ExecResult> Exec(std::string_view q,
                                           const base::sql::Args& args) override {
    if (auto st = renew(false); !st) return fail(st.error());
    return tx_.Exec(q, args);
  }
  // A statement that only takes locks: all of it ends within the lock wait.
  base::Result<base::sql::Rows> Lock(std::string_view q, const base::sql::Args& args) {
    if (auto st = renew(true); !st) return fail(st.error());
    return tx_.Query(q, args);
  }
  Status Commit() override { return tx_.Commit(); }
  Status Rollback() override { return tx_.Rollback(); }
  // A savepoint rolled back takes the time-outs set since with it.
  void RolledBack() { set_ = false; }

 private:
  // The time-outs are set again only for a statement of the other kind, or
  // once a second: a statement may run that much past the bound, and the
  // push makes half the round trips.
  Status renew(bool lockOnly) {
    const auto now = Clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
    if (left.count() <= 0) return fail("the push's time bound passed", base::ErrorKind::kTimeout);
    statementAt_ = now;
    if (!postgres_) return {};
    if (set_ && lockOnly == lockOnly_ && now - setAt_ < kRenewEvery) return {};
    const auto wait = std::min(lockWait_, left);  // left > 0: 0 would wait for ever
    const std::string lockMs = std::to_string(wait.count());
    // A statement that only takes locks is cut a little after its lock wait
    // (its waits for each row together), so that it reports the lock.
    const auto statement = lockOnly ? std::min(left, wait + kLockStatementMargin) : left;
    const std::string statementMs = std::to_string(statement.count());
    // Local to the transaction.
    auto set = tx_.Query(
        "SELECT set_config('lock_timeout', $1, true), set_config('statement_timeout', $2, true)",
        {lockMs, statementMs});
    if (!set) return fail(base::wrap("bound the statement", set.error()));
    set_ = true;
    lockOnly_ = lockOnly;
    setAt_ = now;
    return {};
  }

  static constexpr std::chrono::seconds kRenewEvery{1};

  database::Tx& tx_;
  bool set_ = false;
  bool lockOnly_ = false;
  Clock::time_point setAt_;
  Clock::time_point statementAt_ = Clock::now();
  Clock::time_point deadline_;
  std::chrono::milliseconds lockWait_;
  bool postgres_;
};

// How a failed statement counts for a push.
enum class Fault {
  kRefusal,   // the item itself cannot be stored: it is skipped, the batch goes on
  kConflict,  // another session held what the push needed: the whole push runs again
  kTrouble,   // the database failed the push, not the item: nothing is stored
};

Fault classify(const base::Error& err) {
  const std::string& code = err.code();
  // Our own refusals, and failures that come with no code of the database.
  if (code.size() != 5) return Fault::kRefusal;
  // The other session moves on and a new try gets through. The item is not
  // at fault, and retrying it alone does not help: this transaction still
  // holds the locks of its earlier items.
  if (database::IsPassingConflict(err)) return Fault::kConflict;
  // Data exceptions, broken constraints, a value past the database's limits:
  // the item holds what this database can never store.
  if (code.starts_with("22") || code.starts_with("23") || code == "54000") return Fault::kRefusal;
  return Fault::kTrouble;
}

// The first text of the item (its id, or a field of its payload, in its
// record form too) that holds a NUL character: the name it goes by.
std::optional<std::string> textWithNul(const SyncItem& item) {
  if (item.item_id.find('\0') != std::string::npos) return "id";
  if (!item.payload || !item.payload->is_object()) return std::nullopt;
  for (const auto& [key, value] : item.payload->items()) {
    const ordered_json* v = fieldValue(*item.payload, key.c_str());
    if (v != nullptr && v->is_string() &&
        v->get_ref<const std::string&>().find('\0') != std::string::npos) {
      return key;
    }
  }
  return std::nullopt;
}

// Why an item was refused, in words a member can act on. The database's
// own report (detail, hint, context, the numbers of its processes and
// transactions) stays in the server's log.
std::string plainReason(const base::Error& err, const SyncItem& item) {
  const std::string& code = err.code();
  const std::string& subject = err.subject();
  auto the = [&](std::string_view fallback) {
    return subject.empty() ? std::string(fallback) : "the " + subject;
  };
  if (code == kPayloadCode) return fmt::format("the payload is not {}: {}", subject, err.cause());
  if (code == kMembershipCode) return "not an active member of organization " + subject;
  if (code.size() != 5) return err.text();
  if (code == "22021" || code == "22P05") {
    if (auto field = textWithNul(item)) {
      return fmt::format("the {} holds a NUL character, which the server cannot store", *field);
    }
    return "a text holds a character the server cannot store";
  }
  if (code == "22001" || code == "54000") {
    // A text past a column's length, or past what its index takes (the
    // primary key's index: the id).
    std::string what = the("a value");
    if (code == "54000" && subject.ends_with("_pkey")) what = "the id";
    return what + " is longer than the server stores";
  }
  if (code == "22003") return "a number is beyond the range the server stores";
  if (code == "22007" || code == "22008") return "a date or time does not read as one";
  if (code == "23502") return the("a value") + " is required";
  if (code == "23503") return "a record it refers to is not on the server";
  if (code == "23505") return "another record already holds the same key";
  if (code.starts_with("22")) return "a value is not of the form the server stores";
  return "it breaks a rule of the server's records";
}

// The tries a push takes at a passing conflict, and the pause before each
// further try: random, so that two pushes that met do not meet again in
// step, and growing from try to try (25-50 ms, then 50-100 ms, ...).
constexpr int kPushTries = 5;
constexpr std::chrono::milliseconds kFirstPause{50};

std::chrono::milliseconds pauseBefore(int nextTry) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const auto most = kFirstPause * (1 << (nextTry - 2));
  std::uniform_int_distribution<int64_t> pick(most.count() / 2, most.count());
  return std::chrono::milliseconds(pick(random));
}

// The stored rows of `table` the caller may write, as the push's own
// statements and checks judge them ($2 the user, $3 an access key's
// organization with `key`). A push takes a place in the line and a lock up
// front only for these and for rows not stored yet, so a batch that names
// another's rows never holds them: such an item is refused in its savepoint.
std::string writable(std::string_view table, bool orgSupport, bool key) {
  const bool perOrg = table == "collections" || table == "requests" || table == "environments";
  std::string cond;
  if (table == "tasks") {
    cond = reachableTask("$2");
  } else if (table == "projects" || (perOrg && orgSupport)) {
    cond = reachable(table, "$2");
  } else {
    cond = fmt::format("{}.user_id = $2", table);
  }
  if (!key) return cond;
  // A key reaches its organization's records only (a comment: on its tasks).
  if (table == "task_comments") {
    return cond +
           " AND EXISTS (SELECT 1 FROM tasks WHERE tasks.id = task_comments.task_id AND "
           "tasks.organization_id = $3)";
  }
  return cond + fmt::format(" AND {}.organization_id = $3", table);
}

// The arguments of a statement over `writable`.
base::sql::Args writableArgs(const std::vector<std::string>& ids, const std::string& userID,
                             const std::optional<std::string>& keyOrg) {
  base::sql::Args args{sync_types::arrayLiteral(ids), userID};
  if (keyOrg) args.emplace_back(*keyOrg);
  return args;
}

// The rows a batch writes, table by table: what it waits in line for and
// what a try locks first.
using RowsByTable = std::map<std::string, std::vector<std::string>, std::less<>>;

RowsByTable rowsWritten(const std::vector<SyncItem>& items,
                        const std::optional<std::string>& keyOrg) {
  RowsByTable rows;
  for (const SyncItem& item : items) {
    const sync_types::ItemType* type = sync_types::findItemType(item.item_type);
    // An id PostgreSQL cannot hold, or a type a key may not push, is refused
    // with its item, not here.
    if (type == nullptr || type->table == nullptr || (keyOrg && !type->keyMayPush) ||
        !database::PostgresCanHold(item.item_id)) {
      continue;
    }
    // A shortcut is only ever deleted; its upsert stores nothing.
    if (type->push == &sync_types::pushShortcut && !isDelete(item)) continue;
    rows[type->table].push_back(item.item_id);
  }
  return rows;
}

// Stored rows of others that a batch names, table by table.
using IdsByTable = std::map<std::string, std::unordered_set<std::string>, std::less<>>;

// Moves out of `rows` the stored rows the caller may not write, into what it
// returns; read outside the push's transaction (a plain read: it waits for
// no lock).
base::Result<IdsByTable> keepWritable(database::DB& db, RowsByTable& rows,
                                      const std::string& userID, bool orgSupport,
                                      const std::optional<std::string>& keyOrg) {
  IdsByTable others;
  for (auto it = rows.begin(); it != rows.end();) {
    auto& [table, ids] = *it;
    auto theirs = db.Query(fmt::format("SELECT id FROM {} WHERE id = ANY($1::text[]) AND ({}) "
                                       "IS NOT TRUE",
                                       table, writable(table, orgSupport, keyOrg.has_value())),
                           writableArgs(ids, userID, keyOrg));
    if (!theirs) return fail(base::wrap("read the owners of its " + table, theirs.error()));
    if (theirs->empty()) {
      ++it;
      continue;
    }
    auto& set = others[table];
    for (const auto& row : theirs->rows) set.insert(row[0].AsText());
    std::erase_if(ids, [&](const std::string& id) { return set.contains(id); });
    it = ids.empty() ? rows.erase(it) : std::next(it);
  }
  return others;
}

// An item whose stored row was another's when the batch was read is
// refused as its upsert would refuse it, but without the upsert, which
// would first wait for that row's lock and take it: while the row is still
// not the caller's to write, this push holds nothing of it. A row that has
// become the caller's meanwhile is written as any other.
Status notTheirs(database::Tx& tx, std::string_view table, const std::string& id,
                 const std::string& userID, bool orgSupport,
                 const std::optional<std::string>& keyOrg) {
  base::sql::Args args{id, userID};
  if (keyOrg) args.emplace_back(*keyOrg);
  auto rows = tx.Query(fmt::format("SELECT ({}) IS TRUE FROM {} WHERE id = $1",
                                   writable(table, orgSupport, keyOrg.has_value()), table),
                       args);
  if (!rows) return fail(rows.error());
  if (!rows->empty() && !rows->rows[0][0].AsBool().value_or(false)) {
    return fail("the stored row belongs to another user");
  }
  return {};
}

// What ended one run of the batch early: a conflict to try again after, or
// the push's answer.
struct Stop {
  base::Error err;
  bool conflict = false;
  std::chrono::milliseconds waited{0};  // a conflict's: what its statement waited
};

class PushRun {
 public:
  PushRun(database::DB& db, const std::string& userID, bool orgSupport,
          const std::optional<std::string>& keyOrg, const std::vector<SyncItem>& items,
          const RowsByTable& rows, IdsByTable others, std::chrono::milliseconds bound,
          BoundedTx::Clock::time_point deadline)
      : db_(db),
        userID_(userID),
        orgSupport_(orgSupport),
        keyOrg_(keyOrg),
        items_(items),
        locks_(lockStatements(rows)),
        others_(std::move(others)),
        bound_(bound),
        deadline_(deadline) {}

  // The batch in a transaction of its own, from the first item.
  std::expected<PushOutcome, Stop> once() {
    auto begun = db_.Begin();
    if (!begun) return answer("Failed to start transaction");
    // Rolls back on every way out that does not commit.
    std::unique_ptr<database::Tx> txn = std::move(*begun);
    const bool postgres = db_.Type() == database::kPostgres;
    BoundedTx bounded(*txn, deadline_, kPushLockWait, postgres);
    PushTx tx{bounded, orgSupport_};
    if (postgres) {
      if (auto locked = lockStoredRows(bounded); !locked) return std::unexpected(locked.error());
    }

    PushOutcome out;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (bounded.passed()) return tooLong();
      const SyncItem& item = items_[i];
      const sync_types::ItemType* type = sync_types::findItemType(item.item_type);
      auto org = namedOrganization(item.payload);
      // An access key's records belong to its organization: one that names
      // none is filed under the key's.
      std::optional<SyncItem> filed;
      if (keyOrg_ && type != nullptr && type->keyMayPush && !isDelete(item) && org && !*org &&
          (!item.payload || item.payload->is_object() || item.payload->is_null())) {
        filed = item;
        if (!filed->payload || filed->payload->is_null()) filed->payload = ordered_json::object();
        (*filed->payload)["organization_id"] = *keyOrg_;
        org = std::optional<std::string>(*keyOrg_);
      }
      const SyncItem& applied = filed ? *filed : item;
      if (org && *org &&
          std::find(out.organizations.begin(), out.organizations.end(), **org) ==
              out.organizations.end()) {
        out.organizations.push_back(**org);
      }

      const std::string sp = fmt::format("sp_{}", i);
      if (!txn->Exec("SAVEPOINT " + sp)) return answer("Failed to create savepoint");
      // A release that fails (the savepoint was just made) leaves the
      // transaction broken, so the commit below fails and reports it: the
      // releases' own results add nothing.
      if (type == nullptr) {
        Printf("[sync] Unknown item type skipped: {}", item.item_type);
        (void)txn->Exec("RELEASE SAVEPOINT " + sp);
        out.skippedItems.push_back({i, item.item_type, item.item_id, "unknown item type"});
        continue;
      }
      Status st = keyOrg_ ? keyReaches(bounded, *type, applied, *keyOrg_) : Status{};
      if (st && !isDelete(item) && othersNamed(*type, item.item_id)) {
        st = notTheirs(bounded, type->table, item.item_id, userID_, orgSupport_, keyOrg_);
      }
      if (st) st = type->push(tx, userID_, applied);
      if (st) {
        (void)txn->Exec("RELEASE SAVEPOINT " + sp);
        ++out.processed;
        continue;
      }
      // A statement the bound cut short ends the batch, not just the item.
      if (bounded.passed()) return tooLong(&st.error());
      switch (classify(st.error())) {
        case Fault::kConflict:
          return std::unexpected(
              Stop{base::wrap(fmt::format("{} ({})", item.item_type, item.item_id), st.error()),
                   true, bounded.sinceStatement()});
        case Fault::kTrouble:
          Printf("[sync] push of {} items by {} failed at {} ({}): {}; rolled back", items_.size(),
                 userID_, item.item_type, item.item_id, st.error().report());
          return answer("Failed to store the push; nothing was stored");
        case Fault::kRefusal:
          break;
      }
      Printf("[sync] Skipping {} ({}): {}", item.item_type, item.item_id, st.error().report());
      if (!txn->Exec("ROLLBACK TO SAVEPOINT " + sp)) return answer("Failed to roll back savepoint");
      bounded.RolledBack();
      (void)txn->Exec("RELEASE SAVEPOINT " + sp);
      out.skippedItems.push_back(
          {i, item.item_type, item.item_id, plainReason(st.error(), applied)});
    }

    if (bounded.passed()) return tooLong();
    if (auto st = txn->Commit(); !st) {
      // A serializable database may refuse the commit itself for a conflict.
      if (classify(st.error()) == Fault::kConflict) {
        return std::unexpected(
            Stop{base::wrap("commit", st.error()), true, bounded.sinceStatement()});
      }
      return answer("Failed to commit transaction");
    }
    return out;
  }

 private:
  // Every push takes the locks of the stored rows it writes first, table by
  // table in the order of their names and by id in byte order within one,
  // so two pushes of the same records, each in its own order, never wait on
  // each other in a circle: the second waits for the first, which has all it
  // needs. Rows that do not exist yet are locked as their items insert them;
  // rows the caller may not write are not locked at all (their items are
  // refused). FOR NO KEY UPDATE is what the upserts take, so the key-share
  // locks of another push's children pointing at these rows do not wait on it.
  std::expected<void, Stop> lockStoredRows(BoundedTx& tx) const {
    for (const auto& [table, query, args] : locks_) {
      auto locked = tx.Lock(query, args);
      if (locked) continue;
      if (tx.passed()) return tooLong(&locked.error());
      // Cut while it waited for the rows of other sessions: a conflict too.
      if (classify(locked.error()) == Fault::kConflict || locked.error().code() == "57014") {
        return std::unexpected(
            Stop{base::wrap("lock " + table, locked.error()), true, tx.sinceStatement()});
      }
      Printf("[sync] push of {} items by {} could not lock its {}: {}; rolled back", items_.size(),
             userID_, table, locked.error().report());
      return answer("Failed to store the push; nothing was stored");
    }
    return {};
  }

  // The same for every try: built once.
  struct LockStatement {
    std::string table, query;
    base::sql::Args args;
  };
  std::vector<LockStatement> lockStatements(const RowsByTable& rows) const {
    std::vector<LockStatement> out;
    for (const auto& [table, ids] : rows) {
      out.push_back({table,
                     fmt::format("SELECT id FROM {0} WHERE id = ANY($1::text[]) AND {1} ORDER BY "
                                 "id COLLATE \"C\" FOR NO KEY UPDATE OF {0}",
                                 table, writable(table, orgSupport_, keyOrg_.has_value())),
                     writableArgs(ids, userID_, keyOrg_)});
    }
    return out;
  }

  bool othersNamed(const sync_types::ItemType& type, const std::string& id) const {
    if (type.table == nullptr) return false;
    auto it = others_.find(type.table);
    return it != others_.end() && it->second.contains(id);
  }

  static std::unexpected<Stop> answer(std::string text,
                                      base::ErrorKind kind = base::ErrorKind::kNone) {
    return std::unexpected(Stop{base::Error(std::move(text), kind)});
  }
  // Pulls wait for an open push only so long (see pullCursor): one that
  // takes longer is taken back rather than committed behind their cursors.
  std::unexpected<Stop> tooLong(const base::Error* cut = nullptr) const {
    Printf("[sync] push of {} items by {} ran past its {} ms{}: rolled back", items_.size(),
           userID_, bound_.count(), cut ? " (" + cut->report() + ")" : "");
    return answer(std::string(kPushTooLongText), base::ErrorKind::kTimeout);
  }

  database::DB& db_;
  const std::string& userID_;
  const bool orgSupport_;
  const std::optional<std::string>& keyOrg_;
  const std::vector<SyncItem>& items_;
  const std::vector<LockStatement> locks_;
  const IdsByTable others_;
  const std::chrono::milliseconds bound_;
  const BoundedTx::Clock::time_point deadline_;
};

// Each record a batch writes, by one name for its row.
std::vector<std::string> recordsOf(const RowsByTable& rows) {
  std::vector<std::string> records;
  for (const auto& [table, ids] : rows) {
    for (const auto& id : ids) records.push_back(table + '\0' + id);
  }
  return records;
}

}  // namespace

base::Result<PushOutcome> applyPush(database::DB& db, const std::string& userID, bool orgSupport,
                                    const std::optional<std::string>& keyOrg,
                                    const std::vector<SyncItem>& items, PushQueue* queue,
                                    std::chrono::milliseconds bound) {
  using Clock = BoundedTx::Clock;
  const auto start = Clock::now();
  const auto deadline = start + bound;
  auto since = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
  };
  // Only the time spent waiting (for its turn, for locks that were not
  // granted, between tries) counts against it: the work is bounded by `bound`.
  const auto waitBudget = std::min<std::chrono::milliseconds>(kPushBusyBound, bound);
  std::chrono::milliseconds waited{0};
  RowsByTable rows = rowsWritten(items, keyOrg);
  IdsByTable others;
  if (db.Type() == database::kPostgres) {
    auto read = keepWritable(db, rows, userID, orgSupport, keyOrg);
    if (!read) {
      if (read.error().is(base::ErrorKind::kBusy)) {
        return fail(database::kBusyAnswerText, base::ErrorKind::kBusy);
      }
      if (read.error().is(base::ErrorKind::kClientGone)) return fail(read.error());
      Printf("[sync] push of {} items by {} could not {}; nothing was stored", items.size(), userID,
             read.error().report());
      return fail("Failed to store the push; nothing was stored");
    }
    others = std::move(*read);
  }
  std::optional<PushQueue::Turn> turn;
  if (queue != nullptr) {
    const auto inLine = Clock::now();
    auto got = queue->Wait(userID, recordsOf(rows), inLine + kPushQueueWait, [&] {
      Printf("[sync] push of {} items by {} waits for its turn", items.size(), userID);
    });
    if (!got) {
      if (got.error().is(base::ErrorKind::kBusy)) {
        Printf(
            "[sync] push of {} items by {} did not get its turn ({}) in {} ms: answered "
            "\"{}\", nothing was stored",
            items.size(), userID, got.error().text(), since(inLine).count(),
            database::kBusyAnswerText);
        return fail(database::kBusyAnswerText, base::ErrorKind::kBusy);
      }
      return fail(got.error());
    }
    turn.emplace(std::move(*got));
    waited += since(inLine);
  }
  PushRun run(db, userID, orgSupport, keyOrg, items, rows, std::move(others), bound, deadline);
  for (int attempt = 1;; ++attempt) {
    auto done = run.once();
    if (done) return std::move(*done);
    if (!done.error().conflict) return fail(std::move(done.error().err));
    const base::Error& conflict = done.error().err;
    waited += done.error().waited;
    // The transaction is gone, and with it every lock it held: a new try
    // starts from the first item once the other session has moved on. None
    // starts that could wait past the budget.
    const auto pause =
        attempt < kPushTries ? pauseBefore(attempt + 1) : std::chrono::milliseconds(0);
    if (attempt == kPushTries ||
        waited + pause + kPushLockWait + kLockStatementMargin > waitBudget) {
      Printf(
          "[sync] push of {} items by {} met a passing conflict on each of its {} tries, the "
          "last at {} ({} ms of waiting): answered \"{}\", nothing was stored",
          items.size(), userID, attempt, conflict.report(), waited.count(),
          database::kBusyAnswerText);
      return fail(database::kBusyAnswerText, base::ErrorKind::kBusy);
    }
    Printf(
        "[sync] push of {} items by {} met a passing conflict at {}: rolled back, try {} of {} "
        "in {} ms",
        items.size(), userID, conflict.report(), attempt + 1, kPushTries, pause.count());
    std::this_thread::sleep_for(pause);
    waited += pause;
  }
}

}  // namespace velquin::repository
