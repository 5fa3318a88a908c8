/*
 * Checks the rules for project and task input, the JSON and change texts built from records, and
 * then the two stores against a database. The plain tests need no database; the parameterised ones
 * run once on SQLite and once on PostgreSQL. A store test writes through a repository and then
 * looks at what the write left: the returned record, the row read back, the activities, the sync
 * queue and the bus events. Queue contents are asserted on SQLite alone. Subscriptions and row
 * counts are taken just before the write under test, so that only its own traces are compared.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/uuid.hpp"
#include "internal/repository/work/project_repo.hpp"
#include "internal/repository/work/task_repo.hpp"
#include "internal/repository/work/work_store_fixture.hpp"

namespace velquin::repository {
namespace {

using base::ordered_json;
using models::NullString;
using Opt = std::optional<std::string>;

TEST(WorkInputRules, NormalisersAndNullableText) {
  using Fn = std::function<std::string(const Opt&)>;
  const Fn vis = normalizeProjectVisibility, pstatus = normalizeProjectStatus,
           tstatus = normalizeTaskStatus, prio = normalizeTaskPriority;
  struct Case {
    const char* name;
    Fn fn;
    Opt in;
    std::string want;
  } cases[] = {
      {"visibility absent", vis, std::nullopt, "workspace"},
      {"visibility private shouted", vis, "  PRIVATE ", "private"},
      {"visibility other word", vis, "public", "workspace"},
      {"project status absent", pstatus, std::nullopt, "active"},
      {"project status archived", pstatus, "Archived", "archived"},
      {"project status other", pstatus, "deleted", "active"},
      {"task status absent", tstatus, std::nullopt, "todo"},
      {"task status blank", tstatus, " \t", "todo"},
      {"task status any text", tstatus, " In Progress ", "in progress"},
      {"task status unicode", tstatus, "ÉTÉ", "été"},
      {"priority absent", prio, std::nullopt, "medium"},
      {"priority urgent shouted", prio, "URGENT", "urgent"},
      {"priority low", prio, " low", "low"},
      {"priority high", prio, "High", "high"},
      {"priority unknown", prio, "critical", "medium"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.name;

  // What is bound to a nullable column: blank text becomes NULL, other text loses its outer blanks
  // but keeps the inner ones, so "  a b " is stored as "a b".
  EXPECT_TRUE(nullableString(std::nullopt).is_null());
  EXPECT_TRUE(nullableString(" \n ").is_null());
  EXPECT_EQ(nullableString("  a b ").text(), "a b");
  // For display, an absent value and a blank one give the same empty text, so a change text cannot
  // tell them apart.
  EXPECT_EQ(nullableDisplay({}), "");
  EXPECT_EQ(nullableDisplay(NullString::Of("  x ")), "x");
  EXPECT_EQ(nullableDisplay(NullString::Of("   ")), "");
}

// The records are compared as dumped text, not as JSON values, so a field that moves, disappears
// or changes its shape fails the test.
TEST(WorkJSON, EveryFieldInOrderOptionalReferencesLeftOut) {
  models::Task t;
  t.ID = "t";
  t.ProjectID = "p";
  t.UserID = "u";
  t.Title = "T";
  t.Status = "todo";
  t.Priority = "medium";
  // The one nullable text that is set, so that the expected JSON shows both forms: Valid true with
  // the text, and Valid false with an empty String.
  t.Tags = NullString::Of("a");
  t.SortOrder = 2;
  t.CreatedAt = *base::Time::ParseRFC3339("2024-05-01T10:00:00.5Z");
  t.UpdatedAt = *base::Time::ParseRFC3339("2024-05-01T10:00:00Z");
  EXPECT_EQ(models::ToJSON(t).dump(),
            R"({"id":"t","project_id":"p","user_id":"u","title":"T",)"
            R"("description":{"String":"","Valid":false},"status":"todo","priority":"medium",)"
            R"("assignee_id":{"String":"","Valid":false},)"
            R"("due_date":{"Time":"0001-01-01T00:00:00Z","Valid":false},)"
            R"("request_id":{"String":"","Valid":false},"attachments":{"String":"","Valid":false},)"
            R"("tags":{"String":"a","Valid":true},"sort_order":2,)"
            R"("created_at":"2024-05-01T10:00:00.5Z","updated_at":"2024-05-01T10:00:00Z"})");

  // An activity's optional fields follow another rule than a task's: without a value the key is
  // left out altogether. Here the details are absent and the name is present; the second half
  // swaps the two.
  models::TaskActivity a{"a", "t", "u", "create", std::nullopt, t.UpdatedAt, "Ann"};
  EXPECT_EQ(models::ToJSON(a).dump(),
            R"({"id":"a","task_id":"t","user_id":"u","action":"create",)"
            R"("created_at":"2024-05-01T10:00:00Z","display_name":"Ann"})");
  a.Details = "Task created";
  a.DisplayName.reset();
  EXPECT_EQ(models::ToJSON(a).dump(),
            R"({"id":"a","task_id":"t","user_id":"u","action":"create","details":"Task created",)"
            R"("created_at":"2024-05-01T10:00:00Z"})");
}

// The common starting point of the change table. The due date is left absent and the sort order at
// 0, which is why those cases start from None and "0".
models::Task baseTask() {
  models::Task t;
  t.ProjectID = "p1";
  t.Title = "Write";
  t.Description = NullString::Of("old");
  t.Status = "todo";
  t.Priority = "medium";
  t.AssigneeID = NullString::Of("u1");
  t.RequestID = NullString::Of("r1");
  t.Attachments = NullString::Of(R"(["a.png"])");
  t.Tags = NullString::Of("x");
  return t;
}

// Dereferences the parse result unchecked, so the text must be a valid RFC 3339 time.
base::Time at(const char* rfc3339) { return *base::Time::ParseRFC3339(rfc3339); }

// Each case edits a copy of the base task and names the exact activities expected. A blank
// description counts as a change from "old" but is shown as None, and a due date is shown to the
// second: 10:00:00.5Z reads 10:00:00Z.
TEST(TaskChanges, ChangeActivityTable) {
  struct Case {
    const char* name;
    // Gets both sides, because the base task has no due date and moving one needs an old value
    // too.
    std::function<void(models::Task& o, models::Task& n)> edit;
    std::vector<ActivityChange> want;
  } cases[] = {
      {"nothing changed", [](auto&, auto&) {}, {}},
      {"project",
       [](auto&, auto& n) { n.ProjectID = "p2"; },
       {{"project_change", R"(Moved project from "p1" to "p2")"}}},
      {"title",
       [](auto&, auto& n) { n.Title = "Read"; },
       {{"title_change", R"(Renamed task from "Write" to "Read")"}}},
      {"description cleared",
       [](auto&, auto& n) { n.Description = {}; },
       {{"description_change", R"(Updated description from "old" to None)"}}},
      {"description blank is still present",
       [](auto&, auto& n) { n.Description = NullString::Of(" "); },
       {{"description_change", R"(Updated description from "old" to None)"}}},
      {"status",
       [](auto&, auto& n) { n.Status = "done"; },
       {{"status_change", R"(Moved status from "todo" to "done")"}}},
      {"priority",
       [](auto&, auto& n) { n.Priority = "urgent"; },
       {{"priority_change", R"(Changed priority from "medium" to "urgent")"}}},
      {"assignee trimmed for display",
       [](auto&, auto& n) { n.AssigneeID = NullString::Of(" u2 "); },
       {{"assignee_change", R"(Changed assignee from "u1" to "u2")"}}},
      {"due date set",
       [](auto&, auto& n) { n.DueDate = models::NullTime::Of(at("2024-05-01T10:00:00.5Z")); },
       {{"due_date_change", R"(Changed due date from None to "2024-05-01T10:00:00Z")"}}},
      {"due date moved, own offset shown",
       [](auto& o, auto& n) {
         o.DueDate = models::NullTime::Of(at("2024-05-01T10:00:00Z"));
         // 12:00 at +02:00 is 10:00Z on the next day, a different instant, so a change is
         // expected; the text keeps the offset the time came with.
         n.DueDate = models::NullTime::Of(at("2024-05-02T12:00:00+02:00"));
       },
       {{"due_date_change",
         R"(Changed due date from "2024-05-01T10:00:00Z" to "2024-05-02T12:00:00+02:00")"}}},
      {"due date same instant in another offset",
       [](auto& o, auto& n) {
         o.DueDate = models::NullTime::Of(at("2024-05-01T10:00:00Z"));
         // 12:00 less the two hours of offset is 10:00Z, the old value exactly. Due dates are
         // compared as instants, so the different spelling alone writes no activity.
         n.DueDate = models::NullTime::Of(at("2024-05-01T12:00:00+02:00"));
       },
       {}},
      {"request",
       [](auto&, auto& n) { n.RequestID = {}; },
       {{"request_change", R"(Changed linked request from "r1" to None)"}}},
      {"attachments replaced",
       [](auto&, auto& n) { n.Attachments = NullString::Of(R"(["b.png"])"); },
       {{"attachments_change",
         R"(Updated attachments from "attached files" to "attached files")"}}},
      {"attachments removed",
       [](auto&, auto& n) { n.Attachments = {}; },
       {{"attachments_change", R"(Updated attachments from "attached files" to None)"}}},
      {"tags",
       [](auto&, auto& n) { n.Tags = NullString::Of("x,y"); },
       {{"tags_change", R"(Changed tags from "x" to "x,y")"}}},
      {"status and order, in field order",
       [](auto&, auto& n) {
         // Set in the reverse of the expected order: the activities follow the fixed field order,
         // not the order of the edits.
         n.SortOrder = 3;
         n.Status = "done";
       },
       {{"status_change", R"(Moved status from "todo" to "done")"},
        {"sort_order_change", R"(Reordered task from "0" to "3")"}}},
  };
  for (const auto& c : cases) {
    // Fresh copies for every case; a shared pair would carry one case's edits into the next.
    models::Task o = baseTask(), n = baseTask();
    c.edit(o, n);
    EXPECT_EQ(taskChanges(o, n), c.want) << c.name;
  }
  // Blanks are looked at only to decide on None. The trimmed "u2" of the assignee case must
  // therefore be trimmed before the value gets here.
  EXPECT_EQ(quoteChangeValue(" a "), "\" a \"");  // shown untrimmed
  EXPECT_EQ(quoteChangeValue(" \t"), "None");
}

using ProjectStore = testing::WorkStoreTest;

// Each case fills an input and checks the record Create returns; the loop then reads the row again
// by its id and compares the two as JSON, so a value that is returned but not stored is caught.
TEST_P(ProjectStore, CreateStoresDefaultsAndNormalisedValues) {
  ProjectRepository repo(mgr_);
  struct Case {
    const char* name;
    std::function<void(models::ProjectInput&)> in;
    std::function<void(const models::Project&)> check;
  } cases[] = {
      {"defaults", [](auto&) {},
       [](const auto& p) {
         EXPECT_EQ(p.Visibility, "workspace");
         EXPECT_EQ(p.Status, "active");
         EXPECT_FALSE(p.Description.Valid);
         EXPECT_FALSE(p.OrganizationID.Valid);
         EXPECT_FALSE(p.Columns.Valid);
         EXPECT_EQ(p.SortOrder, 0);
       }},
      {"normalised words",
       [](auto& in) {
         in.Visibility = " PRIVATE ";
         in.Status = "Archived";
       },
       [](const auto& p) {
         EXPECT_EQ(p.Visibility, "private");
         EXPECT_EQ(p.Status, "archived");
       }},
      {"blank organization and columns are NULL, empty description stays",
       [](auto& in) {
         // Blank is not treated alike in all fields: an organization or column list of blanks
         // becomes NULL, while a description keeps even the empty string and a key keeps its outer
         // blanks.
         in.OrganizationID = "   ";
         in.Columns = " ";
         in.Description = "";
         in.Key = " K ";
       },
       [](const auto& p) {
         EXPECT_FALSE(p.OrganizationID.Valid);
         EXPECT_FALSE(p.Columns.Valid);
         EXPECT_EQ(p.Description, NullString::Of(""));
         EXPECT_EQ(p.Key, NullString::Of(" K "));  // stored as received
       }},
      {"columns trimmed, sort order kept",
       [](auto& in) {
         in.Columns = R"( ["todo","done"] )";
         in.SortOrder = 7;
       },
       [](const auto& p) {
         EXPECT_EQ(p.Columns, NullString::Of(R"(["todo","done"])"));
         EXPECT_EQ(p.SortOrder, 7);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::ProjectInput in;
    in.Name = c.name;
    c.in(in);
    auto p = repo.Create("u1", in);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_TRUE(base::IsUUID(p->ID));
    EXPECT_EQ(p->UserID, "u1");
    c.check(*p);
    auto got = repo.GetByID(p->ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(models::ToJSON(*got), models::ToJSON(*p));  // the stored row, read back alike
  }

  auto missing = repo.GetByID("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "project not found");

  if (!sqlite()) return;
  auto rows = syncRows();
  // One entry for each case, and none from the reads or from the lookup that missed.
  ASSERT_EQ(rows.size(), std::size(cases));
  // Looked up by the id in the queue entry, which ties the entry to its row; the payload must
  // equal the stored project as it reads now.
  auto first = repo.GetByID(rows[0].item_id);
  ASSERT_TRUE(first);
  EXPECT_EQ(rows[0].item_type, "project");
  EXPECT_EQ(rows[0].operation, "create");
  EXPECT_EQ(rows[0].payload, models::ToJSON(*first));
  // Every field, in table order, nullable ones as {"String","Valid"}.
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[0].payload.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "user_id", "organization_id", "name", "description",
                                      "key", "color", "icon", "visibility", "status", "columns",
                                      "sort_order", "created_at", "updated_at"}));
  // The first entry belongs to the "defaults" case, whose description was never set.
  EXPECT_EQ(rows[0].payload["description"].dump(), R"({"String":"","Valid":false})");
}

// A user sees his own projects, whatever their status, and those of organizations he is a member
// of, sorted by sort order.
TEST_P(ProjectStore, ListsOwnAndOrganizationProjectsInOrder) {
  ProjectRepository repo(mgr_);
  addUser("u1", "u1@example.com");
  addUser("u2", "u2@example.com");
  addOrganization("org", "u2");
  addMember("org", "u1");
  // The name carries the user and the sort order, so "u2-1" in the expected list tells whose
  // project it is and where it belongs.
  auto mk = [&](const std::string& user, Opt org, int64_t sort, Opt status = std::nullopt) {
    models::ProjectInput in;
    in.Name = user + "-" + std::to_string(sort);
    in.OrganizationID = org;
    in.SortOrder = sort;
    in.Status = status;
    // All are private, yet u1 is expected to see "u2-1": membership of the organization decides,
    // and the visibility word does not hide a project from members.
    in.Visibility = "private";
    auto p = repo.Create(user, in);
    EXPECT_TRUE(p) << p.error().text();
  };
  mk("u1", std::nullopt, 2, "archived");
  mk("u2", "org", 1);
  mk("u2", std::nullopt, 0);  // another user's, no organization
  mk("u2", "other-org", 3);   // an organization u1 is not in
  mk("u1", std::nullopt, 4);

  auto all = repo.GetAll("u1");
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> names;
  for (const auto& p : *all) names.push_back(p.Name);
  // The projects were created with the orders 2, 1, 0, 3, 4. Orders 0 and 3 belong to u2 outside
  // any organization of u1, and the rest must come back as 1, 2, 4, which creation order would not
  // give.
  EXPECT_EQ(names, (std::vector<std::string>{"u2-1", "u1-2", "u1-4"}));
  // A user without projects gets an empty list, not an error.
  EXPECT_TRUE(repo.GetAll("nobody")->empty());
}

TEST_P(ProjectStore, UpdateReplacesAndDeleteCascades) {
  ProjectRepository repo(mgr_);
  models::ProjectInput in;
  in.Name = "A";
  in.Description = "d";
  in.Color = "red";
  in.Status = "archived";
  in.SortOrder = 5;
  auto p = repo.Create("owner", in);
  ASSERT_TRUE(p);

  // Only the name is set. An update is a full replacement, so description and color must be
  // cleared and status and sort order return to their defaults, while the owner stays.
  models::ProjectInput next;
  next.Name = "B";
  auto up = repo.Update(p->ID, next);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->Name, "B");
  EXPECT_EQ(up->UserID, "owner");
  EXPECT_FALSE(up->Description.Valid);
  EXPECT_FALSE(up->Color.Valid);
  EXPECT_EQ(up->Status, "active");
  EXPECT_EQ(up->SortOrder, 0);
  auto missing = repo.Update("nope", next);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "project not found");

  // Created before the subscription and before the count, so that its own event and queue entry
  // are not taken for traces of the delete.
  auto t = task(p->ID);
  auto events = realtime::SubscribeTasks(p->ID);
  const size_t queued = syncRows().size();
  ASSERT_TRUE(repo.Delete(p->ID));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_activities"), 0);
  EXPECT_TRUE(taken(events).empty());  // the cascade publishes nothing
  realtime::UnsubscribeTasks(p->ID, events);
  // A project delete that finds no row queues nothing, as the count below confirms.
  // TaskRepository::Delete differs: it queues before it looks at the number of rows.
  auto again = repo.Delete(p->ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "project not found");

  if (!sqlite()) return;
  auto rows = syncRows();
  ASSERT_EQ(rows.size(),
            queued + 1);  // the project's delete alone: no task rows, none for the miss
  EXPECT_EQ(rows.back().item_type, "project");
  EXPECT_EQ(rows.back().operation, "delete");
  EXPECT_EQ(rows.back().payload.dump(), "{}");
  EXPECT_EQ(rows[1].operation, "update");
  EXPECT_EQ(rows[1].payload["name"], "B");
}

// A project without an organization has its owner as the only member. With one, the membership
// rows alone count: u1 owns both the project and "org" but has no row there, so only u2 is listed,
// and "empty-org" gives an empty list.
TEST_P(ProjectStore, MembersOfTheOrganizationOrTheOwnerAlone) {
  ProjectRepository repo(mgr_);
  addUser("u1", "u1@example.com", "One", "http://pic/1");
  addUser("u2", "u2@example.com");
  addOrganization("org", "u1");
  addOrganization("empty-org", "u1");
  addMember("org", "u2");

  auto ids = [&](const std::string& projectID) {
    std::vector<std::string> out;
    auto m = repo.GetMembers(projectID);
    EXPECT_TRUE(m) << m.error().text();
    // The fallback to an empty list keeps a failed lookup from being dereferenced; the failure
    // itself is already recorded above.
    for (const auto& x : m.value_or(std::vector<models::ProjectMember>{})) out.push_back(x.ID);
    // Sorted because this test makes no claim about the order of members.
    std::sort(out.begin(), out.end());
    return out;
  };
  auto owner = repo.GetMembers(project("u1").ID);
  ASSERT_TRUE(owner);
  ASSERT_EQ(owner->size(), 1u);
  EXPECT_EQ(
      models::ToJSON(owner->front()).dump(),
      R"({"id":"u1","email":"u1@example.com","display_name":"One","avatar_url":"http://pic/1"})");
  EXPECT_EQ(ids(project("u2").ID), std::vector<std::string>{"u2"});
  EXPECT_EQ(ids(project("u1", "org").ID), std::vector<std::string>{"u2"});
  EXPECT_TRUE(ids(project("u1", "empty-org").ID).empty());
  auto missing = repo.GetMembers("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "project not found");
}

using TaskStore = testing::WorkStoreTest;

// Follows each create through its four traces: the stored row, one "create" activity, one
// "created" event and, on SQLite, one queue entry whose payload is the returned task.
TEST_P(TaskStore, CreateNormalisesAndLeavesOneTrailEach) {
  TaskRepository repo(mgr_);
  const auto p = project("u1");
  struct Case {
    const char* name;
    std::function<void(models::TaskInput&)> in;
    std::function<void(const models::Task&)> check;
  } cases[] = {
      {"defaults", [](auto&) {},
       [](const auto& t) {
         EXPECT_EQ(t.Status, "todo");
         EXPECT_EQ(t.Priority, "medium");
         EXPECT_FALSE(t.Description.Valid);
         EXPECT_FALSE(t.AssigneeID.Valid);
         EXPECT_FALSE(t.DueDate.Valid);
         EXPECT_FALSE(t.Tags.Valid);
       }},
      {"words normalised",
       [](auto& in) {
         in.Status = " In Progress ";
         in.Priority = "URGENT";
       },
       [](const auto& t) {
         EXPECT_EQ(t.Status, "in progress");
         EXPECT_EQ(t.Priority, "urgent");
       }},
      {"unknown priority", [](auto& in) { in.Priority = "critical"; },
       [](const auto& t) { EXPECT_EQ(t.Priority, "medium"); }},
      {"references trimmed, blanks NULL, description as received",
       [](auto& in) {
         // References, attachments and tags go through nullableString: " u2 " is stored as "u2"
         // and blanks as NULL. The description is bound as it came, outer blanks included.
         in.AssigneeID = " u2 ";
         in.RequestID = "  ";
         in.Attachments = R"( ["f.txt"] )";
         in.Tags = " a,b ";
         in.Description = "  spaced  ";
         in.SortOrder = 4;
       },
       [](const auto& t) {
         EXPECT_EQ(t.AssigneeID, NullString::Of("u2"));
         EXPECT_FALSE(t.RequestID.Valid);
         EXPECT_EQ(t.Attachments, NullString::Of(R"(["f.txt"])"));
         EXPECT_EQ(t.Tags, NullString::Of("a,b"));
         EXPECT_EQ(t.Description, NullString::Of("  spaced  "));
         EXPECT_EQ(t.SortOrder, 4);
       }},
  };
  // Opened after the project exists and before the first task. Each turn of the loop empties it,
  // so exactly one event is expected each time.
  auto events = realtime::SubscribeTasks(p.ID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::TaskInput in;
    in.ProjectID = p.ID;
    in.Title = c.name;
    c.in(in);
    const size_t queued = syncRows().size();
    auto t = repo.Create("u1", in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->UserID, "u1");
    c.check(*t);
    auto got = repo.GetByID(t->ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(models::ToJSON(*got), models::ToJSON(*t));

    EXPECT_EQ(activities(t->ID), (std::vector<ActivityChange>{{"create", "Task created"}}));
    EXPECT_EQ(taken(events), std::vector<std::string>{R"({"type":"created","project_id":")" + p.ID +
                                                      R"(","task_id":")" + t->ID + R"("})"});
    if (sqlite()) {
      auto rows = syncRows();
      ASSERT_EQ(rows.size(), queued + 1);
      EXPECT_EQ(rows.back().item_type, "task");
      EXPECT_EQ(rows.back().operation, "create");
      EXPECT_EQ(rows.back().payload, models::ToJSON(*t));
    }
  }
  realtime::UnsubscribeTasks(p.ID, events);

  auto list = repo.GetByProject(p.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), std::size(cases));
  // The first three cases have order 0 and the last one 4, so the last one must close the list.
  EXPECT_EQ(list->back().SortOrder, 4);  // by sort order, then creation time
  EXPECT_TRUE(repo.GetByProject("nope")->empty());

  // Create does not look the project up first: for an unknown one the organization subquery gives
  // NULL and the insert itself must fail. The error therefore comes wrapped as a failed save, not
  // as "task not found".
  models::TaskInput orphan;
  orphan.ProjectID = "no-such-project";
  orphan.Title = "x";
  auto r = repo.Create("u1", orphan);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to save task: ")) << r.error().text();
  auto missing = repo.GetByID("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "task not found");
}

// The text sent is trimmed, and blank means no due date. A bare date is midnight UTC, and 12:30 at
// +02:00 must come back as 10:30Z.
TEST_P(TaskStore, DueDatesComeBackAsTheSameInstant) {
  TaskRepository repo(mgr_);
  const auto p = project("u1");
  struct Case {
    std::string sent;
    std::optional<std::string> instant;  // RFC 3339 in UTC; nullopt: no due date
  } cases[] = {
      {"2024-05-01", "2024-05-01T00:00:00Z"},
      {" 2024-05-01T10:30:00.250Z ", "2024-05-01T10:30:00.25Z"},
      {"2024-05-01T12:30:00+02:00", "2024-05-01T10:30:00Z"},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    models::TaskInput in;
    in.ProjectID = p.ID;
    in.Title = "due";
    in.DueDate = c.sent;
    auto t = repo.Create("u1", in);
    ASSERT_TRUE(t) << t.error().text();
    auto got = repo.GetByID(t->ID);
    ASSERT_TRUE(got);
    // Checks both the row the insert returned and the one a later SELECT reads, so the two paths
    // cannot disagree.
    for (const auto* task : {&*t, &*got}) {
      ASSERT_EQ(task->DueDate.Valid, c.instant.has_value());
      if (c.instant) {
        // Brought to UTC first: only the instant is promised, not the offset it was sent with.
        EXPECT_EQ(task->DueDate.Time.UTC().RFC3339(), *c.instant);
      }
    }
  }
}

// Each update must add exactly the expected activities and one event, and on SQLite one queue
// entry, even when no field changed.
TEST_P(TaskStore, UpdateWritesChangesThenQueuesAndPublishes) {
  TaskRepository repo(mgr_);
  const auto p = project("u1");
  models::TaskInput in;
  in.ProjectID = p.ID;
  in.Title = "T";
  in.Description = "words";
  in.DueDate = "2024-05-01T10:00:00Z";
  auto t = repo.Create("u1", in);
  ASSERT_TRUE(t);
  auto events = realtime::SubscribeTasks(p.ID);
  const std::string updated =
      R"({"type":"updated","project_id":")" + p.ID + R"(","task_id":")" + t->ID + R"("})";

  struct Step {
    const char* name;
    std::function<void(models::TaskInput&)> edit;
    std::vector<ActivityChange> want;
  } steps[] = {
      {"status and order",
       [](auto& in) {
         in.Status = "done";
         in.SortOrder = 3;
       },
       {{"status_change", R"(Moved status from "todo" to "done")"},
        {"sort_order_change", R"(Reordered task from "0" to "3")"}}},
      {"nothing changed", [](auto&) {}, {}},
      {"due date in another offset is the same instant",
       [](auto& in) { in.DueDate = "2024-05-01T12:00:00+02:00"; },
       {}},
      {"description left out clears it",
       [](auto& in) { in.Description = std::nullopt; },
       {{"description_change", R"(Updated description from "words" to None)"}}},
  };
  // The steps share one input and build on each other. As an update replaces every field, "nothing
  // changed" holds only because the input still carries the "done" and 3 of the step before.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.edit(in);
    const auto before = activities(t->ID).size();
    const size_t queued = syncRows().size();
    auto u = repo.Update(t->ID, "editor", in);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->UserID, "u1");
    auto all = activities(t->ID);
    // Activities come in write order, so those past the old count are the ones this step added.
    EXPECT_EQ(std::vector<ActivityChange>(all.begin() + before, all.end()), s.want);
    EXPECT_EQ(taken(events), std::vector<std::string>{updated});
    if (sqlite()) {
      auto rows = syncRows();
      ASSERT_EQ(rows.size(), queued + 1);
      EXPECT_EQ(rows.back().operation, "update");
      EXPECT_EQ(rows.back().payload, models::ToJSON(*u));
    }
  }
  auto log = repo.GetActivities(t->ID);
  ASSERT_TRUE(log);
  // The log names whoever made the change, while the task keeps its creator: "u1" for the create
  // entry, "editor" for the rest.
  for (const auto& a : *log) EXPECT_EQ(a.UserID, a.Action == "create" ? "u1" : "editor");

  // The old task cannot be read (a NULL where a number belongs), the update
  // itself goes through: it is still queued and published, with nothing to compare.
  exec("UPDATE tasks SET sort_order = NULL WHERE id = $1", {t->ID});
  // Makes sure the set-up works: if the old task could still be read, the checks below would not
  // reach the case they are meant for.
  ASSERT_FALSE(repo.GetByID(t->ID));
  const auto before = activities(t->ID).size();
  const size_t queued = syncRows().size();
  in.Status = "blocked";
  // Succeeds although the row was unreadable, because the input writes sort order 3 over the NULL
  // before the row is returned and read.
  auto u = repo.Update(t->ID, "editor", in);
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->Status, "blocked");
  // The status did change from "done" to "blocked", but without the old task no activity can be
  // worked out.
  EXPECT_EQ(activities(t->ID).size(), before);
  EXPECT_EQ(taken(events), std::vector<std::string>{updated});
  if (sqlite()) {
    EXPECT_EQ(syncRows().size(), queued + 1);
  }
  realtime::UnsubscribeTasks(p.ID, events);
}

TEST_P(TaskStore, MissingTasksAndDeletes) {
  TaskRepository repo(mgr_);
  const auto p = project("u1");
  models::TaskInput in;
  in.ProjectID = p.ID;
  in.Title = "x";
  auto events = realtime::SubscribeTasks(p.ID);

  // Fails when no row comes back, which is before anything is queued or published; the count of
  // two entries below would be three otherwise.
  auto up = repo.Update("nope", "u1", in);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(), "task not found");
  auto del = repo.Delete("nope");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), "task not found");
  EXPECT_TRUE(taken(events).empty());
  if (sqlite()) {
    auto rows = syncRows();
    ASSERT_EQ(rows.size(), 2u);  // the project, then the delete of the unknown id
    EXPECT_EQ(rows[1].item_type, "task");
    EXPECT_EQ(rows[1].item_id, "nope");
    EXPECT_EQ(rows[1].operation, "delete");
  }

  const auto t = task(p.ID);
  (void)taken(events);
  // Gives the delete a comment to take along. Delete's only write to the task tables is on the
  // tasks table, so the comments and activities must go through the database's own rules.
  ASSERT_TRUE(TaskRepository(mgr_).CreateComment("u1", t.ID, "c"));
  ASSERT_TRUE(repo.Delete(t.ID));
  // The event needs the project id, which Delete can give only because it reads the task before
  // removing it.
  EXPECT_EQ(taken(events), std::vector<std::string>{R"({"type":"deleted","project_id":")" + p.ID +
                                                    R"(","task_id":")" + t.ID + R"("})"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_comments"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_activities"), 0);
  realtime::UnsubscribeTasks(p.ID, events);
}

// The sync pull selects tasks by their organization: a task carries its
// project's, from its creation and through every move.
TEST_P(TaskStore, ATaskCarriesItsProjectsOrganization) {
  TaskRepository repo(mgr_);
  const auto one = project("u1", "org-1"), two = project("u1", "org-2"), own = project("u1");
  // Reads the column directly, as the task record does not show it. A NULL or a failed read comes
  // back as a marked text, so either shows up in the comparison instead of ending the test.
  auto orgOf = [&](const std::string& taskID) {
    auto row = mgr_.QueryRow("SELECT organization_id FROM tasks WHERE id = $1", {taskID});
    if (!row) return std::string("<error " + row.error().text() + ">");
    return (*row)[0].is_null() ? std::string("<null>") : (*row)[0].AsText();
  };
  // One task is moved about; the other stays where it is, to show at the end that an update
  // touches only its own row.
  const auto inOne = task(one.ID), inOwn = task(own.ID);
  EXPECT_EQ(orgOf(inOne.ID), "org-1");
  EXPECT_EQ(orgOf(inOwn.ID), "<null>");

  struct Move {
    const char* name;
    std::string project, want;
  } moves[] = {
      {"into an organization's project", one.ID, "org-1"},
      {"within the same project", one.ID, "org-1"},
      {"into another organization's project", two.ID, "org-2"},
      {"out into a project without one", own.ID, "<null>"},
  };
  models::TaskInput in;
  in.Title = "moved";
  // The moves act on the same task in turn, so each starts from the project the previous one left
  // it in. The last must clear "org-2" to NULL, or the old organization would still select the
  // task.
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    in.ProjectID = m.project;
    ASSERT_TRUE(repo.Update(inOwn.ID, "u1", in));
    EXPECT_EQ(orgOf(inOwn.ID), m.want);
  }
  EXPECT_EQ(orgOf(inOne.ID), "org-1");  // the other task stayed
}

// Both suites are aliases of one fixture but have names of their own, so each must be
// instantiated. The leading :: is needed for Values, since plain testing here means the
// repository's own namespace, where engineName comes from.
INSTANTIATE_TEST_SUITE_P(Engines, ProjectStore, ::testing::Values("sqlite", "postgres"),
                         testing::engineName);
INSTANTIATE_TEST_SUITE_P(Engines, TaskStore, ::testing::Values("sqlite", "postgres"),
                         testing::engineName);

}  // namespace
}  // namespace velquin::repository
