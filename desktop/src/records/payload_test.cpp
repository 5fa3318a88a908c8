// The pulled-payload step: its rules on single payloads, and the payloads the
// sidecar's own sync server sends, taken from its pull answer over HTTP and
// read as text, then through the step and the records' readers.
#include "desktop/src/records/payload.hpp"

#include <gtest/gtest.h>

#include <set>

#include "desktop/src/records/records.hpp"
#include "internal/api/sync/sync_test_fixture.hpp"

namespace velquin::records {

// The pull answer as the sync client reads it: the wire records declared with
// the same field tables as the shell's records.
struct PulledItem {
  std::string item_type;
  std::string item_id;
  std::string operation;
  // Kept as a plain JSON value, because its shape depends on item_type and is judged only after
  // the payload step has run.
  Json payload;
};
struct PullAnswer {
  std::vector<PulledItem> items;
  // Starts at zero, so a test that finds a larger number knows the field was really read.
  int64_t last_sync_timestamp = 0;
};

namespace {
constexpr FieldSpec kPulledItemFields[] = {
    field<&PulledItem::item_type>("item_type"),
    field<&PulledItem::item_id>("item_id"),
    field<&PulledItem::operation>("operation"),
    field<&PulledItem::payload>("payload"),
};
constexpr FieldSpec kPullAnswerFields[] = {
    field<&PullAnswer::items>("items"),
    field<&PullAnswer::last_sync_timestamp>("last_sync_timestamp"),
};
const RecordSpec kPulledItemSpec{"SyncItem", kPulledItemFields};
const RecordSpec kPullAnswerSpec{"SyncPullResponse", kPullAnswerFields};
}  // namespace

// Needed before PullAnswer can be read, since its items are a list of this record. Like the one
// below it, it stands outside the unnamed namespace, as a specialization must.
template <>
const RecordSpec& record_spec<PulledItem>() {
  return kPulledItemSpec;
}
template <>
const RecordSpec& record_spec<PullAnswer>() {
  return kPullAnswerSpec;
}

namespace {

using nlohmann::json;

// Takes the payload by value, so the step changes a copy and the result can be compared in one
// expression.
json prepared(std::string_view type, std::string_view id, json payload) {
  prepare_pulled_payload(type, id, payload);
  return payload;
}

// The date cases share one calculation: midnight of 2030-01-02 is 1893542400, and 03:04:05 adds
// 11045 seconds, giving 1893553445. The half second is dropped, and 05:04:05+02:00 is the same
// moment. Half a second before 1970 becomes -1, not 0, because fractions are cut toward the past.
// The comment without updated_at gets no created_at either, as there is nothing to copy.
TEST(PayloadStep, FillsOnlyWhatIsAbsentOrInAKnownForm) {
  struct Case {
    std::string type, payload, want;
  } cases[] = {
      {"project", R"({"name":"N","updated_at":5})",
       R"({"created_at":5,"id":"item-1","name":"N","updated_at":5,)"
       R"("user_id":"00000000-0000-0000-0000-000000000001"})"},
      // Present values stay, whatever they hold: the reader judges them.
      {"project", R"({"id":7,"user_id":null,"created_at":"x","updated_at":5})",
       R"({"created_at":"x","id":7,"updated_at":5,"user_id":null})"},
      {"task_comment", R"({"content":"c"})",
       R"({"content":"c","id":"item-1","user_id":"00000000-0000-0000-0000-000000000001"})"},
      {"task", R"({"id":"t","user_id":"u","created_at":1,"due_date":"2030-01-02T03:04:05.5Z"})",
       R"({"created_at":1,"due_date":1893553445,"id":"t","user_id":"u"})"},
      {"task", R"({"id":"t","user_id":"u","created_at":1,"due_date":"2030-01-02"})",
       R"({"created_at":1,"due_date":1893542400,"id":"t","user_id":"u"})"},
      {"task", R"({"id":"t","user_id":"u","created_at":1,"due_date":"1969-12-31T23:59:59.5Z"})",
       R"({"created_at":1,"due_date":-1,"id":"t","user_id":"u"})"},
      {"task", R"({"id":"t","user_id":"u","created_at":1,"due_date":"2030-01-02T05:04:05+02:00"})",
       R"({"created_at":1,"due_date":1893553445,"id":"t","user_id":"u"})"},
      {"task", R"({"id":"t","user_id":"u","created_at":1,"due_date":"2030-02-30"})",
       R"({"created_at":1,"due_date":"2030-02-30","id":"t","user_id":"u"})"},
      {"task", R"({"id":"t","user_id":"u","created_at":1,"due_date":"infinity"})",
       R"({"created_at":1,"due_date":"infinity","id":"t","user_id":"u"})"},
      {"task", R"({"id":"t","user_id":"u","created_at":1,"due_date":null})",
       R"({"created_at":1,"due_date":null,"id":"t","user_id":"u"})"},
      // Only a task's due date is converted.
      {"project", R"({"id":"p","user_id":"u","created_at":1,"due_date":"2030-01-02"})",
       R"({"created_at":1,"due_date":"2030-01-02","id":"p","user_id":"u"})"},
      {"environment", R"({"id":"e","user_id":"u","created_at":1,"variables":[{"k":"v"}]})",
       R"({"created_at":1,"id":"e","user_id":"u","variables":"[{\"k\":\"v\"}]"})"},
      {"environment", R"({"id":"e","user_id":"u","created_at":1,"variables":{}})",
       R"({"created_at":1,"id":"e","user_id":"u","variables":"{}"})"},
      {"environment", R"({"id":"e","user_id":"u","created_at":1,"variables":"[]"})",
       R"({"created_at":1,"id":"e","user_id":"u","variables":"[]"})"},
      {"environment", R"({"id":"e","user_id":"u","created_at":1,"variables":5})",
       R"({"created_at":1,"id":"e","user_id":"u","variables":5})"},
      // Preferences are the user's own row; unknown types and non-objects stay.
      {"user_preferences", R"({"theme":"dark","updated_at":5})",
       R"({"theme":"dark","updated_at":5})"},
      {"Task", R"({"title":"x"})", R"({"title":"x"})"},
      {"task", R"([1,2])", R"([1,2])"},
      {"task", R"("text")", R"("text")"},
  };
  for (const auto& c : cases) {
    // Dumped texts are compared, not values, so a number that changed between integer and floating
    // point would show. Both sides sort their keys, so the order in the table does not matter.
    EXPECT_EQ(prepared(c.type, "item-1", json::parse(c.payload)).dump(), json::parse(c.want).dump())
        << c.type << " " << c.payload;
  }
}

// Whatever is neither text nor null becomes JSON text, even the bare number 5. An absent key is
// not added.
TEST(PayloadStep, RequestHeadersBecomeText) {
  struct Case {
    std::string payload, want;
  } cases[] = {
      {R"({"headers":[{"key":"A","value":"1"}]})",
       R"({"headers":"[{\"key\":\"A\",\"value\":\"1\"}]"})"},
      {R"({"headers":[]})", R"({"headers":"[]"})"},
      {R"({"headers":"text"})", R"({"headers":"text"})"},
      {R"({"headers":null})", R"({"headers":null})"},
      {R"({"headers":5})", R"({"headers":"5"})"},
      {R"({"name":"n"})", R"({"name":"n"})"},
  };
  for (const auto& c : cases) {
    // The conversion works in place, so each case parses a payload of its own.
    json p = json::parse(c.payload);
    convert_request_headers(p);
    EXPECT_EQ(p, json::parse(c.want)) << c.payload;
  }
}

// What one pulled item reads as, through the step and its type's reader.
struct Applied {
  // Set when the reader refused the payload; the slot of that type then stays without a value. For
  // one item at most one slot below is filled.
  std::string error;
  std::optional<Task> task;
  std::optional<Project> project;
  std::optional<TaskComment> comment;
  std::optional<Collection> collection;
  std::optional<Request> request;
  std::optional<Environment> environment;
  std::optional<ClipboardItem> clip;
  std::optional<Shortcut> shortcut;
  std::optional<UserPreferences> prefs;
};

// Takes the result by value and moves the record out, so the slot owns it. On a refusal the slot
// is left untouched and only the message is kept.
template <class R>
void into(base::Result<R> r, std::optional<R>& slot, std::string& error) {
  if (r) {
    slot = std::move(*r);
  } else {
    error = r.error().text();
  }
}

// A second path beside read_pulled_record, through the typed readers instead of the item type
// table. It runs the payload step for every type, also for clipboard items and shortcuts, whose
// table entries turn the step off for the apply. A type matched by no branch returns with every
// slot unset and no message.
Applied apply(PulledItem item) {
  Applied a;
  prepare_pulled_payload(item.item_type, item.item_id, item.payload);
  // Only the payload is moved from below, so this reference to the type stays good through all the
  // branches.
  const std::string& t = item.item_type;
  if (t == "task") into(deserialize_task(std::move(item.payload)), a.task, a.error);
  if (t == "project") into(deserialize_project(std::move(item.payload)), a.project, a.error);
  if (t == "task_comment") {
    into(deserialize_task_comment(std::move(item.payload)), a.comment, a.error);
  }
  if (t == "collection") {
    into(deserialize_collection(std::move(item.payload)), a.collection, a.error);
  }
  if (t == "request") {
    // Here the headers are converted after the payload step, in read_pulled_record before it. The
    // result is the same, because the step for requests touches id, user_id, created_at and
    // auth_config but never headers.
    convert_request_headers(item.payload);
    into(deserialize_request(std::move(item.payload)), a.request, a.error);
  }
  if (t == "environment") {
    into(deserialize_environment(std::move(item.payload)), a.environment, a.error);
  }
  if (t == "clipboard_item") {
    into(deserialize_clipboard_item(std::move(item.payload)), a.clip, a.error);
  }
  if (t == "shortcut") into(deserialize_shortcut(std::move(item.payload)), a.shortcut, a.error);
  if (t == "user_preferences") {
    into(deserialize_user_preferences(std::move(item.payload)), a.prefs, a.error);
  }
  return a;
}

// The pull answer's text, read as the sync client reads it.
PullAnswer pull_answer(sync::testing::SyncServer& s, const std::string& user) {
  auto raw = s.call("GET", "/api/v1/sync/pull?since=0", user);
  // The checks here are EXPECT and not ASSERT, because a fatal check can only be used in a
  // function that returns void.
  EXPECT_EQ(raw.status, 200) << raw.body;
  auto answer = read_text<PullAnswer>(raw.body);
  EXPECT_TRUE(answer) << answer.error().text() << "\n" << raw.body;
  // After a failed read the caller gets an answer without items, so its own count of items fails
  // too instead of the test reading a missing value.
  return answer ? std::move(*answer) : PullAnswer{};
}

std::map<std::string, Applied> apply_all(const PullAnswer& answer) {
  std::map<std::string, Applied> out;
  for (const auto& item : answer.items) {
    Applied a = apply(item);
    // A refused payload is reported here with its type and content, before any test looks at
    // single fields.
    EXPECT_EQ(a.error, "") << item.item_type << " " << item.payload.dump();
    // The key joins type and id, as in "task:tsk-1". A second item with the same pair would be
    // dropped, since emplace keeps the first.
    out.emplace(item.item_type + ":" + item.item_id, std::move(a));
  }
  return out;
}

TEST(PayloadStep, EveryItemTheSyncServerSendsReads) {
  sync::testing::SyncServer s;
  // All nine item types go up; the server keeps and sends back six of them.
  auto pushed = s.push("fb-alice", json::parse(R"([
    {"item_type":"collection","item_id":"col-1","operation":"create","payload":
      {"name":"API","description":null,"is_folder":true,"sort_order":2,"version":3,
       "organization_id":"org-1"}},
    {"item_type":"request","item_id":"req-1","operation":"create","payload":
      {"collection_id":"col-1","name":"Get","method":"GET","url":"https://example.com/a",
       "headers":[{"key":"A","value":"1"}],"body_type":"json","body_content":"{}",
       "follow_redirects":true,"sort_order":1,"version":1,"organization_id":"org-1"}},
    {"item_type":"environment","item_id":"env-1","operation":"update","payload":
      {"name":"Prod","variables":[{"key":"host","value":"h","is_enabled":true}],"is_shared":true,
       "organization_id":"org-1"}},
    {"item_type":"project","item_id":"prj-1","operation":"create","payload":
      {"name":"Road","key":"RD","visibility":"","status":"","organization_id":"org-1"}},
    {"item_type":"task","item_id":"tsk-1","operation":"create","payload":
      {"project_id":"prj-1","organization_id":"org-1","title":"Ship","status":"","priority":"",
       "assignee_id":"u-bob","due_date":"2030-01-02T03:04:05.5Z","tags":"[\"a\"]"}},
    {"item_type":"task","item_id":"tsk-2","operation":"create","payload":
      {"project_id":"prj-1","organization_id":"org-1","title":"Later"}},
    {"item_type":"task_comment","item_id":"cmt-1","operation":"create","payload":
      {"task_id":"tsk-1","content":"hi"}},
    {"item_type":"clipboard_item","item_id":"clip-1","operation":"create","payload":
      {"content_type":"text","content_text":"copied"}},
    {"item_type":"shortcut","item_id":"sc-1","operation":"create","payload":{}},
    {"item_type":"user_preferences","item_id":"prefs","operation":"update","payload":{"theme":"dark"}}
  ])"));
  // Ten items for nine types, because task is pushed twice. Clipboard items, shortcuts and
  // preferences count as processed although they are not in the answer below.
  ASSERT_EQ(pushed["processed"], 10) << pushed.dump();

  // Pulled by a different user than the one who pushed, so the rows checked below reached someone
  // else.
  const PullAnswer answer = pull_answer(s, "u-bob");
  EXPECT_GT(answer.last_sync_timestamp, 0);
  std::set<std::string> types;
  for (const auto& item : answer.items) types.insert(item.item_type);
  // Compares the whole set, so a type the server starts or stops sending fails here and not only
  // through a missing row.
  EXPECT_EQ(types, (std::set<std::string>{"collection", "request", "project", "task",
                                          "task_comment", "environment"}));
  auto got = apply_all(answer);
  // Six types, with two tasks among them, make seven entries. The test has to stop on a wrong
  // count, since the lines below read the records without checking for them.
  ASSERT_EQ(got.size(), 7u);

  const Collection& col = *got["collection:col-1"].collection;
  EXPECT_EQ(col.id, "col-1");
  // The pushed payload named no user, and the step puts in the shell's default one.
  EXPECT_EQ(col.user_id, default_user_id());
  EXPECT_EQ(col.organization_id, "org-1");
  EXPECT_EQ(col.name, "API");
  EXPECT_TRUE(col.is_folder);
  EXPECT_EQ(col.version, 3);
  // Together with the next line: two times that were both zero would also be equal, so one of them
  // has to be shown to be set.
  EXPECT_GT(col.updated_at, 0);
  EXPECT_EQ(col.created_at, col.updated_at);

  const Request& req = *got["request:req-1"].request;
  EXPECT_EQ(req.id, "req-1");
  EXPECT_EQ(req.collection_id, "col-1");
  // Pushed as a list and stored in the record as compact text, with no spaces and the keys in
  // sorted order.
  EXPECT_EQ(req.headers, std::optional<std::string>(R"([{"key":"A","value":"1"}])"));
  EXPECT_EQ(req.body_content, std::optional<std::string>("{}"));
  // The pushed request gave no timeout, so this is a default and not a value that made the round
  // trip.
  EXPECT_EQ(req.timeout_ms, 30000);
  EXPECT_EQ(req.created_at, req.updated_at);

  const Project& prj = *got["project:prj-1"].project;
  EXPECT_EQ(prj.id, "prj-1");
  EXPECT_EQ(prj.user_id, default_user_id());
  EXPECT_EQ(prj.key, std::optional<std::string>("RD"));
  EXPECT_EQ(prj.visibility, "workspace");
  EXPECT_EQ(prj.organization_id, std::optional<std::string>("org-1"));
  EXPECT_EQ(prj.created_at, prj.updated_at);

  const Task& task = *got["task:tsk-1"].task;
  EXPECT_EQ(task.id, "tsk-1");
  EXPECT_EQ(task.project_id, "prj-1");
  EXPECT_EQ(task.title, "Ship");
  EXPECT_EQ(task.status, "todo");
  EXPECT_EQ(task.assignee_id, std::optional<std::string>("u-bob"));
  // The same moment as in the table of single payloads: 1893542400 for the day plus 11045 seconds,
  // with the half second cut.
  EXPECT_EQ(task.due_date, std::optional<int64_t>(1893553445));
  // The tags were pushed as text that happens to hold a list, and they come back as that same
  // text.
  EXPECT_EQ(task.tags, std::optional<std::string>(R"(["a"])"));
  EXPECT_EQ(task.sync_status, "pending");
  EXPECT_EQ(task.created_at, task.updated_at);
  // The second task was pushed without a due date; the conversion leaves such a task alone and the
  // field reads as unset.
  EXPECT_EQ(got["task:tsk-2"].task->due_date, std::nullopt);

  const TaskComment& cmt = *got["task_comment:cmt-1"].comment;
  EXPECT_EQ(cmt.id, "cmt-1");
  EXPECT_EQ(cmt.task_id, "tsk-1");
  EXPECT_EQ(cmt.user_id, "u-alice");  // the server sends the author
  EXPECT_EQ(cmt.content, "hi");
  // The pushed comment gave no time, so a value above zero did not come from the payload.
  EXPECT_GT(cmt.created_at, 0);

  const Environment& env = *got["environment:env-1"].environment;
  EXPECT_EQ(env.id, "env-1");
  EXPECT_EQ(env.name, "Prod");
  EXPECT_TRUE(env.is_shared);
  // Has to hold before the text is taken out of the optional on the next line.
  ASSERT_TRUE(env.variables);
  // Compared as parsed JSON, so the order of the keys in the text is of no account.
  EXPECT_EQ(json::parse(*env.variables),
            json::parse(R"([{"key":"host","value":"h","is_enabled":true}])"));

  // Without the step the same payloads fail, as the records alone read them.
  for (const auto& item : answer.items) {
    // The two tasks fail for different reasons. In tsk-1 the due date is still text, and a value
    // of the wrong kind is reported before any absent key; tsk-2 has no such date, so the missing
    // id comes out.
    if (item.item_type == "task") {
      auto r = deserialize_task(item.payload);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(),
                item.item_id == "tsk-1"
                    ? R"(invalid type: string "2030-01-02T03:04:05.5Z", expected i64)"
                    : "missing field `id`");
    }
    if (item.item_type == "environment") {
      // The payload is passed as a copy, since the answer is const here. The variables are still
      // the list that was pushed, where the record wants text.
      auto r = deserialize_environment(item.payload);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "invalid type: sequence, expected a string");
    }
  }
}

// A server without organizations sends the own-rows form of collections and
// requests, with the body and authentication columns.
TEST(PayloadStep, OwnRowsFormReadsToo) {
  sync::testing::SyncServer s(sync::testing::Setup{.organizations = false});
  // The request fills the columns the first test leaves out: form data, authentication, timeout
  // and scripts.
  auto pushed = s.push("u-dave", json::parse(R"([
    {"item_type":"collection","item_id":"col-d","operation":"create","payload":
      {"name":"Mine","is_folder":false,"sort_order":0,"parent_id":null}},
    {"item_type":"request","item_id":"req-d","operation":"create","payload":
      {"collection_id":"col-d","name":"Post","method":"POST","url":"http://127.0.0.1:1/x",
       "headers":null,"body_type":"raw","body_content":"b","body_form_data":[{"k":"v"}],
       "auth_type":"bearer","auth_config":{"token":"t"},"timeout_ms":5,
       "follow_redirects":false,"pre_request_script":"p","post_request_script":"q"}}
  ])"));
  ASSERT_EQ(pushed["processed"], 2) << pushed.dump();
  const PullAnswer answer = pull_answer(s, "u-dave");
  auto got = apply_all(answer);
  // One collection and one request; the records are read below without a further check.
  ASSERT_EQ(got.size(), 2u);
  const Collection& col = *got["collection:col-d"].collection;
  EXPECT_EQ(col.id, "col-d");
  EXPECT_EQ(col.organization_id, "");
  const Request& req = *got["request:req-d"].request;
  EXPECT_EQ(req.id, "req-d");
  // A null is not turned into the text "null" by the headers conversion, so the optional field
  // stays unset.
  EXPECT_EQ(req.headers, std::nullopt);
  // Pushed as an object and read as its JSON text. The step unwraps only text that begins and ends
  // with a quote, so this one passes through unchanged.
  EXPECT_EQ(req.auth_config, std::optional<std::string>(R"({"token":"t"})"));
  EXPECT_EQ(req.body_form_data, std::optional<std::string>(R"([{"k":"v"}])"));
  // Given in the push, so it replaces the 30000 that the request without a timeout reads as.
  EXPECT_EQ(req.timeout_ms, 5);
  EXPECT_FALSE(req.follow_redirects);
  EXPECT_EQ(req.post_request_script, std::optional<std::string>("q"));
}

// The server keeps the JSON text of a pushed `auth_config` and sends that
// text back: a string pushed comes back as the same string, not in quotes,
// and an object as its text.
TEST(PayloadStep, AuthConfigTextComesBackAsPushed) {
  sync::testing::SyncServer s(sync::testing::Setup{.organizations = false});
  // A pushed string comes back with one layer of JSON quoting, and exactly one layer is taken off:
  // plain-token returns as "plain-token" in quotes and loses them, while the string that had
  // quotes of its own keeps those. A string holding the text of an object and a real object end up
  // as the same text, so the record cannot tell them apart.
  struct Case {
    const char* id;
    json pushed;
    std::optional<std::string> want;
  } cases[] = {
      {"req-text", "plain-token", "plain-token"},
      {"req-json-text", R"({"token":"t"})", R"({"token":"t"})"},
      {"req-quoted", R"("already quoted")", R"("already quoted")"},
      {"req-empty", "", ""},
      {"req-object", {{"token", "t"}}, R"({"token":"t"})"},
      {"req-null", nullptr, std::nullopt},
  };
  // The collection named by the requests goes first in the batch.
  json items =
      json::array({json::parse(R"({"item_type":"collection","item_id":"col-a","operation":"create",
                        "payload":{"name":"A","is_folder":false,"sort_order":0}})")});
  for (const auto& c : cases) {
    // The JSON library turns a braced list into an object when each element is a pair that starts
    // with a string; otherwise it becomes an array. So every entry here has to stay a key with one
    // value.
    items.push_back({{"item_type", "request"},
                     {"item_id", c.id},
                     {"operation", "create"},
                     {"payload",
                      {{"collection_id", "col-a"},
                       {"name", c.id},
                       {"method", "GET"},
                       {"url", "http://127.0.0.1:1/"},
                       {"auth_type", "bearer"},
                       {"auth_config", c.pushed}}}});
  }
  auto pushed = s.push("u-dave", items);
  // Counts the collection along with the requests, seven items in all.
  ASSERT_EQ(pushed["processed"], items.size()) << pushed.dump();
  auto got = apply_all(pull_answer(s, "u-dave"));
  for (const auto& c : cases) {
    // Names the case in any failure below, as the checks themselves print only values.
    SCOPED_TRACE(c.id);
    // Looking up a key that is not there inserts an entry without a request, so a lost item fails
    // the next check instead of being read.
    const auto& slot = got[std::string("request:") + c.id].request;
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->auth_config, c.want);
  }
  // What a server sends that is no JSON text of a string stays as it came.
  for (const char* text : {R"("open)", R"("a" "b")", R"(")", "plain"}) {
    // Each text fails a different test: the first has no closing quote, the second is quoted at
    // both ends but holds two values and does not parse, the third is a single quote and too
    // short, and the last has no quotes at all.
    json p = {{"auth_config", text}};
    prepare_pulled_payload("request", "r", p);
    // The other keys are not compared, because the step also fills in id and user_id here.
    EXPECT_EQ(p["auth_config"], text);
  }
}

}  // namespace
}  // namespace velquin::records
