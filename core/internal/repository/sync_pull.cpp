// Gathering a pull: every record the caller can see that changed after the
// cursor, as "upsert" items, type by type as the item-type table says.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "internal/repository/sync_store.hpp"
#include "internal/repository/sync_types.hpp"

namespace velquin::repository {

using base::fail;
using base::log::Printf;
using base::sql::Value;
using models::SyncItem;
using nlohmann::ordered_json;
using namespace sync_types;

namespace {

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
  // Reads the field's columns from `i` on and moves `i` past them.
  void read(const PullField& field, size_t& i, std::map<std::string, ordered_json>& payload) const {
    switch (field.kind) {
      case Column::Text:
        payload[field.key] = text(i++);
        return;
      case Column::NullableText:
        payload[field.key] = nullStr(i++);
        return;
      case Column::Integer:
        payload[field.key] = integer(i++);
        return;
      case Column::Boolean:
        payload[field.key] = boolean(i++);
        return;
      case Column::Json:
        payload[field.key] = embedded(i++);
        return;
      case Column::Organization:
        if (auto s = at(i++).AsNullableText(); s && !s->empty()) payload[field.key] = *s;
        return;
      case Column::DueDate:
        if (!at(i).is_null()) {
          payload[field.key] =
              base::Time::FromUnix(integer(i), static_cast<int32_t>(integer(i + 1) * 1000))
                  .RFC3339();
        } else {
          payload[field.key] = nullStr(i + 2);
        }
        i += 3;
        return;
      case Column::True:
        payload[field.key] = true;
        return;
    }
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

SyncItem upsert(std::string_view type, std::string id, std::map<std::string, ordered_json> payload) {
  return SyncItem{std::string(type), std::move(id), "upsert", sortedObject(std::move(payload))};
}

}  // namespace

base::Result<std::vector<SyncItem>> pullChanges(database::DB& db,
                                                const std::optional<std::string>& owner,
                                                const std::vector<std::string>& orgs,
                                                int64_t since) {
  std::vector<SyncItem> items;
  const bool orgMode = !orgs.empty();
  const std::string orgArray = arrayLiteral(orgs);

  for (const ItemType& type : itemTypes()) {
    const PullQuery& pull = orgMode ? type.pullOrg : type.pullOwn;
    if (pull.sql == nullptr) continue;
    base::Result<base::sql::Rows> rows = [&] {
      switch (pull.args) {
        case PullArgs::OwnerOrgsSince:
          return db.Query(*pull.sql, {owner, orgArray, since});
        case PullArgs::OrgsSince:
          return db.Query(*pull.sql, {orgArray, since});
        case PullArgs::OwnerSince:
          break;
      }
      return db.Query(*pull.sql, {owner, since});
    }();
    if (!rows) {
      Printf("[sync] pull {} error: {}", type.table, rows.error().text());
      std::string noun = type.table;
      std::replace(noun.begin(), noun.end(), '_', ' ');
      return fail("Failed to pull " + noun);
    }
    for (const auto& values : rows->rows) {
      row r(values);
      std::map<std::string, ordered_json> p;
      size_t i = 1;
      for (const PullField& field : pull.fields) r.read(field, i, p);
      items.push_back(upsert(type.name, r.text(0), std::move(p)));
    }
  }

  return items;
}

}  // namespace velquin::repository
