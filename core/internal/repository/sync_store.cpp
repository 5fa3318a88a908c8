// Who the caller is on this server and what they belong to: the questions
// every sync route and the hub ask.
#include "internal/repository/sync_store.hpp"

#include <fmt/format.h>

namespace velquin::repository {

base::Result<std::string> resolveUser(database::DB& db, const std::string& rawID) {
  // The sidecar's SQLite `users` keeps no provider ids: every id is its own.
  if (db.Type() == database::kSQLite) return rawID;
  // A server id wins over a provider id that happens to be the same text.
  auto row = db.QueryRow(
      "SELECT id FROM users WHERE id = $1 OR firebase_uid = $1 ORDER BY (id = $1) DESC LIMIT 1",
      {rawID});
  if (!row) {
    if (row.error().is(base::ErrorKind::kNoRows)) return rawID;
    return base::fail_wrap("resolve user", row.error());
  }
  if (row->values.empty()) return rawID;
  std::string id = (*row)[0].AsText();
  return id.empty() ? rawID : id;
}

base::Result<std::vector<std::string>> activeOrganizations(database::DB& db,
                                                           const std::string& userID) {
  std::vector<std::string> out;
  auto rows = db.Query(
      "SELECT organization_id FROM organization_members WHERE user_id = $1 AND status = 'active'",
      {userID});
  if (!rows) return base::fail_wrap("read organization memberships", rows.error());
  for (const auto& r : rows->rows) {
    if (r.empty() || r[0].kind() != base::sql::Value::Kind::kText) continue;
    out.push_back(r[0].text());
  }
  return out;
}

base::Result<std::unordered_set<std::string>> activeMembers(database::DB& db,
                                                            const std::string& organizationID) {
  std::unordered_set<std::string> members;
  auto rows = db.Query(
      "SELECT user_id FROM organization_members WHERE organization_id = $1 AND status = "
      "'active'",
      {organizationID});
  if (!rows) return base::fail_wrap("read organization members", rows.error());
  for (const auto& r : rows->rows) {
    if (!r.empty()) members.insert(r[0].AsText());
  }
  return members;
}

base::Result<bool> hasOrganizationSupport(database::DB& db) {
  auto pg = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_name = "
      "'organization_members')");
  if (pg && !pg->values.empty()) return (*pg)[0].AsBool().value_or(false);
  auto lite = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
      "'organization_members')");
  if (lite && !lite->values.empty()) return (*lite)[0].AsBool().value_or(false);
  // Neither catalogue answered: the database is not reachable, which is no
  // "no organizations".
  auto text = [](const auto& answer) {
    return answer ? std::string("no answer") : answer.error().text();
  };
  return base::fail(fmt::format("check organization support: {}; {}", text(pg), text(lite)));
}

}  // namespace velquin::repository
