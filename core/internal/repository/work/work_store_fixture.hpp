// Test fixture of the work stores: StoreTest plus users, organizations
// (SQLite: teams) and memberships written in each engine's own columns, and
// readers of what a write left behind (activities in write order,
// notifications, bus events). Used by one test thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/realtime/notifications.hpp"
#include "internal/realtime/tasks.hpp"
#include "internal/repository/store_fixture.hpp"
#include "internal/repository/work/task_repo.hpp"

namespace velquin::repository::testing {

class WorkStoreTest : public StoreTest {
 protected:
  void addUser(const std::string& id, const std::string& email,
               std::optional<std::string> name = std::nullopt,
               std::optional<std::string> avatar = std::nullopt) {
    // The schemas name the columns differently, but the placeholders stand in the same order, so
    // one argument list serves both engines.
    exec(sqlite()
             ? "INSERT INTO users (id, email, name, avatar_url) VALUES ($1, $2, $3, $4)"
             : "INSERT INTO users (id, email, display_name, photo_url) VALUES ($1, $2, $3, $4)",
         {id, email, name, avatar});
  }

  // The id doubles as the name and, on PostgreSQL, as the slug: $1 is repeated, so both statements
  // take two arguments. The owner gets no membership row; a test that wants one calls addMember.
  void addOrganization(const std::string& id, const std::string& ownerID) {
    exec(sqlite() ? "INSERT INTO teams (id, name, owner_id) VALUES ($1, $1, $2)"
                  : "INSERT INTO organizations (id, name, slug, owner_id) VALUES ($1, $1, $1, $2)",
         {id, ownerID});
  }

  void addMember(const std::string& orgID, const std::string& userID) {
    // PostgreSQL's row is also given an id built from the pair, such as "org/u1". The arguments
    // are chosen by the same condition as the statement, so their number fits its placeholders.
    exec(sqlite() ? "INSERT INTO team_members (team_id, user_id) VALUES ($1, $2)"
                  : "INSERT INTO organization_members (id, organization_id, user_id) VALUES ($1, "
                    "$2, $3)",
         sqlite() ? base::sql::Args{orgID, userID}
                  : base::sql::Args{orgID + "/" + userID, orgID, userID});
  }

  models::Project project(const std::string& userID, std::optional<std::string> org = std::nullopt,
                          const std::string& name = "P") {
    models::ProjectInput in;
    in.Name = name;
    in.OrganizationID = std::move(org);
    auto p = ProjectRepository(mgr_).Create(userID, in);
    EXPECT_TRUE(p) << p.error().text();
    return p.value_or(models::Project{});
  }

  // Goes through the real Create, so it also leaves an activity, a sync entry and, for a
  // subscriber already listening, a "created" event; tests that count those must allow for it. A
  // failed create is recorded and an empty task returned, and the test runs on.
  models::Task task(const std::string& projectID, const std::string& title = "T") {
    models::TaskInput in;
    in.ProjectID = projectID;
    in.Title = title;
    auto t = TaskRepository(mgr_).Create("creator", in);
    EXPECT_TRUE(t) << t.error().text();
    return t.value_or(models::Task{});
  }

  // Action and details of the task's activities in the order they were written.
  std::vector<ActivityChange> activities(const std::string& taskID) {
    // SQLite sorts by rowid, which follows insertion, so rows with equal created_at values still
    // come out in write order.
    auto rows = mgr_.Query(std::string("SELECT action, details FROM task_activities WHERE task_id "
                                       "= $1 ORDER BY ") +
                               (sqlite() ? "rowid" : "created_at"),
                           {taskID});
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<ActivityChange> out;
    if (rows) {
      for (const auto& r : rows->rows) out.push_back({r[0].AsText(), r[1].AsText()});
    }
    return out;
  }

  // Empties the subscription: a second call gives only the events published since the first.
  static std::vector<std::string> taken(const std::shared_ptr<realtime::Subscription>& sub) {
    std::vector<std::string> out;
    for (const auto& m : sub->Take()) out.push_back(*m);
    return out;
  }
};

}  // namespace velquin::repository::testing
