// Gathering a pull: every record the caller can see that changed after the
// cursor, as "upsert" items.
#include <fmt/format.h>

#include <map>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "internal/repository/sync_store.hpp"

namespace velquin::repository {

using base::fail;
using base::log::Printf;
using base::sql::Value;
using models::SyncItem;
using nlohmann::ordered_json;

namespace {

// Whole Unix seconds of a time-stamp column; 0 for NULL and the infinities.
std::string unixSeconds(std::string_view column) {
  return fmt::format(
      "CASE WHEN isfinite({0}) THEN FLOOR(EXTRACT(EPOCH FROM {0}))::bigint ELSE 0 END", column);
}

// Organizations travel as one array literal with every element quoted.
std::string arrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char ch : items[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "}";
}

const std::string kCollectionsOrg =
    "SELECT id, organization_id, name, description, parent_id, is_folder, sort_order, version, " +
    unixSeconds("updated_at") +
    " FROM collections WHERE (user_id = $1 OR organization_id = ANY($2::text[])) "
    "AND updated_at > to_timestamp($3) ORDER BY updated_at";
const std::string kCollectionsOwn =
    "SELECT id, name, description, parent_id, is_folder, sort_order, version, " +
    unixSeconds("updated_at") +
    " FROM collections WHERE user_id = $1 AND updated_at > to_timestamp($2) ORDER BY updated_at";
const std::string kRequestsOrg =
    "SELECT id, organization_id, collection_id, name, description, method, url, headers, body, "
    "body_type, timeout_ms, follow_redirects, pre_request_script, post_request_script, "
    "sort_order, version, " +
    unixSeconds("updated_at") +
    " FROM requests WHERE (user_id = $1 OR organization_id = ANY($2::text[])) "
    "AND updated_at > to_timestamp($3) ORDER BY updated_at";
const std::string kRequestsOwn =
    "SELECT id, collection_id, name, description, method, url, headers, body_type, body_content, "
    "body_form_data, auth_type, auth_config, timeout_ms, follow_redirects, pre_request_script, "
    "post_request_script, sort_order, version, " +
    unixSeconds("updated_at") +
    " FROM requests WHERE user_id = $1 AND updated_at > to_timestamp($2) ORDER BY updated_at";
const std::string kProjects =
    "SELECT id, organization_id, name, description, key, color, icon, visibility, status, "
    "columns, sort_order, " +
    unixSeconds("updated_at") +
    " FROM projects WHERE (user_id = $1 OR organization_id = ANY($2::text[])) "
    "AND updated_at > to_timestamp($3) ORDER BY updated_at";
// The due date's whole seconds and microseconds when finite, else its text.
const std::string kTasks =
    "SELECT id, organization_id, project_id, title, description, status, priority, assignee_id, "
    "CASE WHEN isfinite(due_date) THEN FLOOR(EXTRACT(EPOCH FROM due_date))::bigint END, "
    "CASE WHEN isfinite(due_date) THEN EXTRACT(MICROSECONDS FROM due_date)::bigint % 1000000 END, "
    "due_date::text, request_id, attachments, tags, sort_order, " +
    unixSeconds("updated_at") +
    " FROM tasks WHERE organization_id = ANY($1::text[]) AND updated_at > to_timestamp($2) "
    "ORDER BY updated_at";
const std::string kTaskComments =
    "SELECT c.id, c.task_id, c.user_id, c.content, " + unixSeconds("c.created_at") +
    " FROM task_comments c INNER JOIN tasks t ON c.task_id = t.id "
    "WHERE t.organization_id = ANY($1::text[]) AND c.created_at > to_timestamp($2) "
    "ORDER BY c.created_at";
const std::string kSharedEnvironments =
    "SELECT id, organization_id, name, variables, " + unixSeconds("updated_at") +
    " FROM environments WHERE is_shared = TRUE AND (user_id = $1 OR organization_id = "
    "ANY($2::text[])) AND updated_at > to_timestamp($3) ORDER BY updated_at";

// Readers of one result row. NULL in a plain column reads as its zero value,
// so a row is never lost to a missing value.
class row {
 public:
  explicit row(const std::vector<Value>& values) : v_(values) {}
  const Value& at(size_t i) const { return i < v_.size() ? v_[i] : null_; }
  std::string text(size_t i) const { return at(i).AsText(); }
  ordered_json nullStr(size_t i) const {
    auto s = at(i).AsNullableText();
    return s ? ordered_json(*s) : ordered_json(nullptr);
  }
  int64_t integer(size_t i) const { return at(i).AsInt64().value_or(0); }
  bool boolean(size_t i) const { return at(i).AsBool().value_or(false); }
  // Stored JSON text as JSON; null when NULL or not valid JSON.
  ordered_json embedded(size_t i) const {
    auto s = at(i).AsNullableText();
    if (!s) return nullptr;
    auto parsed = base::ParseJSON(*s);
    return parsed ? std::move(*parsed) : ordered_json(nullptr);
  }
  // Present only when the row has an organization.
  void organization(size_t i, std::map<std::string, ordered_json>& payload) const {
    auto s = at(i).AsNullableText();
    if (s && !s->empty()) payload["organization_id"] = *s;
  }

 private:
  const std::vector<Value>& v_;
  const Value null_;
};

// Payload keys in ascending byte order.
ordered_json sortedObject(std::map<std::string, ordered_json> fields) {
  ordered_json out = ordered_json::object();
  for (auto& [k, v] : fields) out[k] = std::move(v);
  return out;
}

SyncItem upsert(const char* type, std::string id, std::map<std::string, ordered_json> payload) {
  return SyncItem{type, std::move(id), "upsert", sortedObject(std::move(payload))};
}

}  // namespace

base::Result<std::vector<SyncItem>> pullChanges(database::DB& db,
                                                const std::optional<std::string>& owner,
                                                const std::vector<std::string>& orgs,
                                                int64_t since) {
  std::vector<SyncItem> items;
  const bool orgMode = !orgs.empty();
  const std::string orgArray = arrayLiteral(orgs);

  auto query = [&](const std::string& orgForm, const std::string& ownForm,
                   const char* what) -> std::optional<base::sql::Rows> {
    auto rows =
        orgMode ? db.Query(orgForm, {owner, orgArray, since}) : db.Query(ownForm, {owner, since});
    if (!rows) {
      Printf("[sync] pull {} error: {}", what, rows.error().text());
      return std::nullopt;
    }
    return std::move(*rows);
  };

  auto collections = query(kCollectionsOrg, kCollectionsOwn, "collections");
  if (!collections) return fail("Failed to pull collections");
  for (const auto& values : collections->rows) {
    row r(values);
    std::map<std::string, ordered_json> p;
    size_t i = 1;
    if (orgMode) r.organization(i++, p);
    p["name"] = r.text(i++);
    p["description"] = r.nullStr(i++);
    p["parent_id"] = r.nullStr(i++);
    p["is_folder"] = r.boolean(i++);
    p["sort_order"] = r.integer(i++);
    p["version"] = r.integer(i++);
    p["updated_at"] = r.integer(i++);
    items.push_back(upsert("collection", r.text(0), std::move(p)));
  }

  auto requests = query(kRequestsOrg, kRequestsOwn, "requests");
  if (!requests) return fail("Failed to pull requests");
  for (const auto& values : requests->rows) {
    row r(values);
    std::map<std::string, ordered_json> p;
    size_t i = 1;
    if (orgMode) r.organization(i++, p);
    p["collection_id"] = r.text(i++);
    p["name"] = r.text(i++);
    p["description"] = r.nullStr(i++);
    p["method"] = r.text(i++);
    p["url"] = r.text(i++);
    p["headers"] = r.embedded(i++);
    if (orgMode) {
      p["body_content"] = r.nullStr(i++);
      p["body_type"] = r.nullStr(i++);
    } else {
      p["body_type"] = r.nullStr(i++);
      p["body_content"] = r.nullStr(i++);
      p["body_form_data"] = r.nullStr(i++);
      p["auth_type"] = r.nullStr(i++);
      p["auth_config"] = r.nullStr(i++);
    }
    p["timeout_ms"] = r.integer(i++);
    p["follow_redirects"] = r.boolean(i++);
    p["pre_request_script"] = r.nullStr(i++);
    p["post_request_script"] = r.nullStr(i++);
    p["sort_order"] = r.integer(i++);
    p["version"] = r.integer(i++);
    p["updated_at"] = r.integer(i++);
    items.push_back(upsert("request", r.text(0), std::move(p)));
  }

  if (orgMode) {
    auto projects = query(kProjects, kProjects, "projects");
    if (!projects) return fail("Failed to pull projects");
    for (const auto& values : projects->rows) {
      row r(values);
      std::map<std::string, ordered_json> p;
      r.organization(1, p);
      p["name"] = r.text(2);
      p["description"] = r.nullStr(3);
      p["key"] = r.nullStr(4);
      p["color"] = r.nullStr(5);
      p["icon"] = r.nullStr(6);
      p["visibility"] = r.text(7);
      p["status"] = r.text(8);
      p["columns"] = r.nullStr(9);
      p["sort_order"] = r.integer(10);
      p["updated_at"] = r.integer(11);
      items.push_back(upsert("project", r.text(0), std::move(p)));
    }

    auto tasks = db.Query(kTasks, {orgArray, since});
    if (!tasks) {
      Printf("[sync] pull tasks error: {}", tasks.error().text());
      return fail("Failed to pull tasks");
    }
    for (const auto& values : tasks->rows) {
      row r(values);
      std::map<std::string, ordered_json> p;
      r.organization(1, p);
      p["project_id"] = r.text(2);
      p["title"] = r.text(3);
      p["description"] = r.nullStr(4);
      p["status"] = r.text(5);
      p["priority"] = r.text(6);
      p["assignee_id"] = r.nullStr(7);
      if (!r.at(8).is_null()) {
        p["due_date"] =
            base::Time::FromUnix(r.integer(8), static_cast<int32_t>(r.integer(9) * 1000)).RFC3339();
      } else {
        p["due_date"] = r.nullStr(10);
      }
      p["request_id"] = r.nullStr(11);
      p["attachments"] = r.nullStr(12);
      p["tags"] = r.nullStr(13);
      p["sort_order"] = r.integer(14);
      p["updated_at"] = r.integer(15);
      items.push_back(upsert("task", r.text(0), std::move(p)));
    }

    auto comments = db.Query(kTaskComments, {orgArray, since});
    if (!comments) {
      Printf("[sync] pull task_comments error: {}", comments.error().text());
      return fail("Failed to pull task comments");
    }
    for (const auto& values : comments->rows) {
      row r(values);
      items.push_back(upsert("task_comment", r.text(0),
                             {{"task_id", r.text(1)},
                              {"user_id", r.text(2)},
                              {"content", r.text(3)},
                              {"created_at", r.integer(4)}}));
    }

    // Left out, they would never come: the caller's cursor moves past them.
    auto envs = db.Query(kSharedEnvironments, {owner, orgArray, since});
    if (!envs) {
      Printf("[sync] pull environments error: {}", envs.error().text());
      return fail("Failed to pull environments");
    }
    for (const auto& values : envs->rows) {
      row r(values);
      std::map<std::string, ordered_json> p;
      r.organization(1, p);
      p["name"] = r.text(2);
      p["variables"] = r.embedded(3);
      p["is_shared"] = true;
      p["updated_at"] = r.integer(4);
      items.push_back(upsert("environment", r.text(0), std::move(p)));
    }
  }

  return items;
}

}  // namespace velquin::repository
