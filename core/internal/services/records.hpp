// The account records of a team server (organizations, members,
// invitations; users are models::User) with their JSON forms, the clock the services read, and the
// column readers the services share. Owned by the services package. Plain
// values and pure functions; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sql.hpp"
#include "base/time.hpp"
#include "internal/models/user.hpp"

namespace velquin::services {

// Organization roles and the one membership status the services write.
inline constexpr const char* kRoleOwner = "owner";
inline constexpr const char* kRoleAdmin = "admin";
inline constexpr const char* kRoleMember = "member";
inline constexpr const char* kRoleViewer = "viewer";
inline constexpr const char* kStatusActive = "active";

// One reading of "now" per operation. Null means the system clock.
using Clock = std::function<base::Time()>;

// The clock's reading cut to microseconds, the precision PostgreSQL keeps,
// so a record built in memory equals the row read back.
base::Time readClock(const Clock& clock);

struct Organization {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string OwnerID;
  std::string Plan;
  std::optional<std::string> StripeCustomerID;  // never filled by these services
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct Member {
  std::string ID;
  std::string OrganizationID;
  std::string UserID;
  std::string Role;
  std::optional<std::string> InvitedBy;
  std::optional<base::Time> InvitedAt;
  std::optional<base::Time> JoinedAt;
  std::string Status;
  base::Time CreatedAt;
  std::string Email;  // left out of the JSON when empty
  std::optional<std::string> DisplayName;
  std::optional<std::string> AvatarURL;
};

using models::User;

struct Invitation {
  std::string ID;
  std::string OrganizationID;
  std::string Email;
  std::string Role;
  std::string InvitedBy;
  std::string Token;
  base::Time ExpiresAt;
  std::optional<base::Time> AcceptedAt;
  base::Time CreatedAt;
  std::string OrganizationName;  // joined reads only; left out when empty
  std::optional<std::string> InviterName;
};

// Optional fields are left out when absent, never written as null.
base::ordered_json ToJSON(const Organization& o);
base::ordered_json ToJSON(const Member& m);
base::ordered_json ToJSON(const User& u);
base::ordered_json ToJSON(const Invitation& i);

// A list answer: null when there is nothing to list.
template <typename T>
base::ordered_json ListJSON(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  base::ordered_json a = base::ordered_json::array();
  for (const auto& v : list) a.push_back(ToJSON(v));
  return a;
}

// Reads the columns of one result row in order; the first unreadable value
// (a time that does not parse) is kept and reported by Err().
class Columns {
 public:
  Columns(const std::vector<base::sql::Column>& columns,
          const std::vector<base::sql::Value>& values)
      : columns_(columns), values_(values) {}

  std::string Text();  // NULL reads as ""
  std::optional<std::string> NullText();
  bool Bool();  // NULL reads as false
  base::Time Time();
  std::optional<base::Time> NullTime();
  base::Status Err() const;

 private:
  const base::sql::Value& next();
  std::string_view type() const;

  const std::vector<base::sql::Column>& columns_;
  const std::vector<base::sql::Value>& values_;
  size_t at_ = 0;
  std::optional<base::Error> err_;
};

}  // namespace velquin::services
