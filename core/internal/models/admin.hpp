// The rows the administration API lists: installation-wide counts, users,
// organizations (teams on SQLite) and audit-log entries. Owned by the models
// package; the admin store fills them, the admin handler writes them. Plain
// values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/time.hpp"

namespace velquin::models {

struct AdminStats {
  int64_t Users = 0;
  int64_t Organizations = 0;
  int64_t AccessKeys = 0;
  int64_t AuditLogs = 0;
};

struct AdminUser {
  std::string ID;
  std::string Email;
  std::optional<std::string> DisplayName;
  std::optional<std::string> PhotoURL;
  std::string Status;
  base::Time CreatedAt;
  std::optional<base::Time> LastLogin;
  int64_t OrgCount = 0;
};

struct AdminOrganization {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string OwnerID;
  std::string Plan;
  base::Time CreatedAt;
  int64_t MemberCount = 0;
  std::string Status;
};

// id, user_id, action, resource_type, resource_id, ip_address, user_agent,
// status and details as text (NULL: ""), then the time.
struct AdminAuditLog {
  std::array<std::string, 9> Fields;
  base::Time CreatedAt;
};

}  // namespace velquin::models
