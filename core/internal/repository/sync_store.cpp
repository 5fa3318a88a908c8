// Who the caller is on this server and what they belong to: the questions
// every sync route and the hub ask.
#include "internal/repository/sync_store.hpp"

namespace velquin::repository {

std::string resolveUser(database::DB& db, const std::string& rawID) {
  // A server id wins over a provider id that happens to be the same text.
  auto row = db.QueryRow(
      "SELECT id FROM users WHERE id = $1 OR firebase_uid = $1 ORDER BY (id = $1) DESC LIMIT 1",
      {rawID});
  if (!row || row->values.empty()) return rawID;
  std::string id = (*row)[0].AsText();
  return id.empty() ? rawID : id;
}

std::vector<std::string> activeOrganizations(database::DB& db, const std::string& userID) {
  std::vector<std::string> out;
  auto rows = db.Query(
      "SELECT organization_id FROM organization_members WHERE user_id = $1 AND status = 'active'",
      {userID});
  if (!rows) return out;
  for (const auto& r : rows->rows) {
    if (r.empty() || r[0].kind() != base::sql::Value::Kind::kText) continue;
    out.push_back(r[0].text());
  }
  return out;
}

std::unordered_set<std::string> activeMembers(database::DB& db, const std::string& organizationID) {
  std::unordered_set<std::string> members;
  auto rows = db.Query(
      "SELECT user_id FROM organization_members WHERE organization_id = $1 AND status = "
      "'active'",
      {organizationID});
  if (rows) {
    for (const auto& r : rows->rows) {
      if (!r.empty()) members.insert(r[0].AsText());
    }
  }
  return members;
}

bool hasOrganizationSupport(database::DB& db) {
  auto pg = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_name = "
      "'organization_members')");
  if (pg && !pg->values.empty()) return (*pg)[0].AsBool().value_or(false);
  auto lite = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
      "'organization_members')");
  if (lite && !lite->values.empty()) return (*lite)[0].AsBool().value_or(false);
  return false;
}

}  // namespace velquin::repository
