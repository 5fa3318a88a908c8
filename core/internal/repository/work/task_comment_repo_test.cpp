/*
 * Checks how mentions are parsed and matched as plain functions, then runs the comment, activity
 * and notification paths of the task store on SQLite and PostgreSQL. The database tests share a
 * fixture that makes an author, a project and a task before each of them. Where the order of a
 * list matters, `created_at` is rewritten by hand, so that rows made in quick succession sort
 * predictably. Notifications are checked twice, as table rows and as events on live subscriptions.
 * The sync queue is looked at on SQLite only.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/utf8.hpp"
#include "internal/repository/work/mention.hpp"
#include "internal/repository/work/task_repo.hpp"
#include "internal/repository/work/work_store_fixture.hpp"

namespace velquin::repository {
namespace {

using Strings = std::vector<std::string>;

// Repeats are kept, as the three "all" show; dropping them is left to the step that notifies. A
// quote that is never closed yields nothing itself, but the search goes on and still finds "ok"
// after it.
TEST(Mentions, ExtractedLeftToRightTrimmedAndLowerCased) {
  struct Case {
    std::string content;
    Strings want;
  } cases[] = {
      {"hi @alice and @Bob", {"alice", "bob"}},
      {R"(ask @"  Jane Doe " today)", {"jane doe"}},
      {"mail @Jane.Doe@Example.COM now", {"jane.doe@example.com"}},
      {"thanks @alice.", {"alice."}},                 // the full stop stays
      {"write to bob@example.com", {"example.com"}},  // no leading at sign: the domain
      {"@all and @All again @all", {"all", "all", "all"}},
      {"@@x", {"x"}},
      {R"(@"unclosed and @ok)", {"ok"}},
      {"@\"a\"@b", {"a", "b"}},
      {"no mentions here", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractMentions(c.content), c.want) << c.content;
}

// The mention is given as extraction leaves it, trimmed and lower-cased, so only the member's side
// has mixed case and outer blanks. The two blanks inside "Alice  Smith" count: the name matches
// with both of them or with none. Part of a name, such as "alice", is not enough.
TEST(Mentions, MatchingAMember) {
  const models::ProjectMember named{"m1", "Alice.Smith@Example.com", "  Alice  Smith ", {}};
  const models::ProjectMember bare{"m2", "bob", {}, {}};
  struct Case {
    std::string mention;
    const models::ProjectMember* member;
    bool want;
  } cases[] = {
      {"alice.smith@example.com", &named, true},  // the address, any case
      {"alice.smith", &named, true},              // its part before the at sign
      {"alice  smith", &named, true},             // the display name, trimmed and lower-cased
      {"alicesmith", &named, true},               // the same without blanks
      {"alice", &named, false},
      {"alice.smith.", &named, false},
      {"bob", &bare, true},  // an address without at sign is its own first part
      {"bob smith", &bare, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mentionMatchesMember(c.mention, *c.member), c.want) << c.mention;
  }
  for (const char* g : {"all", "everyone", "team"}) EXPECT_TRUE(isGroupMention(g));
  EXPECT_FALSE(isGroupMention("teams"));
}

class CommentStore : public testing::WorkStoreTest {
 protected:
  void SetUp() override {
    WorkStoreTest::SetUp();
    // A fatal failure in the base set-up only leaves that function, so it has to be asked for
    // here; otherwise the lines below would run on a store that was not set up.
    if (HasFatalFailure()) return;
    // The user comes first, so that comments by "author" find a name and a picture. Tests use ids
    // without a user row, such as "stranger", for the opposite case.
    addUser("author", "author@example.com", "The Author", "http://pic/a");
    project_ = project("author");
    task_ = task(project_.ID, "Fix login");
  }

  models::Project project_;
  models::Task task_;
};

TEST_P(CommentStore, CreateListAndDelete) {
  TaskRepository repo(mgr_);
  auto c1 = repo.CreateComment("author", task_.ID, "  first  ");
  ASSERT_TRUE(c1) << c1.error().text();
  EXPECT_EQ(c1->Content, "  first  ");  // as received
  EXPECT_EQ(c1->DisplayName, "The Author");
  EXPECT_EQ(c1->AvatarURL, "http://pic/a");
  auto c2 = repo.CreateComment("stranger", task_.ID, "second");
  ASSERT_TRUE(c2);
  // "stranger" has no user row, so the name and picture keys are left out altogether and not
  // written as null. The comparison is on the text, so it fixes the order of the keys as well.
  EXPECT_EQ(models::ToJSON(*c2).dump(),
            R"({"id":")" + c2->ID + R"(","task_id":")" + task_.ID +
                R"(","user_id":"stranger","content":"second","created_at":")" +
                c2->CreatedAt.RFC3339() + R"("})");
  // Makes the comment written second the older one. The list can then only come out right if it is
  // sorted by time and not by insertion.
  exec("UPDATE task_comments SET created_at = '2020-01-01 00:00:00' WHERE id = $1", {c2->ID});

  auto list = repo.GetComments(task_.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, c2->ID);  // oldest first
  EXPECT_EQ((*list)[1].DisplayName, "The Author");
  EXPECT_TRUE(repo.GetComments("nope")->empty());

  // Deleting records the author, whoever asked.
  ASSERT_TRUE(repo.DeleteComment(c2->ID));
  // The second delete finds no row. It must report that and add no activity, which is why the list
  // below holds a single "comment_delete".
  auto gone = repo.DeleteComment(c2->ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "comment not found");
  EXPECT_EQ(activities(task_.ID),
            (std::vector<ActivityChange>{{"create", "Task created"},
                                         {"comment_add", "Added a comment"},
                                         {"comment_add", "Added a comment"},
                                         {"comment_delete", "Deleted a comment"}}));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM task_activities WHERE action = 'comment_delete' AND user_id "
            "= 'stranger'"),
      1);

  // The insert itself is refused for an unknown task, so the error carries the prefix of the first
  // step.
  auto orphan = repo.CreateComment("author", "no-such-task", "x");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().text().starts_with("failed to insert task comment: "))
      << orphan.error().text();

  if (!sqlite()) return;
  Strings ops;
  // Other record kinds queue rows too, so only those of comments are kept. The failed second
  // delete and the comment on an unknown task must have left none.
  for (const auto& r : syncRows()) {
    if (r.item_type == "task_comment") ops.push_back(r.operation + " " + r.item_id);
  }
  EXPECT_EQ(ops, (Strings{"create " + c1->ID, "create " + c2->ID, "delete " + c2->ID}));
  auto rows = syncRows();
  auto created = std::find_if(rows.begin(), rows.end(), [&](const auto& r) {
    return r.item_type == "task_comment" && r.item_id == c1->ID;
  });
  ASSERT_NE(created, rows.end());
  // The queued payload is the same record the caller got, with the creation time and author name
  // filled in by the database.
  EXPECT_EQ(created->payload, models::ToJSON(*c1));
}

// Three rows are expected, as creating the fixture's task has already logged a "create". That one
// is moved to 2020 and the skip to 2030, which leaves the untouched "automation" row between them.
TEST_P(CommentStore, ActivitiesNewestFirstWithActorNames) {
  TaskRepository repo(mgr_);
  ASSERT_TRUE(repo.CreateActivity(task_.ID, "author", "automation", "  Ran rule \"x\"  "));
  ASSERT_TRUE(repo.CreateActivity(task_.ID, "ghost", "automation_skip", "   "));
  exec("UPDATE task_activities SET created_at = '2020-01-01 00:00:00' WHERE action = 'create'");
  exec(
      "UPDATE task_activities SET created_at = '2030-01-01 00:00:00' WHERE action = "
      "'automation_skip'");

  auto log = repo.GetActivities(task_.ID);
  ASSERT_TRUE(log) << log.error().text();
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[0].Action, "automation_skip");
  // Details of blanks only are stored as NULL and come back unset, and "ghost" has no user row to
  // give a name. In the JSON the details key is missing, not empty.
  EXPECT_FALSE((*log)[0].Details);
  EXPECT_FALSE((*log)[0].DisplayName);
  EXPECT_FALSE(models::ToJSON((*log)[0]).contains("details"));
  EXPECT_EQ((*log)[1].Details, "Ran rule \"x\"");
  EXPECT_EQ((*log)[1].DisplayName, "The Author");
  EXPECT_EQ((*log)[2].Action, "create");
  EXPECT_TRUE(repo.GetActivities("nope")->empty());

  auto bad = repo.CreateActivity("no-such-task", "author", "x", "y");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to create task activity: "))
      << bad.error().text();
}

TEST_P(CommentStore, MentionsNotifyEachMeantMemberOnce) {
  addUser("alice", "Alice.Smith@Example.com", "Alice Smith");
  addUser("bob", "bob@corp.io");
  addUser("outsider", "outsider@example.com", "Out Sider");
  addOrganization("org", "author");
  for (const char* m : {"author", "alice", "bob"}) addMember("org", m);
  // A second project that belongs to the organization; the fixture's own has none and serves the
  // last part of the test. "outsider" is a user but not a member here.
  const auto orgTask = task(project("author", "org").ID, "Ship it");
  // The author is a member but is left out, since nobody is notified of their own comment. The
  // names are in alphabetical order because the rows are read by user id.
  const Strings everyone = {"alice", "bob"};
  struct Case {
    std::string content;
    Strings notified;
  } cases[] = {
      {"@all please look", everyone},
      {"@All", everyone},
      {"@team and @everyone", everyone},
      {"@alice.smith and @ALICE.SMITH@example.com", {"alice"}},
      {R"(@" alice SMITH " look)", {"alice"}},
      {"@AliceSmith", {"alice"}},
      {"@bob@corp.io", {"bob"}},
      {"thanks @bob.", {}},
      {"mail bob@corp.io", {}},
      {"@author only me", {}},
      {"@outsider is not in the organization", {}},
      {"   ", {}},
  };
  TaskRepository repo(mgr_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Each case starts from an empty table, so the rows found belong to its own comment.
    exec("DELETE FROM notifications");
    std::map<std::string, std::shared_ptr<realtime::Subscription>> streams;
    // Subscribed before the comment is written so that no event is missed. The streams include the
    // author and the outsider, who must stay silent in every case.
    for (const char* u : {"author", "alice", "bob", "outsider"}) {
      streams[u] = realtime::SubscribeNotifications(u);
    }
    ASSERT_TRUE(repo.CreateComment("author", orgTask.ID, c.content));

    auto rows = mgr_.Query(
        "SELECT id, user_id, task_id, project_id, type, title, body, is_read FROM notifications "
        "ORDER BY user_id");
    ASSERT_TRUE(rows);
    Strings got;
    for (const auto& r : rows->rows) {
      got.push_back(r[1].AsText());
      EXPECT_EQ(r[2].AsText(), orgTask.ID);
      EXPECT_EQ(r[3].AsText(), orgTask.ProjectID);
      EXPECT_EQ(r[4].AsText(), "mention");
      EXPECT_EQ(r[5].AsText(), "Mentioned in Ship it");
      EXPECT_EQ(r[6].AsText(), std::string(base::TrimSpace(c.content)));
      EXPECT_EQ(r[7].AsBool(), false);
      // One event per row, carrying the id of that row. Taking it empties the stream, so the loop
      // below can expect nothing more on any of them, which also rules out a second event for the
      // same member.
      EXPECT_EQ(taken(streams[r[1].AsText()]),
                Strings{R"({"type":"created","notification_id":")" + r[0].AsText() +
                        R"(","user_id":")" + r[1].AsText() + R"("})"});
    }
    EXPECT_EQ(got, c.notified);
    for (auto& [u, s] : streams) {
      EXPECT_TRUE(taken(s).empty()) << u;  // nobody else heard anything
      realtime::UnsubscribeNotifications(u, s);
    }
  }

  // Without an organization the owner is the one member: neither a group
  // nor a name reaches the other users of the database.
  exec("DELETE FROM notifications");
  ASSERT_TRUE(repo.CreateComment("author", task_.ID, "@all and @alice.smith"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);
  // The roles are swapped: alice writes, so the owner is no longer the author and is reached by
  // the group. The total of one shows that nobody else was.
  ASSERT_TRUE(repo.CreateComment("alice", task_.ID, "@all"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE user_id = 'author'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, CommentStore, ::testing::Values("sqlite", "postgres"),
                         testing::engineName);

}  // namespace
}  // namespace velquin::repository
