// Gathering a pull: every record the caller can see that changed after the
// cursor, as "upsert" items, type by type as the item-type table says.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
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

SyncItem upsert(std::string_view type, std::string id,
                std::map<std::string, ordered_json> payload) {
  return SyncItem{std::string(type), std::move(id), "upsert", sortedObject(std::move(payload))};
}

// What the cursor cannot watch, said once per process for each cause.
std::atomic_flag toldTrackingOff, toldSessionsHidden;

}  // namespace

base::Result<int64_t> pullCursor(database::DB& db) {
  // now() is this statement's start, taken before pg_stat_activity is read:
  // a transaction missing from it either committed before, and so is seen
  // by the pull that follows, or began after now(), and so stamps its rows
  // later. One second is taken off for the comparison being strict on whole
  // seconds, and one more for the instant between a transaction's start
  // stamp and its entry in pg_stat_activity (and small steps of the clock).
  // The same read tells whether the view can be trusted: with activity
  // tracking off a session shows no times (this statement's own included)
  // and the state 'disabled'; a session of a role this one may not watch
  // shows '<insufficient privilege>' (processes without a user, such as
  // autovacuum workers, push nothing).
  auto row = db.QueryRow(fmt::format(
      "SELECT (CEIL(EXTRACT(EPOCH FROM LEAST(now(), COALESCE(MIN(xact_start) FILTER (WHERE "
      "xact_start > now() - interval '{0} seconds'), now())))) - 2)::bigint, "
      "(CEIL(EXTRACT(EPOCH FROM now() - interval '{1} seconds')) - 2)::bigint, "
      "COALESCE(bool_or(pid = pg_backend_pid() AND xact_start IS NOT NULL), false) AND NOT "
      "COALESCE(bool_or(state = 'disabled'), false), "
      "COUNT(*) FILTER (WHERE query = '<insufficient privilege>' AND usesysid IS NOT NULL) "
      "FROM pg_stat_activity WHERE datname = current_database()",
      kPullHorizon.count(), kMaxPushDuration.count()));
  if (!row) return base::fail_wrap("read the sync cursor", row.error());
  auto fenced = (*row)[0].AsInt64();
  auto bounded = (*row)[1].AsInt64();
  if (!fenced || !bounded) return fail("read the sync cursor: no value");
  const bool tracked = (*row)[2].AsBool().value_or(false);
  const int64_t hidden = (*row)[3].AsInt64().value_or(0);
  if (tracked && hidden == 0) return *fenced;

  // A push open in a session it cannot see would be passed by the cursor:
  // held back by the longest a push stays open, its rows come in the next
  // pull (with others that come again).
  if (!tracked && !toldTrackingOff.test_and_set()) {
    Printf(
        "[sync] PostgreSQL activity tracking (track_activities) is off for sessions of this "
        "database, so pulls cannot see the pushes still open: their cursor is held back by {} s "
        "and members pull the last minutes again each time",
        kMaxPushDuration.count());
  }
  if (hidden > 0 && !toldSessionsHidden.test_and_set()) {
    Printf(
        "[sync] sessions of other database roles are hidden from this server's role (connect "
        "every server as one role, or grant it pg_read_all_stats), so pulls cannot see their "
        "pushes still open: their cursor is held back by {} s and members pull the last "
        "minutes again each time",
        kMaxPushDuration.count());
  }
  return std::min(*fenced, *bounded);
}

PulledChanges::PulledChanges(std::optional<std::string> owner, std::vector<std::string> orgs,
                             int64_t since, size_t pageBytes)
    : owner_(std::move(owner)),
      orgs_(std::move(orgs)),
      orgArray_(arrayLiteral(orgs_)),
      since_(since),
      pageBytes_(pageBytes) {}

base::Result<bool> PulledChanges::next(database::DB& db,
                                       const std::function<void(const SyncItem&)>& each) {
  const auto types = itemTypes();
  const bool orgMode = !orgs_.empty();
  while (type_ < types.size()) {
    const ItemType& type = types[type_];
    const PullQuery& pull = orgMode ? type.pullOrg : type.pullOwn;
    if (pull.sql == nullptr) {
      ++type_;
      continue;
    }
    // The query in order of change time and id, after the last row read. The
    // change time comes first, as text (which reads back exactly) and as it
    // is; under the column's own name ORDER BY would sort by the text, and so
    // by a sort of every row left instead of the index. Around it, the page
    // ends at the first row whose text passes the page's bytes (octet_length
    // reads a stored text's size without reading the text), so a page of
    // large rows holds a few of them, not kPage. Each row ends with its size
    // and the size of the rows before it. The order of the index carries
    // through, so nothing is sorted.
    const std::string_view select = "SELECT ";
    const std::string& query = *pull.sql;
    const int first = pull.args == PullArgs::OwnerOrgsSince ? 4 : 3;
    const std::string_view keyColumn =
        std::string_view(pull.key).substr(std::string_view(pull.key).rfind('.') + 1);
    std::string size;
    for (const PullField& field : pull.fields) {
      if (field.kind != Column::Text && field.kind != Column::NullableText &&
          field.kind != Column::Json && field.kind != Column::Organization) {
        continue;
      }
      size += fmt::format("{}COALESCE(octet_length(p.\"{}\"), 0)", size.empty() ? "" : " + ",
                          field.key);
    }
    if (size.empty()) size = "0";
    const std::string sql = fmt::format(
        "SELECT s.pull_at::text, s.* FROM (SELECT p.*, {6} AS pull_size, COALESCE(SUM({6}) OVER "
        "(ORDER BY p.pull_at, p.{7} ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0) AS "
        "pull_before FROM (SELECT {0} AS pull_at, {1} AND ({0}, {2}) > (${3}::timestamptz, ${4}) "
        "ORDER BY {0}, {2} LIMIT {5}) p) s WHERE s.pull_before < ${8} ORDER BY s.pull_at, s.{7}",
        pull.stamp, std::string_view(query).substr(select.size()), pull.key, first, first + 1,
        kPage, size, keyColumn, first + 2);
    const auto bytes = static_cast<int64_t>(pageBytes_);
    base::Result<base::sql::Rows> rows = [&] {
      switch (pull.args) {
        case PullArgs::OwnerOrgsSince:
          return db.Query(sql, {owner_, orgArray_, since_, afterStamp_, afterKey_, bytes});
        case PullArgs::OrgsSince:
          return db.Query(sql, {orgArray_, since_, afterStamp_, afterKey_, bytes});
        case PullArgs::OwnerSince:
          break;
      }
      return db.Query(sql, {owner_, since_, afterStamp_, afterKey_, bytes});
    }();
    if (!rows) {
      Printf("[sync] pull {} error: {}", type.table, rows.error().text());
      std::string noun = type.table;
      std::replace(noun.begin(), noun.end(), '_', ' ');
      return fail("Failed to pull " + noun);
    }
    // Columns: the change time as text and as it is, the id, the fields,
    // then the row's size and that of the rows before it.
    for (const auto& values : rows->rows) {
      row r(values);
      std::map<std::string, ordered_json> p;
      size_t i = 3;
      for (const PullField& field : pull.fields) r.read(field, i, p);
      each(upsert(type.name, r.text(2), std::move(p)));
    }
    // A page that ended before kPage rows and within its bytes held every
    // row left of this type.
    bool cut = false;
    if (!rows->rows.empty()) {
      const row last(rows->rows.back());
      const size_t n = rows->rows.back().size();
      cut = last.integer(n - 1) + last.integer(n - 2) >= bytes;
    }
    if (rows->rows.size() < static_cast<size_t>(kPage) && !cut) {
      ++type_;
      afterStamp_ = "-infinity";
      afterKey_.clear();
    } else {
      const auto& last = rows->rows.back();
      afterStamp_ = row(last).text(0);
      afterKey_ = row(last).text(2);
    }
    if (!rows->rows.empty()) return type_ < types.size();
  }
  return false;
}

}  // namespace velquin::repository
