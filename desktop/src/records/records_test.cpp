// The nine records' own rules: required keys and defaults, the array form's
// lengths, the cases each record calls out, and the writers' exact output.
#include "desktop/src/records/records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velquin::records {
namespace {

using nlohmann::json;

// Folds a read into one string, "ok" or the error's text, so that a table can hold successes and
// failures side by side and compare them with a single equality. The record itself is dropped, so
// "ok" says nothing about the values read; the tests that compare whole records cover those.
template <class R>
std::string outcome(const json& value) {
  auto r = read_value<R>(value);
  return r ? "ok" : r.error().text();
}

using Reader = std::function<std::string(const json&)>;

// A full, valid object of each record, in declaration order.
const json kTask = json::parse(R"({"id":"t1","project_id":"p1","user_id":"u1",
    "organization_id":"o1","title":"Ship","description":"d","status":"done","priority":"high",
    "assignee_id":"u2","due_date":1700000000,"request_id":"r1","attachments":"[]","tags":"a,b",
    "sort_order":3,"sync_status":"synced","created_at":10,"updated_at":20})");
// The three texts that have a default hold something else here: private, archived and synced,
// where absent keys would give workspace, active and pending. A reading path that lost one of them
// would therefore show when records are compared.
const json kProject = json::parse(R"({"id":"p1","user_id":"u1","organization_id":"o1",
    "name":"Road","description":"d","key":"RD","color":"red","icon":"i","visibility":"private",
    "status":"archived","columns":"[]","sort_order":1,"sync_status":"synced","created_at":1,
    "updated_at":2})");
const json kComment = json::parse(R"({"id":"c1","task_id":"t1","user_id":"u1",
    "content":"hi","sync_status":"synced","created_at":5})");
const json kCollection = json::parse(R"({"id":"c1","user_id":"u1","organization_id":"o1",
    "name":"API","description":"d","parent_id":"c0","is_folder":true,"color":"red","icon":"i",
    "is_shared":true,"sort_order":2,"version":3,"sync_status":"synced","server_id":"s1",
    "created_at":1,"updated_at":2})");
// The values differ from Request's defaults on purpose of comparison: follow_redirects is false
// where an absent key gives true, and version is 7 where an absent key gives 1.
const json kRequest = json::parse(R"({"id":"r1","collection_id":"c1","user_id":"u1",
    "name":"Get","description":"d","method":"GET","url":"http://127.0.0.1/","headers":"[]",
    "body_type":"raw","body_content":"{}","body_form_data":"[]","auth_type":"bearer",
    "auth_config":"{}","timeout_ms":500,"follow_redirects":false,"pre_request_script":"a",
    "post_request_script":"b","sort_order":4,"version":7,"sync_status":"synced","created_at":1,
    "updated_at":2})");
const json kEnvironment = json::parse(R"({"id":"e1","user_id":"u1","name":"Prod",
    "variables":"[]","is_shared":true,"sync_status":"synced","created_at":1,"updated_at":2})");
// The two bytes are the ends of the byte range, and last_synced_at is negative because times are
// read as plain signed integers. Here sync_status is a required key, unlike in the other records
// that carry it with a default.
const json kClipboard = json::parse(R"({"id":"k1","user_id":"local","organization_id":"local",
    "content_type":"text/plain","content_text":"copied","content_data":[0,255],
    "content_metadata":"{}","title":"copied","description":"d","tags":"a","is_favorite":true,
    "is_pinned":false,"source_app":"term","source_device":"box","sync_status":"pending",
    "last_synced_at":-3,"server_id":"s1","created_at":1,"updated_at":2,"accessed_at":3})");
const json kShortcut = json::parse(R"({"id":"s1","user_id":"u1","name":"Open",
    "description":"d","shortcut_key":"Ctrl+O","action_type":"open","action_config":"{}",
    "is_global":true,"app_filter":"x","is_enabled":false,"sync_status":"synced","server_id":"v1",
    "created_at":1,"updated_at":2,"last_used_at":3})");
const json kPrefs = json::parse(R"({"user_id":"u1","theme":"dark","language":"en",
    "clipboard_history_limit":1000,"clipboard_auto_sync":true,"clipboard_auto_paste":false,
    "clipboard_sound_enabled":true,"search_fuzzy_enabled":true,"search_case_sensitive":false,
    "exclude_passwords":true,"exclude_credit_cards":true,"auto_clear_after_days":-30,
    "notifications_enabled":true,"notification_sound":false,"advanced_settings":"{}",
    "created_at":1,"updated_at":2})");

// Turns a full object into the record's array form. The order has to come from record_spec, since
// a json object keeps its keys sorted and has lost the order of the literal. The lookup with at()
// throws on an absent key, so a field added to a record must also be added to its constant above.
template <class R>
json as_array(const json& full) {
  json arr = json::array();
  for (const auto& f : record_spec<R>().fields) arr.push_back(full.at(std::string(f.key)));
  return arr;
}

// Works on its own copy of v, so the shared constants stay unchanged between tests. A key in
// changes is overwritten if present and added if not, and only at the top level: a nested object
// is replaced whole.
json with(json v, const json& changes) {
  for (const auto& [k, val] : changes.items()) v[k] = val;
  return v;
}
// Also works on a copy. Erasing is different from setting null through with(): an absent key may
// take a default, while a null is judged as a value. A key that is not there is passed over
// silently, so a misspelled one leaves the object complete.
json without(json v, std::initializer_list<const char*> keys) {
  for (const char* k : keys) v.erase(k);
  return v;
}

// One row per record, with the template functions wrapped so that differently typed records fit in
// one table.
struct RecordCase {
  const char* record;
  Reader read;
  // Only a reference, so it must name an object that lives as long as the table, such as the
  // constants above, and not a temporary made by with() or without().
  const json& full;
  std::function<json(const json&)> to_array;
};

// The names serve twice: they are the struct names expected in error messages, and
// ArrayFormLengths finds its row by them. A changed name has to change there as well.
const RecordCase kRecords[] = {
    {"Task", outcome<Task>, kTask, as_array<Task>},
    {"Project", outcome<Project>, kProject, as_array<Project>},
    {"TaskComment", outcome<TaskComment>, kComment, as_array<TaskComment>},
    {"Collection", outcome<Collection>, kCollection, as_array<Collection>},
    {"Request", outcome<Request>, kRequest, as_array<Request>},
    {"Environment", outcome<Environment>, kEnvironment, as_array<Environment>},
    {"ClipboardItem", outcome<ClipboardItem>, kClipboard, as_array<ClipboardItem>},
    {"Shortcut", outcome<Shortcut>, kShortcut, as_array<Shortcut>},
    {"UserPreferences", outcome<UserPreferences>, kPrefs, as_array<UserPreferences>},
};

// A record reads from an object or an array only. The full object is read first as a control, so
// that the failures after it are down to the kind of the payload and not to a broken constant.
TEST(Records, AnyOtherKindOfPayloadIsNoRecord) {
  for (const auto& r : kRecords) {
    EXPECT_EQ(r.read(r.full), "ok") << r.record;
    // The strings are built explicitly because the elements of the braced list must all have the
    // same type, here a pair of json and std::string; a bare literal of another length would break
    // the deduction.
    for (const auto& [v, found] : {std::pair{json("abc"), std::string(R"(string "abc")")},
                                   std::pair{json(5), std::string("integer `5`")},
                                   std::pair{json(-1.5), std::string("floating point `-1.5`")},
                                   std::pair{json(true), std::string("boolean `true`")},
                                   std::pair{json(nullptr), std::string("null")}}) {
      EXPECT_EQ(r.read(v), "invalid type: " + found + ", expected struct " + std::string(r.record));
    }
  }
}

// The lengths at which each record's array form reads or fails, with the
// position or length the failure names.
TEST(Records, ArrayFormLengths) {
  // The number is the index of the first element that is absent and has no default, not the count
  // kept. TaskComment cut to 4 lacks index 4, sync_status, which defaults, and index 5,
  // created_at, which does not, hence "5 T". Optional fields without a default count as required
  // in this form: Environment cut to 3 fails at index 3, variables, although an object without
  // that key reads.
  struct Case {
    const char* record;
    std::vector<std::pair<size_t, std::string>> lengths;  // elements kept, outcome
  } cases[] = {
      {"Task", {{17, "ok"}, {16, "16 T"}, {4, "4 T"}, {0, "0 T"}, {18, "18 L"}}},
      {"Project", {{15, "ok"}, {14, "14 T"}, {2, "3 T"}, {16, "16 L"}}},
      {"TaskComment", {{6, "ok"}, {5, "5 T"}, {4, "5 T"}, {7, "7 L"}}},
      {"Collection",
       {{16, "ok"}, {11, "ok"}, {10, "10 T"}, {2, "3 T"}, {4, "4 T"}, {0, "3 T"}, {17, "17 L"}}},
      {"Request",
       {{22, "ok"},
        {17, "ok"},
        {16, "16 T"},
        {14, "15 T"},
        {13, "15 T"},
        {2, "3 T"},
        {0, "1 T"},
        {23, "23 L"}}},
      {"Environment",
       {{8, "ok"}, {4, "ok"}, {3, "3 T"}, {2, "2 T"}, {1, "2 T"}, {0, "0 T"}, {9, "9 L"}}},
      {"ClipboardItem", {{20, "ok"}, {19, "19 T"}, {0, "0 T"}, {21, "21 L"}}},
      {"Shortcut", {{15, "ok"}, {14, "14 T"}, {0, "0 T"}, {16, "16 L"}}},
      {"UserPreferences", {{17, "ok"}, {16, "16 T"}, {18, "18 L"}}},
  };
  for (const auto& c : cases) {
    // The result is dereferenced directly, so every name in the table above must match one in
    // kRecords exactly.
    const RecordCase& r =
        *std::find_if(std::begin(kRecords), std::end(kRecords),
                      [&](const RecordCase& rc) { return std::string(rc.record) == c.record; });
    const json full = r.to_array(r.full);
    for (const auto& [n, want] : c.lengths) {
      // It has to start as an explicit array. A default json is null, and with n at 0 it would
      // stay null and give a type error in place of the length error under test.
      json arr = json::array();
      // Past the record's own length the array is padded with a text. Task at 18 has its 17 real
      // elements and one "extra", and the failure must be about the length, not about the kind of
      // the surplus element.
      for (size_t i = 0; i < n; ++i) arr.push_back(i < full.size() ? full[i] : json("extra"));
      std::string expected = want;
      if (want != "ok") {
        // Splits the shorthand into its number and letter. For Task, "16 T" becomes "invalid
        // length 16, expected struct Task with 17 elements", and "18 L" becomes "invalid length
        // 18, expected fewer elements in array".
        const auto sp = want.find(' ');
        expected = "invalid length " + want.substr(0, sp) + ", expected " +
                   (want.substr(sp + 1) == "L" ? std::string("fewer elements in array")
                                               : "struct " + std::string(c.record) + " with " +
                                                     std::to_string(full.size()) + " elements");
      }
      EXPECT_EQ(r.read(arr), expected) << c.record << " with " << n << " elements";
    }
  }
}

// The length test sees only success or failure; this one compares the records. Two neighbouring
// text fields swapped by the array reader would still give "ok" there but would differ here.
TEST(Records, ArrayInDeclarationOrderEqualsTheObject) {
  EXPECT_EQ(*read_value<Task>(as_array<Task>(kTask)), *read_value<Task>(kTask));
  EXPECT_EQ(*read_value<Project>(as_array<Project>(kProject)), *read_value<Project>(kProject));
  EXPECT_EQ(*read_value<Request>(as_array<Request>(kRequest)), *read_value<Request>(kRequest));
  EXPECT_EQ(*read_value<ClipboardItem>(as_array<ClipboardItem>(kClipboard)),
            *read_value<ClipboardItem>(kClipboard));
  // A cut array takes the same defaults as an object without those keys.
  json env = as_array<Environment>(kEnvironment);
  // Keeps id, user_id, name and variables, the shortest Environment array that reads. The four
  // elements cut off are the ones removed by key in the comparison below.
  env.erase(env.begin() + 4, env.end());
  EXPECT_EQ(*read_value<Environment>(env),
            *read_value<Environment>(
                without(kEnvironment, {"is_shared", "sync_status", "created_at", "updated_at"})));
}

// Which absent key each record reports first, and which keys it defaults.
TEST(Records, RequiredKeysAndTheFirstOneReported) {
  // Among absent keys the first in declaration order is named, not the first in key order: Task
  // without title and created_at reports title, though created_at sorts before it. Keys match by
  // exact case, so "Title" is an unknown key that is ignored and title still counts as absent.
  struct Case {
    Reader read;
    json value;
    std::string want;
  } cases[] = {
      {outcome<Task>, json::object(), "missing field `id`"},
      {outcome<Task>, without(kTask, {"title", "created_at"}), "missing field `title`"},
      {outcome<Task>, without(kTask, {"updated_at"}), "missing field `updated_at`"},
      {outcome<Task>, with(without(kTask, {"title"}), {{"Title", "x"}}), "missing field `title`"},
      {outcome<Project>, without(kProject, {"id", "user_id", "name"}), "missing field `id`"},
      {outcome<TaskComment>, without(kComment, {"content", "created_at"}),
       "missing field `content`"},
      {outcome<Collection>, without(kCollection, {"name", "sort_order"}), "missing field `name`"},
      {outcome<Collection>, without(kCollection, {"is_folder"}), "missing field `is_folder`"},
      {outcome<Request>, without(kRequest, {"name", "url"}), "missing field `name`"},
      {outcome<Request>, with(without(kRequest, {"url"}), {{"URL", "x"}}), "missing field `url`"},
      {outcome<Environment>, without(kEnvironment, {"id", "name"}), "missing field `id`"},
      {outcome<ClipboardItem>, without(kClipboard, {"id", "accessed_at"}), "missing field `id`"},
      {outcome<ClipboardItem>, without(kClipboard, {"sync_status"}), "missing field `sync_status`"},
      {outcome<ClipboardItem>, without(kClipboard, {"is_pinned"}), "missing field `is_pinned`"},
      {outcome<Shortcut>, without(kShortcut, {"id", "name"}), "missing field `id`"},
      {outcome<Shortcut>, without(kShortcut, {"sync_status"}), "missing field `sync_status`"},
      {outcome<UserPreferences>, without(kPrefs, {"user_id", "theme"}), "missing field `user_id`"},
      // camelCase keys are none of the record's.
      {outcome<UserPreferences>, json::parse(R"({"userId":"u","theme":"t"})"),
       "missing field `user_id`"},
      // Values are judged before absences, in ascending key order.
      {outcome<UserPreferences>, with(without(kPrefs, {"theme"}), {{"created_at", "x"}}),
       R"(invalid type: string "x", expected i64)"},
      {outcome<UserPreferences>, with(kPrefs, {{"updated_at", "x"}, {"clipboard_auto_sync", 1}}),
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.want) << c.value.dump();
}

// Null is a value: it gives none in an optional field and fails anywhere
// else, also where the field has a default.
TEST(Records, NullOnlyFillsOptionalFields) {
  // Each row names one key, which is set to null in an otherwise full record, so the outcome
  // depends on that field alone. The same key can differ by record: organization_id is optional in
  // Task and takes null, but is a plain text with a default in Collection and refuses it.
  struct Case {
    Reader read;
    const json& full;
    std::string key, want;
  } cases[] = {
      {outcome<Task>, kTask, "status", "invalid type: null, expected a string"},
      {outcome<Task>, kTask, "sort_order", "invalid type: null, expected i32"},
      {outcome<Task>, kTask, "organization_id", "ok"},
      {outcome<Task>, kTask, "due_date", "ok"},
      {outcome<Project>, kProject, "visibility", "invalid type: null, expected a string"},
      {outcome<TaskComment>, kComment, "sync_status", "invalid type: null, expected a string"},
      {outcome<Collection>, kCollection, "organization_id",
       "invalid type: null, expected a string"},
      {outcome<Collection>, kCollection, "is_shared", "invalid type: null, expected a boolean"},
      {outcome<Collection>, kCollection, "version", "invalid type: null, expected i32"},
      {outcome<Collection>, kCollection, "parent_id", "ok"},
      {outcome<Request>, kRequest, "id", "invalid type: null, expected a string"},
      {outcome<Request>, kRequest, "timeout_ms", "invalid type: null, expected i32"},
      {outcome<Request>, kRequest, "follow_redirects", "invalid type: null, expected a boolean"},
      {outcome<Request>, kRequest, "headers", "ok"},
      {outcome<Environment>, kEnvironment, "user_id", "invalid type: null, expected a string"},
      {outcome<Environment>, kEnvironment, "variables", "ok"},
      {outcome<ClipboardItem>, kClipboard, "content_data", "ok"},
      {outcome<ClipboardItem>, kClipboard, "last_synced_at", "ok"},
      {outcome<Shortcut>, kShortcut, "last_used_at", "ok"},
      {outcome<UserPreferences>, kPrefs, "advanced_settings",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(with(c.full, {{c.key, nullptr}})), c.want) << c.key;
  }
}

// Nothing is converted between kinds: 1.0 is no integer even though it is whole, 1 and "true" are
// no booleans, and structured settings must arrive as JSON text, not as nested arrays or maps. A
// number of the right kind that does not fit is an invalid value instead of an invalid type:
// 9223372036854775808 is one above the largest i64. A timeout_ms of -1 reads, so the sign is not
// checked.
TEST(Records, KindsTheRecordsCallOut) {
  struct Case {
    Reader read;
    json value;
    std::string want;
  } cases[] = {
      {outcome<Task>, with(kTask, {{"due_date", "2030-01-02"}}),
       R"(invalid type: string "2030-01-02", expected i64)"},
      {outcome<Task>, with(kTask, {{"created_at", 1.0}}),
       "invalid type: floating point `1.0`, expected i64"},
      {outcome<Project>, with(kProject, {{"columns", json::array({"a"})}}),
       "invalid type: sequence, expected a string"},
      {outcome<Project>, with(kProject, {{"created_at", 1.5}}),
       "invalid type: floating point `1.5`, expected i64"},
      {outcome<Collection>, with(kCollection, {{"is_folder", 1}}),
       "invalid type: integer `1`, expected a boolean"},
      {outcome<Collection>, with(kCollection, {{"created_at", 600.0}}),
       "invalid type: floating point `600.0`, expected i64"},
      {outcome<Request>, with(kRequest, {{"timeout_ms", 30000.0}}),
       "invalid type: floating point `30000.0`, expected i32"},
      {outcome<Request>, with(kRequest, {{"timeout_ms", -1}}), "ok"},
      {outcome<Request>, with(kRequest, {{"follow_redirects", "true"}}),
       R"(invalid type: string "true", expected a boolean)"},
      {outcome<Request>, with(kRequest, {{"description", {{"String", "x"}, {"Valid", true}}}}),
       "invalid type: map, expected a string"},
      {outcome<Request>, with(kRequest, {{"headers", json::array()}}),
       "invalid type: sequence, expected a string"},
      {outcome<Environment>, with(kEnvironment, {{"variables", json::array()}}),
       "invalid type: sequence, expected a string"},
      {outcome<Environment>, with(kEnvironment, {{"is_shared", 1}}),
       "invalid type: integer `1`, expected a boolean"},
      {outcome<ClipboardItem>, with(kClipboard, {{"content_data", "AAE="}}),
       R"(invalid type: string "AAE=", expected a sequence)"},
      {outcome<Shortcut>, with(kShortcut, {{"action_config", {{"url", "x"}}}}),
       "invalid type: map, expected a string"},
      {outcome<Shortcut>, with(kShortcut, {{"created_at", 9223372036854775808u}}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {outcome<Shortcut>, with(kShortcut, {{"last_used_at", 1.5}}),
       "invalid type: floating point `1.5`, expected i64"},
      {outcome<UserPreferences>, with(kPrefs, {{"advanced_settings", json::object()}}),
       "invalid type: map, expected a string"},
      {outcome<UserPreferences>, with(kPrefs, {{"clipboard_history_limit", 1000.0}}),
       "invalid type: floating point `1000.0`, expected i32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.want) << c.value.dump();
}

TEST(Records, DefaultsOfAbsentKeys) {
  // These six keys are the ones Task cannot do without; every other field must come from a
  // default.
  auto task = read_value<Task>(json::parse(
      R"({"id":"t","project_id":"p","user_id":"u","title":"T","created_at":1,"updated_at":2})"));
  ASSERT_TRUE(task) << task.error().text();
  // Starts from a default-constructed Task and sets the given values and the three text defaults.
  // Fields not set here, such as sort_order and the optional ones, must therefore equal what the
  // struct itself starts with.
  Task want_task;
  want_task.id = "t";
  want_task.project_id = "p";
  want_task.user_id = "u";
  want_task.title = "T";
  want_task.status = "todo";
  want_task.priority = "medium";
  want_task.sync_status = "pending";
  want_task.created_at = 1;
  want_task.updated_at = 2;
  EXPECT_EQ(*task, want_task);
  auto project = read_value<Project>(
      json::parse(R"({"id":"p","user_id":"u","name":"N","created_at":1,"updated_at":2})"));
  ASSERT_TRUE(project);
  EXPECT_EQ(project->visibility, "workspace");
  EXPECT_EQ(project->status, "active");
  EXPECT_EQ(project->sync_status, "pending");
  EXPECT_FALSE(project->organization_id || project->description || project->columns);

  // The content is empty and the time negative, and both are accepted as they are: a required key
  // must be present, but its value may be empty. Only sync_status is filled in.
  auto comment = read_value<TaskComment>(
      json::parse(R"({"id":"c","task_id":"t","user_id":"u","content":"","created_at":-5})"));
  ASSERT_TRUE(comment);
  EXPECT_EQ(*comment, (TaskComment{"c", "t", "u", "", "pending", -5}));

  // Here id, user_id and created_at are absent as well, which Collection allows. The nulls go to
  // optional fields, where they mean the same as leaving the key out.
  auto collection = read_value<Collection>(json::parse(R"({"name":"API","description":null,
      "parent_id":null,"is_folder":false,"sort_order":0,"version":3,"updated_at":600})"));
  ASSERT_TRUE(collection);
  Collection want_collection;
  want_collection.user_id = default_user_id();
  want_collection.name = "API";
  want_collection.version = 3;
  want_collection.sync_status = "pending";
  want_collection.updated_at = 600;
  EXPECT_EQ(*collection, want_collection);

  // Request has no organization_id, so that key is passed over whatever its value is, here a map.
  // The method stays in lower case as given, and an empty url is enough to satisfy the required
  // key.
  auto request = read_value<Request>(json::parse(
      R"({"collection_id":"c","name":"n","method":"get","url":"","organization_id":{"x":1}})"));
  ASSERT_TRUE(request);
  Request want_request;
  want_request.collection_id = "c";
  // Written out as text, so that a change of the default itself fails here. The Collection check
  // above compares with default_user_id() and would follow such a change unnoticed.
  want_request.user_id = "00000000-0000-0000-0000-000000000001";
  want_request.name = "n";
  want_request.method = "get";
  want_request.follow_redirects = true;
  want_request.version = 1;
  want_request.sync_status = "pending";
  EXPECT_EQ(*request, want_request);

  auto env = read_value<Environment>(json::parse(R"({"id":"e","name":""})"));
  ASSERT_TRUE(env);
  Environment want_env;
  want_env.id = "e";
  want_env.sync_status = "pending";
  EXPECT_EQ(*env, want_env);

  // An empty text stays an empty text; it is not none.
  auto empty = read_value<Task>(with(kTask, {{"organization_id", ""}}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->organization_id, std::optional<std::string>(""));
  auto none = read_value<Task>(without(kTask, {"organization_id"}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->organization_id, std::nullopt);
}

// A command argument goes through the same record reader, but failures come back as a JSON string
// that names the argument and the command before the reader's own message.
TEST(Records, PreferencesAsACommandArgument) {
  // Keys that preferences do not have, id and sync_status, must not disturb the read, so the
  // result equals the plain kPrefs record.
  const json args = {{"preferences", with(kPrefs, {{"id", 1}, {"sync_status", "x"}})}};
  auto ok = deserialize_user_preferences_arg("save_user_preferences", "preferences", args);
  ASSERT_TRUE(ok) << ok.error().dump();
  EXPECT_EQ(*ok, *read_value<UserPreferences>(kPrefs));
  // The argument object is only read.
  EXPECT_EQ(args["preferences"]["theme"], "dark");
  // An absent argument and a null one are told apart: the first is a missing required key, the
  // second a wrong kind of value. "Preferences" with a capital counts as absent.
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {json::object(),
       "invalid args `preferences` for command `save_user_preferences`: command "
       "save_user_preferences missing required key preferences"},
      {{{"Preferences", kPrefs}},
       "invalid args `preferences` for command `save_user_preferences`: command "
       "save_user_preferences missing required key preferences"},
      {{{"preferences", with(kPrefs, {{"clipboard_auto_sync", 1}})}},
       "invalid args `preferences` for command `save_user_preferences`: invalid type: integer "
       "`1`, expected a boolean"},
      {{{"preferences", nullptr}},
       "invalid args `preferences` for command `save_user_preferences`: invalid type: null, "
       "expected struct UserPreferences"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_user_preferences_arg("save_user_preferences", "preferences", c.args);
    // Stops the test on an unexpected success, because error() may only be asked of a failed
    // result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), json(c.want));
  }
}

// Picks values that are awkward to write: a quotation mark, a tab, a backslash and a control
// character for the escapes, the byte values 0 and 255, and the largest i64. Fields left unset
// show how none is written. Each call gives a new item, so a test may change its copy.
ClipboardItem sample_clip() {
  ClipboardItem c;
  c.id = "k\"1";
  c.user_id = "local";
  c.organization_id = "local";
  c.content_type = "text/plain";
  c.content_text = "a\tb\\c\x01";
  c.content_data = std::vector<uint8_t>{0, 255};
  c.is_favorite = true;
  c.sync_status = "pending";
  c.created_at = -5;
  c.updated_at = 0;
  c.accessed_at = 9223372036854775807;
  return c;
}

TEST(Writers, ClipboardItemsInDeclarationOrder) {
  std::string out;
  serialize_clipboard_item(sample_clip(), out);
  EXPECT_EQ(out,
            R"({"id":"k\"1","user_id":"local","organization_id":"local",)"
            R"("content_type":"text/plain","content_text":"a\tb\\c\u0001","content_data":[0,255],)"
            R"("content_metadata":null,"title":null,"description":null,"tags":null,)"
            R"("is_favorite":true,"is_pinned":false,"source_app":null,"source_device":null,)"
            R"("sync_status":"pending","last_synced_at":null,"server_id":null,"created_at":-5,)"
            R"("updated_at":0,"accessed_at":9223372036854775807})");
  std::string list;
  serialize_clipboard_items({}, list);
  EXPECT_EQ(list, "[]");
  // The list still holds "[]" from the call before, and the expected text begins with it: the
  // writer appends and does not clear, so a caller who wants only the new text must pass an empty
  // string.
  serialize_clipboard_items({sample_clip(), sample_clip()}, list);
  EXPECT_EQ(list, "[][" + out + "," + out + "]");
}

TEST(Writers, WhatTheyWriteReadsBackTheSame) {
  ClipboardItem bare = sample_clip();
  bare.content_text.reset();
  bare.content_data.reset();
  // An empty byte list and no byte list are different values. The first has to come back as an
  // empty vector and the item without content_data as none, which the comparison below would show
  // if they were merged.
  ClipboardItem empty_bytes = sample_clip();
  empty_bytes.content_data = std::vector<uint8_t>{};
  ClipboardItem full = *read_value<ClipboardItem>(kClipboard);
  for (const auto& item : {bare, empty_bytes, full, sample_clip()}) {
    std::string out;
    serialize_clipboard_item(item, out);
    // Reads the same text by both routes: here straight from the text, and further down from a
    // value parsed first. The two use different sources and must agree.
    auto back = read_text<ClipboardItem>(out);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, item) << out;
    EXPECT_EQ(*deserialize_clipboard_item(json::parse(out)), item);
  }
  UserPreferences prefs = *read_value<UserPreferences>(kPrefs);
  std::string out;
  serialize_user_preferences(prefs, out);
  EXPECT_EQ(out, R"({"user_id":"u1","theme":"dark","language":"en","clipboard_history_limit":1000,)"
                 R"("clipboard_auto_sync":true,"clipboard_auto_paste":false,)"
                 R"("clipboard_sound_enabled":true,"search_fuzzy_enabled":true,)"
                 R"("search_case_sensitive":false,"exclude_passwords":true,)"
                 R"("exclude_credit_cards":true,"auto_clear_after_days":-30,)"
                 R"("notifications_enabled":true,"notification_sound":false,)"
                 R"("advanced_settings":"{}","created_at":1,"updated_at":2})");
  EXPECT_EQ(*deserialize_user_preferences(json::parse(out)), prefs);
  EXPECT_EQ(*read_text<UserPreferences>(out), prefs);
}

TEST(Writers, AnswerRecords) {
  // The second count is the largest unsigned 64-bit number, which would turn negative or lose
  // digits if it passed through a signed integer or a double.
  EXPECT_EQ(serialize_memory_usage({0, 18446744073709551615u}),
            R"({"app_memory_bytes":0,"sidecar_memory_bytes":18446744073709551615})");
  EXPECT_EQ(serialize_discovered_servers({}), "[]");
  // The ports are the two ends of the 16-bit range. An empty hostname is written as an empty text,
  // not as null or a left-out key.
  EXPECT_EQ(serialize_discovered_servers(
                {{"te\"am\\1", "127.0.0.1", 65535, ""}, {"b", "::1", 0, "h.local"}}),
            R"([{"name":"te\"am\\1","ip":"127.0.0.1","port":65535,"hostname":""},)"
            R"({"name":"b","ip":"::1","port":0,"hostname":"h.local"}])");
}

// A text another program stored with ill-formed UTF-8 is written with U+FFFD
// in place of each bad sequence: the answer stays valid JSON and reads back.
TEST(Writers, IllFormedTextsAreWrittenWithReplacementCharacters) {
  ClipboardItem clip = sample_clip();
  // The byte E9 announces a three-byte sequence, but the text ends there, so this single byte
  // becomes one U+FFFD, written as EF BF BD.
  clip.title = "Caf\xe9";
  // FF and FE can never occur in UTF-8, so each gets its own replacement. E2 82 is the beginning
  // of a three-byte sequence cut short, and its two bytes together get only one. That makes three
  // replacements, with the space kept between the second and the third.
  clip.content_text = "\xff\xfe \xE2\x82";
  std::string out;
  serialize_clipboard_items({clip}, out);
  auto back = json::parse(out);  // throws on ill-formed UTF-8
  EXPECT_EQ(back[0]["title"], "Caf\xEF\xBF\xBD");
  EXPECT_EQ(back[0]["content_text"], "\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD");
  EXPECT_EQ(out.find("{\"id\":"), 1u);  // still in field order

  // C3 opens a two-byte sequence that never ends, so it is replaced once. The valid text around it
  // stays as it is, including the closing dot of the hostname.
  DiscoveredServer server{"Lab \xc3", "127.0.0.2", 80, "lab.local."};
  EXPECT_EQ(serialize_discovered_servers({server}),
            "[{\"name\":\"Lab \xEF\xBF\xBD\",\"ip\":\"127.0.0.2\",\"port\":80,"
            "\"hostname\":\"lab.local.\"}]");
}

}  // namespace
}  // namespace velquin::records
