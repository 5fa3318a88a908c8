// The users and teams store of the sign-in and team routes: a caller's row
// in `users` and a team created together with its owner's membership.
//
// Owned by the repository package; one instance built with the router over
// the shared Manager. It holds no state besides the Manager, so it may be
// called from many request threads at once.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/user.hpp"
#include "internal/models/work.hpp"

namespace velquin::repository {

using models::User;

struct Team {
  std::string ID;
  std::string Name;
  std::string OwnerID;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

inline constexpr const char* kTeamRoleAdmin = "admin";

nlohmann::ordered_json ToJSON(const User& u);
nlohmann::ordered_json ToJSON(const Team& t);

class UserRepository {
 public:
  explicit UserRepository(database::Manager& db) : db_(db) {}

  // Creates or refreshes the row of `u.FirebaseUID` and sets `u.ID` to the
  // stored id (the first sign-in's). On SQLite the provider's uid is the row id.
  base::Status UpsertUser(User& u);
  // Inserts the team and its owner as "admin" in one transaction. `ownerUID`
  // is the provider's uid; on PostgreSQL it is mapped to the user's id first,
  // which becomes `t.OwnerID`.
  base::Status CreateTeam(Team& t, const std::string& ownerUID);

 private:
  database::Manager& db_;
};

std::unique_ptr<UserRepository> NewUserRepository(database::Manager& db);

// The owner as the one member of a project without an organization; none
// when the owner has no users row. Listing every account here would hand
// each caller the whole server's e-mail addresses.
base::Result<std::vector<models::ProjectMember>> ownerAsMember(database::Manager& db,
                                                               const std::string& ownerID);

}  // namespace velquin::repository
