#include "internal/repository/request_repo.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "internal/repository/helpers.hpp"
#include "internal/repository/sync_payload.hpp"

namespace velquin::repository {

namespace {

constexpr const char* kColumns =
    "id, collection_id, user_id, name, description, method, url, headers, body_type, body_content, "
    "body_form_data, auth_type, auth_config, timeout_ms, follow_redirects, post_request_script, "
    "pre_request_script, sort_order, version, created_at, updated_at";

constexpr const char* kVersionContent =
    "id, request_id, name, description, method, url, headers, body_type, body_content, "
    "body_form_data, "
    "auth_type, auth_config";

// Present only when the column holds a non-empty text.
models::NullString nonEmpty(RowScanner& s, size_t i) {
  auto v = s.NullText(i);
  if (v.String.empty()) return {};
  return v;
}

base::Result<models::Request> scanRequest(const std::vector<sql::Column>& cols,
                                          const std::vector<sql::Value>& vals) {
  RowScanner s(cols, vals);
  models::Request r;
  r.ID = s.Text(0);
  r.CollectionID = s.Text(1);
  r.UserID = s.Text(2);
  r.Name = s.Text(3);
  r.Description = s.NullText(4);
  r.Method = s.Text(5);
  r.URL = s.Text(6);
  r.Headers = s.TextOrEmpty(7);
  r.BodyType = s.NullText(8);
  r.BodyContent = s.NullText(9);
  r.BodyFormData = nonEmpty(s, 10);
  r.AuthType = s.NullText(11);
  r.AuthConfig = nonEmpty(s, 12);
  r.TimeoutMs = s.Int(13);
  r.FollowRedirects = s.Bool(14);
  r.PostRequestScript = s.NullText(15);
  r.PreRequestScript = s.NullText(16);
  r.SortOrder = s.Int(17);
  r.Version = s.Int(18);
  r.CreatedAt = s.Time(19);
  r.UpdatedAt = s.Time(20);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return r;
}

// The content columns shared by version rows, as the revert reads them.
void scanVersionContent(RowScanner& s, models::RequestVersion& v) {
  v.ID = s.Text(0);
  v.RequestID = s.Text(1);
  v.Name = s.Text(2);
  v.Description = s.NullText(3);
  v.Method = s.Text(4);
  v.URL = s.Text(5);
  v.Headers = s.TextOrEmpty(6);
  v.BodyType = s.NullText(7);
  v.BodyContent = s.NullText(8);
  v.BodyFormData = nonEmpty(s, 9);
  v.AuthType = s.NullText(10);
  v.AuthConfig = nonEmpty(s, 11);
}

// Values of the input's content columns in statement order, from name to sort_order.
sql::Args contentArgs(const models::RequestInput& in) {
  return {in.Name,
          optionalValue(in.Description),
          in.Method,
          in.URL,
          ensureJSON(in.Headers, "[]"),
          optionalValue(in.BodyType),
          optionalValue(in.BodyContent),
          rawOrNullValue(in.BodyFormData),
          optionalValue(in.AuthType),
          rawOrNullValue(in.AuthConfig),
          in.TimeoutMs,
          in.FollowRedirects,
          optionalValue(in.PostRequestScript),
          optionalValue(in.PreRequestScript),
          in.SortOrder};
}

std::optional<std::string> optionalOf(const models::NullString& s) {
  if (!s.Valid) return std::nullopt;
  return s.String;
}

base::Error notFound() { return base::Error("request not found", base::ErrorKind::kNotFound); }

// A payload that cannot be written (a stored raw-JSON text that is not JSON)
// queues nothing; the write stands.
void queueRequest(const database::Manager& db, const models::Request& r, const char* op) {
  if (auto payload = requestSyncPayload(r)) {
    queueSync(db, "request", r.ID, op, *payload);
  } else {
    logNotQueued("request", r.ID, op, payload.error());
  }
}

}  // namespace

std::unique_ptr<RequestRepository> NewRequestRepository(database::Manager& db) {
  return std::make_unique<RequestRepository>(db);
}

namespace {

// One row of id, request_id, name, status_code, status_text, headers, body,
// created_at.
base::Result<models::Example> scanExample(const std::vector<base::sql::Column>& columns,
                                          const std::vector<base::sql::Value>& row) {
  RowScanner s(columns, row);
  models::Example e;
  e.ID = s.Text(0);
  e.RequestID = s.Text(1);
  e.Name = s.Text(2);
  e.StatusCode = s.Int(3);
  e.StatusText = s.Text(4);
  e.Headers = s.TextOrEmpty(5);
  e.Body = s.Text(6);
  e.CreatedAt = s.Time(7);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return e;
}

}  // namespace

base::Result<std::vector<models::Request>> RequestRepository::GetByCollection(
    const std::string& collectionID) const {
  auto rows = db.Query(
      std::string("SELECT ") + kColumns +
          " FROM requests WHERE collection_id = $1 ORDER BY sort_order ASC, created_at ASC",
      {collectionID});
  if (!rows) return base::fail_wrap("failed to query requests", rows.error());
  std::vector<models::Request> out;
  out.reserve(rows->size());
  for (const auto& row : rows->rows) {
    auto r = scanRequest(rows->columns, row);
    if (!r) return base::fail_wrap("failed to scan request", r.error());
    out.push_back(std::move(*r));
  }
  if (out.empty()) return out;
  // The examples of the whole collection in one query: one a request costs
  // more than the requests themselves on a large folder.
  attachExamples(out,
                 "SELECT e.id, e.request_id, e.name, e.status_code, e.status_text, e.headers, "
                 "e.body, e.created_at FROM request_examples AS e JOIN requests AS r ON r.id = "
                 "e.request_id WHERE r.collection_id = $1 ORDER BY e.request_id, e.created_at DESC",
                 {collectionID});
  return out;
}

void RequestRepository::attachExamples(std::span<models::Request> requests,
                                       const std::string& query, const sql::Args& args) const {
  auto all = db.Query(query, args);
  std::unordered_map<std::string_view, models::Request*> byID;
  byID.reserve(requests.size());
  for (auto& r : requests) byID.emplace(r.ID, &r);
  if (all) {
    bool scanned = true;
    for (const auto& row : all->rows) {
      auto e = scanExample(all->columns, row);
      if (!e) {
        scanned = false;
        break;
      }
      if (auto it = byID.find(e->RequestID); it != byID.end())
        it->second->Examples.push_back(std::move(*e));
    }
    if (scanned) return;
    for (auto& r : requests) r.Examples.clear();
  }
  // One by one, so a failure names its request.
  for (auto& r : requests) {
    auto examples = getExamplesForRequest(r.ID);
    if (!examples) {
      base::log::Printf("Failed to fetch examples for request {}: {}", r.ID,
                        examples.error().text());
      continue;
    }
    r.Examples = std::move(*examples);
  }
}

namespace {

// A collection's requests read a batch at a time, by a key taken first in
// the list's order: SQLite's rowid (the one connection is then held for no
// more than a batch), PostgreSQL's id. A batch holds at most this many
// requests, fewer when they are large, so that about kBatchBytes of stored
// text is read at once.
constexpr size_t kBatchMax = 256;
constexpr size_t kBatchBytes = 1 << 20;

size_t storedBytes(const std::vector<sql::Value>& row) {
  size_t n = 0;
  for (const auto& v : row) n += v.kind() == sql::Value::Kind::kText ? v.text().size() : 8;
  return n;
}

// A few statement texts serve every batch: a list of n keys is filled up to
// this many by repeating its last one.
size_t powerOfTwo(size_t n) {
  size_t width = 1;
  while (width < n) width *= 2;
  return width;
}

// "$1, ..., $n"
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ", ";
    out += "$" + std::to_string(i);
  }
  return out;
}

}  // namespace

const char* RequestRepository::batchKey() const { return db.IsPostgres() ? "id" : "rowid"; }

base::Status RequestRepository::eachBatch(const BatchKeys& keys, const std::string& columns,
                                          const BatchFunc& batch) const {
  std::unordered_map<std::string, size_t> at;
  std::vector<std::optional<std::vector<sql::Value>>> slots;
  std::vector<std::vector<sql::Value>> rows;
  std::vector<sql::Column> cols;
  size_t size = 16;  // the first batch's, until the rows' size is known
  for (size_t from = 0; from < keys.size();) {
    const size_t n = std::min(size, keys.size() - from);
    const size_t width = powerOfTwo(n);
    sql::Args args;
    args.reserve(width);
    at.clear();
    for (size_t i = 0; i < width; ++i) {
      sql::Value k = keys.At(from + std::min(i, n - 1));
      if (i < n) at.emplace(k.AsText(), i);
      args.push_back(std::move(k));
    }
    slots.assign(n, std::nullopt);
    // Keys that rise with few gaps (requests made in their order, as an
    // import makes them) are read as a range, the rows between skipped.
    const bool range = keys.Rising(from, n);
    if (range) args = {keys.At(from), keys.At(from + n - 1)};
    size_t bytes = 0;
    auto st = db.QueryEach(
        std::string("SELECT ") + columns + ", " + batchKey() + " FROM requests WHERE " +
            batchKey() + (range ? " BETWEEN $1 AND $2" : " IN (" + placeholders(width) + ")"),
        args, [&](const std::vector<sql::Column>& c, std::vector<sql::Value>& row) {
          auto it = at.find(row.back().AsText());
          if (it == at.end()) return true;
          if (cols.empty()) cols = c;
          bytes += storedBytes(row);
          slots[it->second] = std::move(row);
          row.clear();
          return true;
        });
    if (!st) return base::fail_wrap("failed to query requests", st.error());
    // A request deleted since the keys were read is left out.
    rows.clear();
    for (auto& r : slots) {
      if (r) rows.push_back(std::move(*r));
    }
    if (!rows.empty()) {
      auto more = batch(cols, rows);
      if (!more) return base::fail(more.error());
      if (!more->go_on) return {};
      bytes += more->bytes;
    }
    from += n;
    size = std::clamp<size_t>(kBatchBytes * n / std::max<size_t>(bytes, 1), 1, kBatchMax);
  }
  return {};
}

base::Status RequestRepository::EachByCollection(
    const std::string& collectionID,
    const std::function<bool(std::span<models::Request>)>& each) const {
  BatchKeys keys;
  auto st = orderedKeys(
      collectionID, "",
      [&](const std::vector<sql::Column>&, std::vector<sql::Value>& row) {
        keys.Add(row.back());
        return true;
      },
      [&] { keys = {}; });
  if (!st) return base::fail_wrap("failed to query requests", st.error());
  std::vector<models::Request> requests;
  return eachBatch(keys, kColumns,
                   [&](const std::vector<sql::Column>& cols,
                       std::vector<std::vector<sql::Value>>& rows) -> base::Result<BatchDone> {
                     requests.clear();
                     for (auto& row : rows) {
                       auto r = scanRequest(cols, row);
                       if (!r) return base::fail_wrap("failed to scan request", r.error());
                       requests.push_back(std::move(*r));
                     }
                     rows.clear();
                     sql::Args ids;
                     for (size_t i = 0; i < powerOfTwo(requests.size()); ++i) {
                       ids.push_back(requests[std::min(i, requests.size() - 1)].ID);
                     }
                     attachExamples(
                         requests,
                         "SELECT id, request_id, name, status_code, status_text, headers, body, "
                         "created_at FROM request_examples WHERE request_id IN (" +
                             placeholders(ids.size()) + ") ORDER BY request_id, created_at DESC",
                         ids);
                     size_t bytes = 0;
                     for (const auto& r : requests) {
                       for (const auto& e : r.Examples) bytes += e.Body.size() + e.Headers.size();
                     }
                     return BatchDone{each(requests), bytes};
                   });
}

namespace {

// The export's columns, and beside them every column whose value could fail
// scanRequest, so that a row fails here exactly where it fails there.
constexpr const char* kExportColumns =
    "id, collection_id, user_id, name, method, url, headers, body_type, body_content, auth_type, "
    "timeout_ms, follow_redirects, sort_order, version, created_at, updated_at";

// On SQLite only the written columns are read, several collections a query,
// and beside them the storage classes of every column scanRequest could
// fail on (storage_classes, which the database layer gives its SQLite
// connections). A row holding a class that might not scan has its
// collection read again the exact way; every other row scans. (name, method
// and url are read anyway.)
//
// The query sorts nothing: the join's loops give the collections in the
// order of the list (the left side of a CROSS JOIN is the outer loop) and
// each collection's rows in the index's order, which is rowid order. Each
// row is checked to come after the one before it in the exact read's order;
// a collection whose rows do not is read again the exact way too. That is
// rare (requests of one sort order made out of time order), and sorting
// every row in SQL costs more than the whole check.
constexpr size_t kExportBatch = 64;

// The columns given to storage_classes, in its argument order.
constexpr const char* kCheckedColumns[] = {
    "id",         "user_id", "timeout_ms", "follow_redirects",
    "sort_order", "version", "created_at", "updated_at"};

std::string exportBatchQuery() {
  std::string q = "WITH f(pos, id) AS (VALUES ";
  for (size_t i = 0; i < kExportBatch; ++i) {
    q += (i ? ", (" : "(") + std::to_string(i) + ", $" + std::to_string(i + 1) + ")";
  }
  q += ") SELECT f.pos, r.name, r.method, r.url, r.headers, r.body_type, r.body_content, "
       "r.auth_type, storage_classes(";
  for (size_t i = 0; i < std::size(kCheckedColumns); ++i) {
    q += (i ? ", r." : "r.") + std::string(kCheckedColumns[i]);
  }
  q += "), r.sort_order, r.created_at, r.rowid FROM f CROSS JOIN requests r"
       " ON r.collection_id = f.id";
  return q;
}

// For each checked column, the storage classes that surely scan, one bit a
// class: an id and owner of any class but NULL, integers for the number
// columns, text or an integer for a time column; nothing for a time stored
// in a column not declared as one (its text would not read as a time).
struct ScanClasses {
  uint8_t allowed[std::size(kCheckedColumns)] = {};

  bool Scans(int64_t classes) const {
    for (size_t i = 0; i < std::size(kCheckedColumns); ++i) {
      if ((allowed[i] >> ((classes >> (3 * i)) & 7) & 1) == 0) return false;
    }
    return true;
  }
};

ScanClasses scanClasses(const database::Manager& db) {
  using database::StorageClass;
  auto bit = [](StorageClass c) { return static_cast<uint8_t>(1u << static_cast<int>(c)); };
  const uint8_t kInteger = bit(StorageClass::kInteger), kText = bit(StorageClass::kText);
  const uint8_t kAnyValue = kInteger | bit(StorageClass::kReal) | kText | bit(StorageClass::kBlob);
  ScanClasses out;
  out.allowed[0] = out.allowed[1] = kAnyValue;
  for (size_t i = 2; i < 6; ++i) out.allowed[i] = kInteger;
  // The declared types, as the exact read sees them.
  auto cols = db.Query("SELECT created_at, updated_at FROM requests LIMIT 0", {});
  if (cols && cols->columns.size() == 2) {
    for (size_t i = 0; i < 2; ++i) {
      if (isTimeColumn(cols->columns[i].decl_type)) out.allowed[6 + i] = kInteger | kText;
    }
  }
  return out;
}

// Where a row stands in the exact read's order within its collection: sort
// order, then creation time, then rowid, which that read's sort keeps for
// ties. Both are of the classes storage_classes let through: an integer sort
// order, a creation time that is an integer or a text (integers sort first,
// texts by their bytes: the schema gives the column no collating sequence).
class ExportOrder {
 public:
  // The first row of a collection.
  void Start(const std::vector<sql::Value>& row, size_t at) { take(row, at); }
  // Whether the row at `at` comes after the last one; it is then the last.
  bool Advance(const std::vector<sql::Value>& row, size_t at) {
    const int64_t sort = row[at].integer();
    if (sort != sort_) {
      if (sort < sort_) return false;
      take(row, at);
      return true;
    }
    const auto& created = row[at + 1];
    const bool text = created.kind() == sql::Value::Kind::kText;
    if (text != createdText_) {
      if (!text) return false;  // an integer after a text
    } else if (text) {
      const int c = created.text().compare(createdTextValue_);
      if (c < 0 || (c == 0 && row[at + 2].integer() <= rowid_)) return false;
    } else {
      const int64_t n = created.integer();
      if (n < createdInt_ || (n == createdInt_ && row[at + 2].integer() <= rowid_)) return false;
    }
    take(row, at);
    return true;
  }

 private:
  void take(const std::vector<sql::Value>& row, size_t at) {
    sort_ = row[at].integer();
    const auto& created = row[at + 1];
    createdText_ = created.kind() == sql::Value::Kind::kText;
    if (createdText_) {
      createdTextValue_.assign(created.text());
    } else {
      createdInt_ = created.integer();
    }
    rowid_ = row[at + 2].integer();
  }

  int64_t sort_ = 0;
  bool createdText_ = false;
  int64_t createdInt_ = 0;
  std::string createdTextValue_;
  int64_t rowid_ = 0;
};

// The written fields (name, method, url, headers, body type, body content,
// auth type) of rows whose columns hold them from `first` on, as
// RowScanner::Text gives them: a text viewed in place, anything else (or a
// time column's value) converted into a scratch text.
class ExportFields {
 public:
  ExportFields(const std::vector<sql::Column>& columns, size_t first) : first_(first) {
    for (size_t i = 0; i < 7; ++i) asTime_[i] = isTimeColumn(columns.at(first + i).decl_type);
  }

  // Views valid while `row` and this reader are.
  ExportedRequest Read(RowScanner& s, const std::vector<sql::Value>& row) {
    auto text = [&](size_t i) -> std::string_view {
      const auto& v = row[first_ + i];
      if (v.kind() == sql::Value::Kind::kText && !asTime_[i]) return v.text();
      scratch_[i] = s.Text(first_ + i);
      return scratch_[i];
    };
    auto optional = [&](size_t i) -> std::optional<std::string_view> {
      if (row[first_ + i].is_null()) return std::nullopt;
      return text(i);
    };
    ExportedRequest r;
    r.Name = text(0);
    r.Method = text(1);
    r.URL = text(2);
    r.Headers = row[first_ + 3].is_null() ? std::string_view() : text(3);
    r.BodyType = optional(4);
    r.BodyContent = optional(5);
    r.AuthType = optional(6);
    return r;
  }

 private:
  size_t first_;
  bool asTime_[7];
  std::string scratch_[7];
};

// Checks a row of kExportColumns the way scanRequest reads it.
base::Status scanExportRow(RowScanner& s, const std::vector<sql::Value>& row) {
  for (size_t i : {0, 1, 2, 3, 4, 5}) {
    if (row[i].is_null()) (void)s.Text(i);  // records the scan failure
  }
  (void)s.Int(10);
  (void)s.Bool(11);
  (void)s.Int(12);
  (void)s.Int(13);
  // A time column's text or integer always reads as a time: only another
  // kind can fail, and only that is worth the reading.
  for (size_t i : {14, 15}) {
    const auto kind = row[i].kind();
    if (!isTimeColumn(s.Type(i)) ||
        (kind != sql::Value::Kind::kText && kind != sql::Value::Kind::kInteger)) {
      (void)s.Time(i);  // records the scan failure
    }
  }
  return s.Err();
}

}  // namespace

RequestRepository::ExportRead RequestRepository::exactExportRead(
    const std::string& collectionID,
    const std::function<bool(const ExportedRequest&)>& each) const {
  std::optional<ExportFields> fields;
  std::optional<base::Error> scanFailure;
  bool stopped = false;
  auto st = db.QueryEach(
      std::string("SELECT ") + kExportColumns +
          " FROM requests WHERE collection_id = $1 ORDER BY sort_order ASC, created_at ASC",
      {collectionID}, [&](const std::vector<sql::Column>& columns, std::vector<sql::Value>& row) {
        RowScanner s(columns, row);
        if (auto failed = scanExportRow(s, row); !failed) {
          scanFailure = failed.error();
          return false;
        }
        if (!fields) fields.emplace(columns, 3);
        if (!each(fields->Read(s, row))) {
          stopped = true;
          return false;
        }
        return true;
      });
  if (!st) return {base::fail_wrap("failed to query requests", st.error()), false};
  if (scanFailure) return {base::fail_wrap("failed to scan request", *scanFailure), false};
  return {{}, stopped};
}

base::Status RequestRepository::EachForExportIn(
    std::span<const std::string> collectionIDs,
    const std::function<bool(size_t, const ExportedRequest&)>& each,
    const std::function<void(size_t)>& restart,
    const std::function<void(size_t, const base::Error&)>& failed) const {
  // Reads collection `at` the exact way; false once `each` asked to stop.
  auto exact = [&](size_t at) {
    auto read =
        exactExportRead(collectionIDs[at], [&](const ExportedRequest& r) { return each(at, r); });
    if (!read.status) failed(at, read.status.error());
    return !read.stopped;
  };
  if (db.IsPostgres()) {
    for (size_t i = 0; i < collectionIDs.size(); ++i) {
      if (!exact(i)) return {};
    }
    return {};
  }
  static const std::string query = exportBatchQuery();
  constexpr size_t kClasses = 8, kOrder = 9;  // columns of the query
  const ScanClasses scans = scanClasses(db);
  sql::Args args(kExportBatch);
  size_t start = 0;
  while (start < collectionIDs.size()) {
    const size_t n = std::min(kExportBatch, collectionIDs.size() - start);
    for (size_t i = 0; i < kExportBatch; ++i) {
      args[i] = i < n ? sql::Value(collectionIDs[start + i]) : sql::Value();
    }
    // The collection being read and the rows of it given so far: the ones
    // before it are complete once its first row came.
    std::optional<size_t> current;
    size_t given = 0;
    enum class Stop { kNone, kExact, kGone, kLost } stop = Stop::kNone;
    std::optional<ExportFields> fields;
    ExportOrder order;
    auto st = db.QueryEach(
        query, args, [&](const std::vector<sql::Column>& columns, std::vector<sql::Value>& row) {
          const auto pos = static_cast<size_t>(row[0].integer());
          const bool first = pos != current;
          if (first) {
            if (current && pos < *current) {
              stop = Stop::kLost;
              return false;
            }
            current = pos;
            given = 0;
          }
          const auto& classes = row[kClasses];
          if (classes.kind() != sql::Value::Kind::kInteger || !scans.Scans(classes.integer()) ||
              row[1].is_null() || row[2].is_null() || row[3].is_null()) {
            stop = Stop::kExact;
            return false;
          }
          if (first) {
            order.Start(row, kOrder);
          } else if (!order.Advance(row, kOrder)) {
            stop = Stop::kExact;
            return false;
          }
          if (!fields) fields.emplace(columns, 1);
          RowScanner s(columns, row);
          if (!each(start + pos, fields->Read(s, row))) {
            stop = Stop::kGone;
            return false;
          }
          ++given;
          return true;
        });
    if (stop == Stop::kGone) return {};
    if (stop == Stop::kLost) {
      return base::fail("the requests of the collections came out of their order");
    }
    if (st && stop == Stop::kNone) {
      start += n;
      continue;
    }
    if (!st && !current) {
      // The query gave nothing (a connection without storage_classes, say):
      // the rest is read the exact way.
      for (size_t i = start; i < collectionIDs.size(); ++i) {
        if (!exact(i)) return {};
      }
      return {};
    }
    // A row that might not scan or came out of order, or a read that
    // failed: the collection it was in is read again the exact way, from
    // its start, and the batch goes on after it.
    const size_t at = start + *current;
    if (given > 0) restart(at);
    if (!exact(at)) return {};
    start = at + 1;
  }
  return {};
}

base::Status RequestRepository::EachForExport(
    const std::string& collectionID,
    const std::function<void(const ExportedRequest&)>& each) const {
  return exactExportRead(collectionID,
                         [&](const ExportedRequest& r) {
                           each(r);
                           return true;
                         })
      .status;
}

base::Status RequestRepository::orderedKeys(const std::string& collectionID,
                                            const std::string& columns,
                                            const base::sql::RowFunc& each,
                                            const std::function<void()>& restart) const {
  const std::string select = std::string("SELECT ") + columns + (columns.empty() ? "" : ", ");
  if (!db.IsPostgres()) {
    // The index gives a collection's rows in rowid order, which is the
    // list's for rows made in their order (as an import makes them): read
    // so, each row checked to follow the one before it as ExportOrder says,
    // they need no sort. Only when one does not, they are read again sorted.
    std::optional<ExportOrder> order;
    bool inOrder = true;
    auto st = db.QueryEach(
        select + "sort_order, created_at, rowid FROM requests WHERE collection_id = $1",
        {collectionID}, [&](const std::vector<sql::Column>& cols, std::vector<sql::Value>& row) {
          const size_t at = row.size() - 3;
          const auto created = row[at + 1].kind();
          if (row[at].kind() != sql::Value::Kind::kInteger ||
              (created != sql::Value::Kind::kText && created != sql::Value::Kind::kInteger)) {
            inOrder = false;
          } else if (!order) {
            order.emplace().Start(row, at);
          } else {
            inOrder = order->Advance(row, at);
          }
          return inOrder && each(cols, row);
        });
    if (!st || inOrder) return st;
    restart();
  }
  // GetByCollection's order. SQLite's sort keeps the index's order, the
  // rowid's, for ties; it is said here, so that the keys sort alone the same.
  return db.QueryEach(select + batchKey() +
                          " FROM requests WHERE collection_id = $1 ORDER BY sort_order ASC, "
                          "created_at ASC" +
                          (db.IsPostgres() ? "" : ", rowid ASC"),
                      {collectionID}, each);
}

base::Status RequestRepository::EachForExportLarge(
    const std::string& collectionID,
    const std::function<bool(const ExportedRequest&)>& each) const {
  // Every column scanExportRow looks at, in kExportColumns' places; the
  // texts are not read yet (only whether they are NULL matters).
  auto nullOnly = [](std::initializer_list<const char*> texts) {
    std::string q;
    for (const char* text : texts) {
      q += std::string("CASE WHEN ") + text + " IS NULL THEN NULL ELSE 0 END, ";
    }
    return q;
  };
  static const std::string checked =
      nullOnly({"id", "collection_id", "user_id", "name", "method", "url"}) +
      "NULL, NULL, NULL, NULL, timeout_ms, follow_redirects, sort_order, version, created_at, "
      "updated_at";
  // Then the same with the written texts, checked again.
  static const std::string written =
      nullOnly({"id", "collection_id", "user_id"}) +
      "name, method, url, headers, body_type, body_content, auth_type, timeout_ms, "
      "follow_redirects, sort_order, version, created_at, updated_at";
  BatchKeys keys;
  std::optional<base::Error> scanFailure;
  auto st = orderedKeys(
      collectionID, checked,
      [&](const std::vector<sql::Column>& columns, std::vector<sql::Value>& row) {
        keys.Add(row.back());
        RowScanner s(columns, row);
        if (auto failed = scanExportRow(s, row); !failed) {
          scanFailure = failed.error();
          return false;
        }
        return true;
      },
      [&] { keys = {}; });
  if (!st) return base::fail_wrap("failed to query requests", st.error());
  if (scanFailure) return base::fail_wrap("failed to scan request", *scanFailure);
  std::optional<ExportFields> fields;
  return eachBatch(keys, written,
                   [&](const std::vector<sql::Column>& columns,
                       std::vector<std::vector<sql::Value>>& rows) -> base::Result<BatchDone> {
                     if (!fields) fields.emplace(columns, 3);
                     for (auto& row : rows) {
                       RowScanner s(columns, row);
                       if (auto failed = scanExportRow(s, row); !failed) {
                         return base::fail_wrap("failed to scan request", failed.error());
                       }
                       if (!each(fields->Read(s, row))) return BatchDone{false, 0};
                     }
                     return BatchDone{true, 0};
                   });
}

base::Result<std::vector<models::Example>> RequestRepository::getExamplesForRequest(
    const std::string& requestID) const {
  auto rows = db.Query(
      "SELECT id, request_id, name, status_code, status_text, headers, body, created_at FROM "
      "request_examples "
      "WHERE request_id = $1 ORDER BY created_at DESC",
      {requestID});
  if (!rows) return base::fail(rows.error());
  std::vector<models::Example> out;
  out.reserve(rows->size());
  for (const auto& row : rows->rows) {
    auto e = scanExample(rows->columns, row);
    if (!e) return base::fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

base::Result<models::Request> RequestRepository::GetByID(const std::string& id) const {
  auto row = db.QueryRow(std::string("SELECT ") + kColumns + " FROM requests WHERE id = $1", {id});
  if (!row) {
    if (row.error().is(base::ErrorKind::kNoRows)) return base::fail(notFound());
    return base::fail_wrap("failed to get request", row.error());
  }
  auto r = scanRequest(row->columns, row->values);
  if (!r) return base::fail_wrap("failed to get request", r.error());
  return r;
}

constexpr const char* kInsert =
    "INSERT INTO requests (id, collection_id, user_id, name, description, method, url, headers, "
    "body_type, body_content, body_form_data, auth_type, auth_config, timeout_ms, "
    "follow_redirects, post_request_script, pre_request_script, sort_order) VALUES ($1, $2, $3, "
    "$4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18)";

base::Result<models::Request> RequestRepository::Create(const std::string& userID,
                                                        const models::RequestInput& in) const {
  const std::string id = base::NewUUID();
  sql::Args args{id, in.CollectionID, userID};
  for (auto& v : contentArgs(in)) args.push_back(std::move(v));
  auto row = db.QueryRow(std::string(kInsert) + " RETURNING " + kColumns, args);
  if (!row) return base::fail_wrap("failed to create request", row.error());
  auto r = scanRequest(row->columns, row->values);
  if (!r) return base::fail_wrap("failed to create request", r.error());
  queueRequest(db, *r, "create");
  return r;
}

PreparedRecord RequestRepository::Prepare(const std::string& userID,
                                          const models::RequestInput& in) {
  PreparedRecord out;
  out.ID = base::NewUUID();
  // The record as the columns give it back (see scanRequest).
  auto text = [](const std::optional<std::string>& s) {
    return s ? models::NullString::Of(*s) : models::NullString{};
  };
  auto raw = [](const std::string& s) {
    return s.empty() ? models::NullString{} : models::NullString::Of(s);
  };
  models::Request r;
  r.ID = out.ID;
  r.CollectionID = in.CollectionID;
  r.UserID = userID;
  r.Name = in.Name;
  r.Description = text(in.Description);
  r.Method = in.Method;
  r.URL = in.URL;
  r.Headers = ensureJSON(in.Headers, "[]");
  r.BodyType = text(in.BodyType);
  r.BodyContent = text(in.BodyContent);
  r.BodyFormData = raw(in.BodyFormData);
  r.AuthType = text(in.AuthType);
  r.AuthConfig = raw(in.AuthConfig);
  r.TimeoutMs = in.TimeoutMs;
  r.FollowRedirects = in.FollowRedirects;
  r.PostRequestScript = text(in.PostRequestScript);
  r.PreRequestScript = text(in.PreRequestScript);
  r.SortOrder = in.SortOrder;
  r.Version = 1;  // the column's default
  if (auto payload = requestSyncPayloadText(r)) {
    out.SyncPayload = std::move(*payload);
  } else {
    logNotQueued("request", r.ID, "create", payload.error());
  }
  out.Args = {out.ID, in.CollectionID, userID};
  for (auto& v : contentArgs(in)) out.Args.push_back(std::move(v));
  return out;
}

base::Status RequestRepository::InsertPrepared(std::span<const PreparedRecord> records) const {
  for (const auto& r : records) {
    auto st = db.Exec(kInsert, r.Args);
    if (!st) return base::fail_wrap("failed to create request", st.error());
    // The write's own transaction: without its queue row the record goes too.
    if (r.SyncPayload) {
      if (auto q = db.EnqueueSyncText("request", r.ID, "create", *r.SyncPayload); !q) {
        return base::fail_wrap("failed to create request", q.error());
      }
    }
  }
  return {};
}

base::Status RequestRepository::saveVersion(const models::Request& req) const {
  auto r = db.Exec(
      "INSERT INTO request_versions (id, request_id, name, description, method, url, headers, "
      "body_type, "
      "body_content, body_form_data, auth_type, auth_config, created_at, created_by_user_id) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, CURRENT_TIMESTAMP, $13)",
      {base::NewUUID(), req.ID, req.Name, nullStringValue(req.Description), req.Method, req.URL,
       ensureJSON(req.Headers, "[]"), nullStringValue(req.BodyType),
       nullStringValue(req.BodyContent), nullStringValue(req.BodyFormData),
       nullStringValue(req.AuthType), nullStringValue(req.AuthConfig), req.UserID});
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<models::Request> RequestRepository::Update(const std::string& id,
                                                        const models::RequestInput& in) const {
  auto current = GetByID(id);
  if (!current)
    return base::fail_wrap("failed to fetch current request for versioning", current.error());
  if (auto st = saveVersion(*current); !st)
    return base::fail_wrap("failed to save request version", st.error());
  sql::Args args = contentArgs(in);
  args.push_back(id);
  auto row = db.QueryRow(
      std::string(
          "UPDATE requests SET name = $1, description = $2, method = $3, url = $4, headers = $5, "
          "body_type = $6, body_content = $7, body_form_data = $8, auth_type = $9, auth_config = "
          "$10, "
          "timeout_ms = $11, follow_redirects = $12, post_request_script = $13, pre_request_script "
          "= $14, "
          "sort_order = $15, version = version + 1, updated_at = CURRENT_TIMESTAMP WHERE id = $16 "
          "RETURNING ") +
          kColumns,
      args);
  if (!row) {
    if (row.error().is(base::ErrorKind::kNoRows)) return base::fail(notFound());
    return base::fail_wrap("failed to update request", row.error());
  }
  auto r = scanRequest(row->columns, row->values);
  if (!r) return base::fail_wrap("failed to update request", r.error());
  queueRequest(db, *r, "update");
  return r;
}

base::Status RequestRepository::Delete(const std::string& id) const {
  auto r = db.Exec("DELETE FROM requests WHERE id = $1", {id});
  if (!r) return base::fail_wrap("failed to delete request", r.error());
  if (r->rows_affected == 0) return base::fail(notFound());
  queueSync(db, "request", id, "delete");
  return {};
}

base::Result<std::vector<models::RequestVersion>> RequestRepository::GetVersions(
    const std::string& requestID) const {
  auto rows =
      db.Query(std::string("SELECT ") + kVersionContent +
                   ", created_at, created_by_user_id FROM request_versions WHERE request_id = $1 "
                   "ORDER BY created_at DESC",
               {requestID});
  if (!rows) return base::fail(rows.error());
  std::vector<models::RequestVersion> out;
  out.reserve(rows->size());
  for (const auto& row : rows->rows) {
    RowScanner s(rows->columns, row);
    models::RequestVersion v;
    scanVersionContent(s, v);
    v.CreatedAt = s.Time(12);
    v.CreatedByUserID = s.NullText(13);
    if (auto st = s.Err(); !st) return base::fail(st.error());
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<models::Request> RequestRepository::RevertToVersion(
    const std::string& versionID) const {
  return revert(versionID, std::nullopt);
}

base::Result<models::Request> RequestRepository::RevertToVersion(
    const std::string& requestID, const std::string& versionID) const {
  return revert(versionID, requestID);
}

base::Result<models::Request> RequestRepository::revert(
    const std::string& versionID, const std::optional<std::string>& requestID) const {
  const std::string select =
      std::string("SELECT ") + kVersionContent + " FROM request_versions WHERE id = $1";
  auto row = requestID ? db.QueryRow(select + " AND request_id = $2", {versionID, *requestID})
                       : db.QueryRow(select, {versionID});
  if (!row) return base::fail_wrap("version not found", row.error());
  RowScanner s(row->columns, row->values);
  models::RequestVersion v;
  scanVersionContent(s, v);
  // The version's own form-data and settings texts, an empty one included
  // (which then stores NULL, as any update would).
  const auto form = s.NullText(9);
  const auto auth = s.NullText(11);
  if (auto st = s.Err(); !st) return base::fail_wrap("version not found", st.error());

  auto current = GetByID(v.RequestID);
  if (!current) return base::fail_wrap("request not found", current.error());

  models::RequestInput in;
  in.CollectionID = current->CollectionID;
  in.Name = v.Name;
  in.Description = optionalOf(v.Description);
  in.Method = v.Method;
  in.URL = v.URL;
  in.Headers = ensureJSON(v.Headers, "[]");
  in.BodyType = optionalOf(v.BodyType);
  in.BodyContent = optionalOf(v.BodyContent);
  in.BodyFormData = form.String;
  in.AuthType = optionalOf(v.AuthType);
  in.AuthConfig = auth.String;
  in.TimeoutMs = current->TimeoutMs;
  in.FollowRedirects = current->FollowRedirects;
  in.SortOrder = current->SortOrder;
  in.PreRequestScript = optionalOf(current->PreRequestScript);
  in.PostRequestScript = optionalOf(current->PostRequestScript);
  return Update(v.RequestID, in);
}

}  // namespace velquin::repository
