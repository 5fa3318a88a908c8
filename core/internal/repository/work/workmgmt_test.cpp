/*
 * Tests the work-management store through its public calls, together with the input normalisers
 * and the time zone loader that time entries depend on. The plain tests call free functions with
 * tables of inputs. The store tests share a fixture that provides the database manager and helpers
 * for projects, tasks, raw SQL and counts, and they run once per database engine. A typical store
 * test writes through the repository, then checks the returned model, the row count or stored
 * columns, and the exact text of any published event. Many steps build on rows left by earlier
 * steps in the same test, so their order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/uuid.hpp"
#include "internal/repository/work/work_store_fixture.hpp"
#include "internal/repository/work/workmgmt_repo.hpp"
#include "internal/repository/work/workmgmt_timezone.hpp"

namespace velquin::repository {
namespace {

using base::Time;
using Opt = std::optional<std::string>;

// The text must be valid RFC 3339, because the parsed value is taken without first testing the
// result.
Time at(const char* rfc3339) { return Time::ParseRFC3339(rfc3339).value(); }

// Reads in binary mode so that no byte is translated; zone data is compared and patched at exact
// offsets. A file that cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each row pairs a normaliser with one input. The lambdas adapt normalizeFieldType, which takes
// plain text, to the optional argument the other two functions accept. Unknown values fall back
// instead of failing: "color" becomes "text" and "cron" becomes "manual".
TEST(WorkInputs, NormalisedTypesZonesAndSources) {
  struct Case {
    std::function<std::string(const Opt&)> fn;
    Opt in;
    std::string want;
  } cases[] = {
      {[](const Opt& s) { return normalizeFieldType(s.value_or("")); }, " DropDown ", "dropdown"},
      {[](const Opt& s) { return normalizeFieldType(s.value_or("")); }, "currency", "currency"},
      {[](const Opt& s) { return normalizeFieldType(s.value_or("")); }, "color", "text"},
      {normalizedTimeZone, std::nullopt, "UTC"},
      {normalizedTimeZone, "  ", "UTC"},
      {normalizedTimeZone, " Europe/Berlin ", "Europe/Berlin"},
      {normalizedTimeSource, std::nullopt, "manual"},
      {normalizedTimeSource, "  TIMER ", "timer"},
      {normalizedTimeSource, "Request_History", "request_history"},
      {normalizedTimeSource, "runner", "runner"},
      {normalizedTimeSource, "cron", "manual"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in.value_or("<absent>");
}

// A name is judged by its text alone, with no file lookup. Slashes between segments, signs, digits
// and underscores pass. An empty name, a leading slash, a ".." segment anywhere, a space, a
// backslash, a control character and a non-ASCII letter are refused.
TEST(TimeZones, NamesAreCheckedBeforeTheyBecomePaths) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"Europe/Berlin", true},   {"America/Argentina/Buenos_Aires", true},
      {"Etc/GMT+5", true},       {"Etc/GMT-14", true},
      {"posixrules", true},      {"", false},
      {"/etc/passwd", false},    {"../../etc/passwd", false},
      {"Europe/../UTC", false},  {"..", false},
      {"Europe/Ber lin", false}, {"Europe\\Berlin", false},
      {"Zürich", false},         {"UTC\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeTimeZoneName(c.name), c.safe) << c.name;

  // Dots inside a segment are harmless; only a ".." segment climbs.
  EXPECT_TRUE(isSafeTimeZoneName("a..b/c"));
}

TEST(TimeZones, LoadsSystemZonesAndRefusesEverythingElse) {
  // The folder does not exist, so success here shows that "UTC" is answered without reading a zone
  // file.
  auto utc = loadTimeZone("UTC", "/nonexistent");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->offsets, std::vector<int32_t>{0});

  // Offsets are in seconds east of UTC: 3600 is Berlin's winter time and 7200 its summer time.
  // Finding both, plus some transitions, shows that real zone data was parsed.
  auto berlin = loadTimeZone("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().text();
  EXPECT_NE(std::find(berlin->offsets.begin(), berlin->offsets.end(), 3600), berlin->offsets.end());
  EXPECT_NE(std::find(berlin->offsets.begin(), berlin->offsets.end(), 7200), berlin->offsets.end());
  EXPECT_FALSE(berlin->transitions.empty());

  // All failures share one message form, whether the name is malformed, missing, a folder or a
  // file of another format. The name is quoted with escapes, so a quote and a line feed inside it
  // appear as \" and \n. The lower-case "utc" row shows that the UTC shortcut is case-sensitive.
  struct Refused {
    std::string name, text;
  } refused[] = {
      {"Mars/Olympus", R"(invalid timezone "Mars/Olympus")"},
      {"Europe", R"(invalid timezone "Europe")"},      // a folder
      {"zone.tab", R"(invalid timezone "zone.tab")"},  // a file, not a zone
      {"../../etc/passwd", R"(invalid timezone "../../etc/passwd")"},
      {"Bad\"Name\n", R"(invalid timezone "Bad\"Name\n")"},
      {"utc", R"(invalid timezone "utc")"},
  };
  for (const auto& r : refused) {
    auto z = loadTimeZone(r.name);
    ASSERT_FALSE(z) << r.name;
    EXPECT_EQ(z.error().text(), r.text);
  }
}

// Starts from a valid zone file and damages one thing at a time, so each refusal can be traced to
// that one change. The undamaged bytes must parse first, otherwise the refusals would prove
// nothing.
TEST(TimeZones, MalformedZoneDataIsRefused) {
  const std::string good = fileText(std::string(kZoneInfoDir) + "/Europe/Berlin");
  ASSERT_TRUE(parseTZif(good));
  // The search starts at 4 to step over the magic at the start of the file. What it finds is the
  // second header, which precedes the data with 8-byte times.
  const size_t second = good.find("TZif", 4);  // the 64-bit header
  ASSERT_NE(second, std::string::npos);
  std::string noTypes = good;
  // In a TZif header the type count is a big-endian 32-bit number at bytes 36 to 39. Zeroing byte
  // 39 makes any count below 256 zero, and a zone needs at least one type.
  noTypes[second + 39] = 0;  // low byte of its typecnt
  // The first transition's type index, after the 64-bit transition times.
  size_t timecnt = 0;
  for (size_t i = 32; i < 36; ++i)
    timecnt = timecnt << 8 | static_cast<unsigned char>(good[second + i]);
  ASSERT_GT(timecnt, 0u);
  std::string badIndex = good;
  badIndex[second + 44 + 8 * timecnt] = static_cast<char>(0xff);
  // The header is 44 bytes long, so the cut at 44 + 10 leaves one whole 8-byte transition time and
  // two bytes of the next. The last row drops a single byte, which shows that the footer is
  // checked to its end.
  const std::string cases[] = {
      "",
      "TZif",
      "TZjf" + good.substr(4),
      good.substr(0, second + 44 + 10),  // cut inside the 64-bit block
      noTypes,
      good.substr(0, good.size() - 1),  // the footer's closing line feed is gone
  };
  // The messages print the size of the data, since the bytes themselves are not readable.
  for (const auto& c : cases) EXPECT_FALSE(parseTZif(c)) << c.size();
}

// GoogleTest builds a new fixture object for each test, so the repository is created anew on that
// test's manager. It keeps only a reference to mgr_, which lives in the base class and therefore
// outlives it.
class WorkManagementStore : public testing::WorkStoreTest {
 protected:
  WorkManagementRepository repo{mgr_};
};

// Covers which inputs are altered on the way in: the type is trimmed and lower-cased and the
// config is trimmed, while the name keeps its spaces. It then checks list order, the error texts
// and what a delete removes.
TEST_P(WorkManagementStore, CustomFieldsNormaliseAndDeleteOnce) {
  const auto p = project("u1");
  models::CustomFieldInput in;
  in.Name = " Size ";
  in.FieldType = " DropDown ";
  in.Config = "  {\"options\":[\"S\"]}  ";
  in.SortOrder = 2;
  in.IsRequired = true;
  auto f = repo.CreateCustomField(p.ID, in);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE(base::IsUUID(f->ID));
  EXPECT_EQ(f->Name, " Size ");
  EXPECT_EQ(f->FieldType, "dropdown");
  EXPECT_EQ(f->Config, Opt("{\"options\":[\"S\"]}"));
  EXPECT_TRUE(f->IsRequired);
  EXPECT_FALSE(f->CreatedAt.IsZero());

  in = {};
  // "hyperlink" is not a known type, so the field is stored as "text" without an error. Below,
  // "URL" is known and becomes "url".
  in.Name = "Link";
  in.FieldType = "hyperlink";
  auto g = repo.CreateCustomField(p.ID, in);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->FieldType, "text");
  EXPECT_FALSE(g->Config);
  auto list = repo.GetCustomFields(p.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, g->ID);  // sort order 0 before 2

  in.FieldType = "URL";
  auto u = repo.UpdateCustomField(g->ID, in);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->FieldType, "url");
  // Custom fields have their own not-found text. Saved views, rules and documents return the
  // database layer's no-rows error instead.
  EXPECT_EQ(repo.UpdateCustomField("nope", in).error().text(), "custom field not found");
  EXPECT_EQ(repo.GetCustomField("nope").error().text(), "custom field not found");
  EXPECT_FALSE(repo.CreateCustomField("no-such-project", in));

  // The field's values on tasks go with it.
  const auto t = task(p.ID);
  ASSERT_TRUE(repo.UpsertTaskCustomFieldValue(t.ID, {f->ID, "M"}));
  ASSERT_TRUE(repo.DeleteCustomField(f->ID));
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_custom_field_values"), 0);
  // A second delete removes no row and must say so; it does not count as success.
  auto again = repo.DeleteCustomField(f->ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "record not found");
  // Listing an unknown project is not an error; it gives an empty list.
  EXPECT_TRUE(repo.GetCustomFields("other")->empty());
}

// Writes the same task and field three times and expects one row throughout, with one event per
// successful write.
TEST_P(WorkManagementStore, UpsertOfAFieldValueKeepsOneRow) {
  const auto p = project("u1");
  const auto t = task(p.ID);
  auto f = repo.CreateCustomField(p.ID, {"Size", "text", {}, 0, false});
  ASSERT_TRUE(f);
  // Subscribed before the first write so that its event is seen too. The event carries only the
  // project and task ids, not the value, which is why the three events expected below are
  // identical.
  auto events = realtime::SubscribeTasks(p.ID);
  const std::string event =
      R"({"type":"custom_field_updated","project_id":")" + p.ID + R"(","task_id":")" + t.ID + "\"}";

  auto first = repo.UpsertTaskCustomFieldValue(t.ID, {f->ID, " small "});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Value, Opt("small"));
  // Let the second write's time stamp differ (whole seconds in SQLite).
  exec(
      "UPDATE task_custom_field_values SET created_at = '2020-01-01 00:00:00', updated_at = "
      "'2020-01-01 00:00:00'");
  auto second = repo.UpsertTaskCustomFieldValue(t.ID, {f->ID, "large"});
  ASSERT_TRUE(second) << second.error().text();
  // The id and the back-dated created_at must survive the overwrite, while updated_at moves on. A
  // delete followed by an insert would break the first two checks.
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Value, Opt("large"));
  EXPECT_EQ(second->CreatedAt, at("2020-01-01T00:00:00Z"));
  EXPECT_GT(second->UpdatedAt, second->CreatedAt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_custom_field_values"), 1);

  // A blank value clears the field but keeps its row. The JSON then leaves out the "value" key
  // altogether.
  auto blank = repo.UpsertTaskCustomFieldValue(t.ID, {f->ID, "   "});
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->Value);
  EXPECT_FALSE(models::ToJSON(*blank).contains("value"));
  EXPECT_EQ(taken(events), (std::vector<std::string>{event, event, event}));

  auto values = repo.GetTaskCustomFieldValues(t.ID);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ((*values)[0].FieldID, f->ID);

  // A task that is not there: the foreign key refuses it, nothing is published.
  EXPECT_FALSE(repo.UpsertTaskCustomFieldValue("ghost", {f->ID, "x"}));
  // The three earlier events have already been taken, so an empty result here shows that the
  // refused write published nothing.
  EXPECT_TRUE(taken(events).empty());
  realtime::UnsubscribeTasks(p.ID, events);
}

// Checks which texts are stored as given and which are changed, for saved views and for automation
// rules.
TEST_P(WorkManagementStore, SavedViewsAndRulesKeepWhatTheyAreGiven) {
  const auto p = project("u1");
  struct ViewCase {
    std::string viewType, want;
  } views[] = {{"", "list"}, {"  ", "list"}, {" board ", " board "}};
  // A blank view type becomes "list", but " board " keeps its spaces: the blank test trims, the
  // stored value does not. A config of one space is stored as absent.
  for (const auto& c : views) {
    auto v = repo.CreateSavedView(p.ID, "u2", {"V", c.viewType, " ", true, 1});
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->ViewType, c.want);
    EXPECT_EQ(v->UserID, "u2");
    EXPECT_FALSE(v->Config);
    EXPECT_TRUE(v->IsDefault);
  }
  EXPECT_EQ(repo.GetSavedViews(p.ID)->size(), 3u);
  auto missing = repo.UpdateSavedView("nope", {"V", "", {}, false, 0});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "sql: no rows in result set");

  models::AutomationRuleInput in;
  in.Name = "R";
  in.TriggerType = "status_changed";
  // Conditions are trimmed before storing, whereas actions are kept character for character,
  // spaces included.
  in.Conditions = "  [{\"field\":\"status\"}]\n";
  in.Actions = "  [ ]  ";
  auto r = repo.CreateAutomationRule(p.ID, "u1", in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->IsEnabled);
  EXPECT_EQ(r->Conditions, Opt("[{\"field\":\"status\"}]"));
  EXPECT_EQ(r->Actions, "  [ ]  ");
  // An update replaces the whole rule, so leaving the conditions out clears them.
  in.IsEnabled = true;
  in.Conditions = std::nullopt;
  auto u = repo.UpdateAutomationRule(r->ID, in);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->IsEnabled);
  EXPECT_FALSE(u->Conditions);
  EXPECT_EQ(repo.GetAutomationRule("nope").error().text(), "sql: no rows in result set");
  EXPECT_FALSE(repo.CreateAutomationRule("no-such-project", "u1", in));
  ASSERT_TRUE(repo.DeleteAutomationRule(r->ID));
  EXPECT_EQ(repo.DeleteAutomationRule(r->ID).error().text(), "record not found");
}

TEST_P(WorkManagementStore, DashboardCounts) {
  const auto p = project("u1");
  // A project without tasks gives zeros and empty objects, not an error, null values or missing
  // keys.
  auto empty = repo.GetProjectDashboard(p.ID);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(models::ToJSON(*empty).dump(),
            R"({"total_tasks":0,"by_status":{},"by_priority":{},"overdue_tasks":0,)"
            R"("unassigned_tasks":0,"total_time_seconds":0})");

  // One row per rule of the counts. Only the first is overdue, since the second is done, the third
  // is due far ahead and the fourth has no due date.
  struct Row {
    const char* status;
    const char* priority;
    Opt assignee, due;
  } rows[] = {
      {"todo", "high", "a", "2001-01-01T00:00:00Z"},  // overdue
      {"done", "high", "a", "2001-01-01T00:00:00Z"},  // done is never overdue
      {"todo", "low", "", "2999-01-01T00:00:00Z"},    // empty assignee is unassigned
      {"in progress", "medium", std::nullopt, std::nullopt},
  };
  std::vector<models::Task> tasks;
  for (const auto& r : rows) {
    models::TaskInput in;
    in.ProjectID = p.ID;
    in.Title = "T";
    in.Status = r.status;
    in.Priority = r.priority;
    in.AssigneeID = r.assignee;
    in.DueDate = r.due;
    auto t = TaskRepository(mgr_).Create("u1", in);
    ASSERT_TRUE(t) << t.error().text();
    tasks.push_back(*t);
  }
  // The store trims an empty assignee to NULL; write the empty text itself.
  exec("UPDATE tasks SET assignee_id = '' WHERE id = $1", {tasks[2].ID});
  // This entry counts 1800 seconds, worked out from its start and end although the duration given
  // is 0. The running entry below adds its given 90, which makes the expected 1890.
  ASSERT_TRUE(repo.CreateTimeEntry(
      tasks[0].ID, "u1",
      {at("2024-01-01T10:00:00Z"), at("2024-01-01T10:30:00Z"), 0, {}, {}, {}, {}}));
  ASSERT_TRUE(repo.CreateTimeEntry(tasks[3].ID, "u1",
                                   {at("2024-01-01T11:00:00Z"), {}, 90, {}, {}, {}, {}}));
  // Another project's time does not count.
  const auto other = task(project("u1").ID);
  // Entered for another user on purpose: u1 now has an entry without an end, and it would clash
  // with one starting now, whatever the task.
  ASSERT_TRUE(repo.CreateTimeEntry(other.ID, "u2", {{}, {}, 1000, {}, {}, {}, {}}));

  auto d = repo.GetProjectDashboard(p.ID);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(models::ToJSON(*d).dump(),
            R"({"total_tasks":4,"by_status":{"done":1,"in progress":1,"todo":2},)"
            R"("by_priority":{"high":2,"low":1,"medium":1},"overdue_tasks":1,)"
            R"("unassigned_tasks":2,"total_time_seconds":1890})");
}

// Runs a table of entries against one growing set of stored rows. The rows depend on their order:
// moving or removing one changes what the later ones may overlap.
TEST_P(WorkManagementStore, TimeEntryRules) {
  const auto p = project("u1");
  const auto t1 = task(p.ID, "one");
  const auto t2 = task(p.ID, "two");
  // Builds an input from RFC 3339 texts; a missing end means the entry is still running.
  auto entry = [](Opt start, Opt end, int64_t duration = 0) {
    models::TimeEntryInput in;
    if (start) in.StartedAt = at(start->c_str());
    if (end) in.EndedAt = at(end->c_str());
    in.DurationSeconds = duration;
    return in;
  };
  const std::string overlaps = "time entry overlaps an existing entry";
  // Applied in order, each against the entries the earlier rows stored.
  struct Case {
    const char* name;
    std::string task, user;
    models::TimeEntryInput in;
    std::string error;     // empty: accepted
    // With an end, the stored duration is end minus start and the given one is ignored: the first
    // row gives 999 and stores 3600. Without an end the given duration is kept, as with 5.
    // Fractions are cut, not rounded: 0.75 to 2.25 is 1.5 seconds and stores 1.
    int64_t duration = 0;  // stored, when accepted
  } cases[] = {
      {"first hour", t1.ID, "u1", entry("2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", 999), "",
       3600},
      {"touching at its end", t1.ID, "u1", entry("2024-05-01T11:00:00Z", "2024-05-01T12:00:00Z"),
       "", 3600},
      {"touching at its start, in other offsets", t2.ID, "u1",
       entry("2024-05-01T11:00:00+02:00", "2024-05-01T11:00:00+01:00"), "", 3600},
      {"overlapping", t1.ID, "u1", entry("2024-05-01T10:30:00Z", "2024-05-01T11:30:00Z"), overlaps},
      {"overlapping on another task", t2.ID, "u1",
       entry("2024-05-01T10:30:00Z", "2024-05-01T11:30:00Z"), overlaps},
      {"inside another", t2.ID, "u1", entry("2024-05-01T10:15:00Z", "2024-05-01T10:45:00Z"),
       overlaps},
      {"another user at the same time", t1.ID, "u2",
       entry("2024-05-01T10:30:00Z", "2024-05-01T11:30:00Z"), "", 3600},
      {"running from before the others end", t1.ID, "u1", entry("2024-05-01T11:59:59Z", {}, 5),
       overlaps},
      {"running from the last end", t1.ID, "u1", entry("2024-05-01T12:00:00Z", {}, 5), "", 5},
      {"any later entry against the running one", t2.ID, "u1",
       entry("2024-05-02T10:00:00Z", "2024-05-02T11:00:00Z"), overlaps},
      {"a second running entry", t2.ID, "u1", entry("2024-05-03T10:00:00Z", {}), overlaps},
      {"ending before the running one began", t2.ID, "u1",
       entry("2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z"), "", 3600},
      {"end before start", t1.ID, "u3", entry("2024-05-01T10:00:00Z", "2024-05-01T09:59:59Z"),
       "ended_at cannot be before started_at"},
      {"negative duration, also with an end", t1.ID, "u3",
       entry("2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", -1),
       "duration_seconds cannot be negative"},
      {"an end equal to the start", t1.ID, "u3",
       entry("2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"), "", 0},
      {"fractions dropped", t1.ID, "u3",
       entry("2024-05-01T12:00:00.75Z", "2024-05-01T12:00:02.25Z"), "", 1},
  };
  // Two rows need working out. 11:00+02:00 to 11:00+01:00 is 09:00 to 10:00 UTC, which only
  // touches the first hour. The entry running from 12:00 has no end, so it blocks anything of u1
  // that ends after 12:00, even days later, while 08:00 to 09:00 still fits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = count("SELECT COUNT(*) FROM time_entries");
    auto e = repo.CreateTimeEntry(c.task, c.user, c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().text(), c.error);
      // A refused entry must leave no row behind, or it would block later rows of the table.
      EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries"), before);
      continue;
    }
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->DurationSeconds, c.duration);
    EXPECT_EQ(e->StartedAt, *c.in.StartedAt);
    // Whatever offset the input was written in, the entry comes back in UTC; the check above
    // compares the instant.
    EXPECT_EQ(e->StartedAt.Offset(), 0);
    EXPECT_EQ(e->EndedAt.has_value(), c.in.EndedAt.has_value());
    if (e->EndedAt) {
      EXPECT_EQ(*e->EndedAt, *c.in.EndedAt);
    }
    EXPECT_EQ(e->TaskID, c.task);
    EXPECT_EQ(e->UserID, c.user);
  }
  auto list = repo.GetTimeEntries(t1.ID);
  ASSERT_TRUE(list);
  // Neighbours may have equal starts, because entries of different users can share a time.
  for (size_t i = 1; i < list->size(); ++i)
    EXPECT_GE((*list)[i - 1].StartedAt, (*list)[i].StartedAt);
}

// First an entry with no times or zone, to see the defaults, then the zone and source rules, and
// last how older rows are read.
TEST_P(WorkManagementStore, TimeEntryDefaultsZonesAndSources) {
  const auto t = task(project("u1").ID);
  const Time before = Time::Now();
  models::TimeEntryInput in;
  in.Note = "  notes ";
  in.Source = "  TIMER ";
  in.SourceRefID = " ";
  auto e = repo.CreateTimeEntry(t.ID, "u1", in);
  ASSERT_TRUE(e) << e.error().text();
  // A missing start becomes the current time. Comparing whole seconds on both sides keeps the
  // check valid if the stored start has lost its fraction.
  EXPECT_GE(e->StartedAt.Unix(), before.Unix());
  EXPECT_LE(e->StartedAt.Unix(), Time::Now().Unix());
  EXPECT_FALSE(e->EndedAt);
  EXPECT_EQ(e->Timezone, "UTC");
  EXPECT_EQ(e->Source, "timer");
  EXPECT_EQ(e->Note, Opt("notes"));
  EXPECT_FALSE(e->SourceRefID);
  auto j = models::ToJSON(*e);
  EXPECT_FALSE(j.contains("ended_at"));
  EXPECT_FALSE(j.contains("source_ref_id"));

  struct Case {
    Opt zone, source;
    std::string error, zoneWant, sourceWant;
  } cases[] = {
      {" Europe/Berlin ", "cron", "", "Europe/Berlin", "manual"},
      {"Mars/Olympus", {}, R"(invalid timezone "Mars/Olympus")", "", ""},
      {"../../../etc/passwd", {}, R"(invalid timezone "../../../etc/passwd")", "", ""},
  };
  // Each row gets its own date and lasts 60 seconds, so no row can be refused for overlapping
  // another and the zone is the only possible cause.
  int64_t day = 10;
  for (const auto& c : cases) {
    models::TimeEntryInput x;
    x.StartedAt = at(("2020-01-" + std::to_string(day++) + "T10:00:00Z").c_str());
    x.EndedAt = x.StartedAt->AddSeconds(60);
    x.Timezone = c.zone;
    x.Source = c.source;
    auto r = repo.CreateTimeEntry(t.ID, "u2", x);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Timezone, c.zoneWant);
    EXPECT_EQ(r->Source, c.sourceWant);
  }
  // Columns left NULL by older rows read as the defaults.
  exec("UPDATE time_entries SET timezone = NULL, source = NULL WHERE id = $1", {e->ID});
  auto old = repo.GetTimeEntry(e->ID);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Timezone, "UTC");
  EXPECT_EQ(old->Source, "manual");

  ASSERT_TRUE(repo.DeleteTimeEntry(e->ID));
  // After the delete the two calls report differently: deleting again gives "record not found",
  // while reading gives the no-rows error.
  EXPECT_EQ(repo.DeleteTimeEntry(e->ID).error().text(), "record not found");
  EXPECT_EQ(repo.GetTimeEntry(e->ID).error().text(), "sql: no rows in result set");
}

// Checks that the overlap check and the insert act as one step for a user. If they could
// interleave, two writers might each see no clash and both store an entry.
TEST_P(WorkManagementStore, ConcurrentEntriesOfOneUserCannotBothPass) {
  const auto t = task(project("u1").ID);
  constexpr int kWriters = 8;
  std::promise<void> go;
  // A starting gate: each writer waits on this shared future until the promise is set, so they run
  // at nearly the same moment rather than one after another as they are launched.
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<bool>> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    writers.push_back(std::async(std::launch::async, [&, i] {
      start.wait();
      models::TimeEntryInput in;
      // Every pair of these overlaps.
      in.StartedAt = at("2024-05-01T10:00:00Z").AddSeconds(i);
      // The starts run from 10:00:00 to 10:00:07 and the end is shared, so the eight intervals
      // have 10:00:07 to 11:00:00 in common.
      in.EndedAt = at("2024-05-01T11:00:00Z");
      return repo.CreateTimeEntry(t.ID, "u1", in).has_value();
    }));
  }
  go.set_value();
  int accepted = 0;
  // Taking each result waits for that writer, so the row count below is read after all of them
  // have finished.
  for (auto& w : writers) accepted += w.get() ? 1 : 0;
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries"), 1);
}

TEST_P(WorkManagementStore, NotificationsAndReadMarks) {
  const auto p = project("u1");
  const auto t = task(p.ID);
  // The stamps are one second apart, from 00:00:00 for n0 to 00:02:29 for n149, so the order is
  // fully determined. The newest 100 are therefore n149 down to n50.
  for (int i = 0; i < 150; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-01-01 00:%02d:%02d", i / 60, i % 60);
    exec(
        "INSERT INTO notifications (id, user_id, task_id, project_id, type, title, created_at) "
        "VALUES ($1, $2, $3, $4, 'mention', $5, $6)",
        {"n" + std::to_string(i), "u1", t.ID, p.ID, "N" + std::to_string(i), stamp});
  }
  exec(
      "INSERT INTO notifications (id, user_id, type, title, body) VALUES ('theirs', 'u2', "
      "'automation', 'Theirs', 'b')");
  auto mine = realtime::SubscribeNotifications("u1");
  auto theirs = realtime::SubscribeNotifications("u2");

  auto list = repo.GetNotifications("u1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().ID, "n149");
  EXPECT_EQ(list->back().ID, "n50");
  EXPECT_FALSE(list->front().IsRead);
  EXPECT_FALSE(list->front().ReadAt);
  EXPECT_EQ(list->front().TaskID, Opt(t.ID));
  EXPECT_FALSE(list->front().Body);

  // Marking another user's notification fails as if it did not exist, and the count shows that no
  // row was changed.
  auto foreign = repo.MarkNotificationRead("theirs", "u1");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "sql: no rows in result set");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE is_read = TRUE"), 0);

  // n3 is older than the 100 listed, so marking works by id and owner, not only on what the list
  // shows. The single event expected below also shows that the refused call published nothing to
  // u1.
  auto one = repo.MarkNotificationRead("n3", "u1");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_TRUE(one->IsRead);
  ASSERT_TRUE(one->ReadAt);
  EXPECT_FALSE(one->ReadAt->IsZero());
  EXPECT_EQ(taken(mine),
            std::vector<std::string>{R"({"type":"read","notification_id":"n3","user_id":"u1"})"});

  auto all = repo.MarkAllNotificationsRead("u1");
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 100u);
  for (const auto& n : *all) EXPECT_TRUE(n.IsRead && n.ReadAt) << n.ID;
  // Counts in the table because the returned list stops at 100; the 50 older rows must be marked
  // as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE user_id = 'u1' AND is_read = FALSE"),
            0);
  // Also published when nothing is left to mark.
  ASSERT_TRUE(repo.MarkAllNotificationsRead("u1"));
  const std::string readAll = R"({"type":"read_all","user_id":"u1"})";
  EXPECT_EQ(taken(mine), (std::vector<std::string>{readAll, readAll}));
  EXPECT_TRUE(taken(theirs).empty());
  EXPECT_TRUE(repo.GetNotifications("nobody")->empty());
  realtime::UnsubscribeNotifications("u1", mine);
  realtime::UnsubscribeNotifications("u2", theirs);
}

// Covers relationships, documents and forms in turn. The documents part reuses task B and ends by
// deleting it, so the relationship checks have to come first.
TEST_P(WorkManagementStore, RelationshipsDocumentsAndForms) {
  const auto p = project("u1");
  const auto a = task(p.ID, "A");
  const auto b = task(p.ID, "B");
  auto rel = repo.CreateTaskRelationship(a.ID, "u1", {b.ID, "blocks"});
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(rel->CreatedByUserID, "u1");
  for (const auto& id : {a.ID, b.ID}) {
    auto l = repo.GetTaskRelationships(id);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].TaskID, a.ID);  // as stored, never reversed
  }
  // The same pair with the same type is refused as a duplicate. Another type between the two tasks
  // is accepted, and so is a task related to itself; an unknown target is refused.
  EXPECT_FALSE(repo.CreateTaskRelationship(a.ID, "u1", {b.ID, "blocks"}));
  EXPECT_TRUE(repo.CreateTaskRelationship(a.ID, "u1", {b.ID, "relates"}));
  EXPECT_TRUE(repo.CreateTaskRelationship(a.ID, "u1", {a.ID, "blocks"}));
  EXPECT_FALSE(repo.CreateTaskRelationship(a.ID, "u1", {"ghost", "blocks"}));
  ASSERT_TRUE(repo.DeleteTaskRelationship(rel->ID));
  EXPECT_EQ(repo.DeleteTaskRelationship(rel->ID).error().text(), "record not found");

  auto doc = repo.CreateProjectDoc(p.ID, "u2", {b.ID, "Notes", " text "});
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->TaskID, Opt(b.ID));
  EXPECT_EQ(doc->Content, Opt("text"));
  // Content left out of an update is cleared, not kept, so callers must send the full document.
  auto cleared = repo.UpdateProjectDoc(doc->ID, {b.ID, "Notes 2", std::nullopt});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Title, "Notes 2");
  EXPECT_FALSE(cleared->Content);
  // Deleting the linked task must not take the document with it; only its task link becomes
  // absent.
  ASSERT_TRUE(TaskRepository(mgr_).Delete(b.ID));
  auto orphan = repo.GetProjectDoc(doc->ID);
  ASSERT_TRUE(orphan) << orphan.error().text();
  EXPECT_FALSE(orphan->TaskID);
  EXPECT_EQ(repo.UpdateProjectDoc("nope", {{}, "x", {}}).error().text(),
            "sql: no rows in result set");
  EXPECT_EQ(repo.GetProjectDocs(p.ID)->size(), 1u);

  auto form = repo.CreateProjectForm(p.ID, "u2", {"Intake", " {} ", false});
  ASSERT_TRUE(form) << form.error().text();
  EXPECT_FALSE(form->IsEnabled);
  EXPECT_EQ(form->Config, Opt("{}"));
  // As with documents, the update replaces everything: the config left out here is cleared while
  // the form is switched on.
  auto on = repo.UpdateProjectForm(form->ID, {"Intake", {}, true});
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->IsEnabled);
  EXPECT_FALSE(on->Config);
  EXPECT_EQ(repo.GetProjectForms(p.ID)->size(), 1u);
  ASSERT_TRUE(repo.DeleteProjectForm(form->ID));
  ASSERT_TRUE(repo.DeleteProjectDoc(doc->ID));
  EXPECT_EQ(repo.DeleteProjectDoc(doc->ID).error().text(), "record not found");
}

// Pins the name for each enumerator. These names go straight into DELETE statements, so a mixed-up
// entry would remove rows from the wrong table.
TEST(WorkTables, DeleteNamesComeFromTheFixedList) {
  const std::pair<WorkTable, const char*> tables[] = {
      {WorkTable::kCustomFields, "custom_fields"},
      {WorkTable::kSavedViews, "saved_views"},
      {WorkTable::kAutomationRules, "automation_rules"},
      {WorkTable::kTimeEntries, "time_entries"},
      {WorkTable::kTaskRelationships, "task_relationships"},
      {WorkTable::kProjectDocs, "project_docs"},
      {WorkTable::kProjectForms, "project_forms"},
  };
  for (const auto& [t, name] : tables) EXPECT_EQ(workTableName(t), name);
}

// Runs the store tests once per engine, so each expectation above must hold for both SQLite and
// PostgreSQL. The plain tests are not part of this suite and run once.
INSTANTIATE_TEST_SUITE_P(Engines, WorkManagementStore, ::testing::Values("sqlite", "postgres"),
                         testing::engineName);

}  // namespace
}  // namespace velquin::repository
