// The administration API (/api/v1/admin): installation-wide counts, users,
// organizations (teams on SQLite), audit-log rows, and a user's status and
// an organization's plan. Only system administrators, named by the setting
// ADMIN_USER_IDS (comma-separated user ids, no default), may call it.
//
// Owned by the handlers package; one instance built with the router. It holds
// the Manager (the admin store reads through it) and the administrators'
// list, fixed when it is made, so its operations run concurrently on request
// threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/database/manager.hpp"
#include "internal/web/web.hpp"

namespace velquin::handlers {

// True when the id is listed in `adminUserIDs` (ADMIN_USER_IDS: comma-separated,
// blanks around each id ignored).
bool isSystemAdmin(const std::string& userID, std::string_view adminUserIDs);

class AdminHandler {
 public:
  AdminHandler(database::Manager& db, std::string adminUserIDs)
      : db_(db), adminUserIDs_(std::move(adminUserIDs)) {}

  void GetStats(web::Context& c);
  void ListUsers(web::Context& c);
  void UpdateUserStatus(web::Context& c);
  void ListOrganizations(web::Context& c);
  void UpdateOrganizationPlan(web::Context& c);
  void ListAuditLogs(web::Context& c);

 private:
  // Answers 401, 403 or 500 and returns null unless the caller is a system
  // administrator and a database is connected.
  database::Handle admitted(web::Context& c);
  using UpdateFn = base::Status (*)(database::DB&, const std::string& id, const std::string& value);
  void updateOne(web::Context& c, const char* key, std::initializer_list<std::string_view> allowed,
                 UpdateFn store);

  database::Manager& db_;
  const std::string adminUserIDs_;
};

std::unique_ptr<AdminHandler> NewAdminHandler(database::Manager& db, std::string adminUserIDs);

}  // namespace velquin::handlers
