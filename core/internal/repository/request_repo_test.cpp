/*
 * Runs the request repository against a real SQLite or PostgreSQL database, checking what it
 * stores, versions, lists, deletes and queues for sync. The fixture creates one collection per
 * test; the tests write requests into it through the repository, then compare the returned records
 * with what raw SQL and the sync queue show. Queue checks run under SQLite alone, because the
 * fixture's queue reader gives an empty list for the other engine. The last test needs no
 * database: it holds the two request payload builders to the same result.
 */
#include "internal/repository/request_repo.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/repository/store_fixture.hpp"
#include "internal/repository/sync_payload.hpp"

namespace velquin::repository {
namespace {

using base::ordered_json;

// Since creating the collection is itself a synced change, the queue under SQLite holds one row
// before a test body starts, and row counts below include it.
class RequestStore : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // lines below would use a manager that did not open.
    if (HasFatalFailure()) return;
    models::CollectionInput in;
    in.Name = "C";
    auto c = CollectionRepository(mgr_).Create("u", in);
    ASSERT_TRUE(c) << c.error().text();
    collection_ = c->ID;
  }

  // Sets just the collection, name, method and URL. Everything else keeps its default, which the
  // "bare" cases rely on to see how unset fields are stored.
  models::RequestInput input(std::string name) {
    models::RequestInput in;
    in.CollectionID = collection_;
    in.Name = std::move(name);
    in.Method = "GET";
    in.URL = "http://x/";
    return in;
  }

  std::string collection_;
};

TEST_P(RequestStore, CreateStoresTheInputRules) {
  RequestRepository repo(mgr_);
  auto r = repo.Create("u", input("bare"));
  ASSERT_TRUE(r) << r.error().text();
  // Unset headers become an empty JSON array on writing, while the other unset texts become NULL.
  EXPECT_EQ(r->Headers, "[]");
  EXPECT_FALSE(r->BodyFormData.Valid);
  EXPECT_FALSE(r->AuthConfig.Valid);
  EXPECT_FALSE(r->Description.Valid);
  EXPECT_EQ(r->TimeoutMs, 0);
  EXPECT_FALSE(r->FollowRedirects);
  EXPECT_EQ(r->Version, 1);
  EXPECT_EQ(models::ToJSON(*r)["headers"], ordered_json::array());
  // Asked in SQL because the model cannot tell the two apart: form data stored as '' also reads as
  // absent, as the next step shows.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM requests WHERE body_form_data IS NULL AND auth_config IS NULL"),
      1);

  // An empty form-data text reads as absent, an empty body as present.
  exec("UPDATE requests SET body_form_data = '', body_content = '', headers = ''");
  auto got = repo.GetByID(r->ID);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->BodyFormData.Valid);
  EXPECT_EQ(got->BodyContent, models::NullString::Of(""));
  // The "[]" default is applied on writing, not on reading, so headers emptied directly in the
  // table come out as null.
  EXPECT_TRUE(models::ToJSON(*got)["headers"].is_null());
  EXPECT_TRUE(got->Examples.empty());

  // A request needs an existing collection. The failed create must leave no queue row either,
  // which the count of two below confirms.
  auto in = input("orphan");
  in.CollectionID = "no-such-collection";
  auto orphan = repo.Create("u", in);
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().text().starts_with("failed to create request: "))
      << orphan.error().text();
  auto missing = repo.GetByID("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "request not found");

  if (sqlite()) {
    auto rows = syncRows();
    ASSERT_EQ(rows.size(), 2u);  // the request, after the collection's own row
    EXPECT_EQ(rows[1].item_type, "request");
    EXPECT_EQ(rows[1].operation, "create");
    // Compared as text so that key order counts: ordered_json keeps the order in which the keys
    // were stored. The request's id is not in the payload but in the row's item_id.
    EXPECT_EQ(
        rows[1].payload.dump(),
        R"({"auth_config":null,"auth_type":null,"body_content":null,"body_form_data":null,)"
        R"("body_type":null,"collection_id":")" +
            collection_ +
            R"(","description":null,"follow_redirects":false,"headers":[],"method":"GET","name":"bare",)"
            R"("post_request_script":null,"pre_request_script":null,"sort_order":0,"timeout_ms":0,)"
            R"("url":"http://x/","version":1})");
  }
}

// Each update saves the state it replaces as a version row and raises Version by one. Three
// updates take the request from 1 to 4 with v0, v1 and v2 saved, and the revert is one more such
// change, giving 5.
TEST_P(RequestStore, UpdatesVersionAndRevertRestoresContent) {
  RequestRepository repo(mgr_);
  auto in = input("v0");
  in.Description = "first";
  in.Headers = R"([{"key":"A","value":"0","enabled":true}])";
  in.BodyType = "form-data";
  in.BodyFormData = R"([{"key":"f","value":"0"}])";
  in.AuthType = "bearer";
  in.AuthConfig = R"({"type":"bearer","token":"t0"})";
  in.TimeoutMs = 1000;
  auto r = repo.Create("owner", in);
  ASSERT_TRUE(r) << r.error().text();

  // Built from a new input, so description, body type, form data and auth type are unset and the
  // update clears them. That gives the later revert something to bring back.
  auto later = input("v1");
  later.Headers = R"([{"key":"A","value":"1","enabled":true}])";
  later.AuthConfig = R"({"type":"bearer","token":"t1"})";
  later.TimeoutMs = 3000;
  later.FollowRedirects = true;
  later.PreRequestScript = "pm.x = 1";
  later.SortOrder = 4;
  auto u1 = repo.Update(r->ID, later);
  ASSERT_TRUE(u1) << u1.error().text();
  EXPECT_EQ(u1->Version, 2);
  auto versions = repo.GetVersions(r->ID);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ((*versions)[0].Name, "v0");
  // Update takes no user; the version row carries the user who owns the request.
  EXPECT_EQ((*versions)[0].CreatedByUserID, models::NullString::Of("owner"));
  EXPECT_EQ((*versions)[0].AuthConfig, models::NullString::Of(in.AuthConfig));
  if (sqlite()) {
    auto rows = syncRows();
    ASSERT_EQ(rows.back().operation, "update");
    EXPECT_EQ(rows.back().payload["version"], 2);
    EXPECT_EQ(rows.back().payload["headers"], ordered_json::parse(later.Headers));
    EXPECT_EQ(rows.back().payload["auth_config"], ordered_json::parse(later.AuthConfig));
    EXPECT_TRUE(rows.back().payload["body_form_data"].is_null());
  }

  later.Name = "v2";
  ASSERT_TRUE(repo.Update(r->ID, later));
  later.Name = "v3";
  ASSERT_TRUE(repo.Update(r->ID, later));
  // Version rows of one second tie on created_at; spread them so the order shows.
  for (auto [name, at] : {std::pair{"v0", "2024-01-01 00:00:01"},
                          {"v1", "2024-01-01 00:00:02"},
                          {"v2", "2024-01-01 00:00:03"}}) {
    // The name in a version row is that of the saved state, so v3, the current one, has no row to
    // date here.
    exec("UPDATE request_versions SET created_at = $1 WHERE name = $2", {at, name});
  }
  versions = repo.GetVersions(r->ID);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 3u);
  // Newest first: index 0 is the state just before the current one and index 2 the oldest.
  EXPECT_EQ((*versions)[0].Name, "v2");
  EXPECT_EQ((*versions)[2].Name, "v0");
  EXPECT_EQ((*versions)[2].CreatedAt.RFC3339(), "2024-01-01T00:00:01Z");

  // Takes the id of a version row, not of the request; this one is v0.
  auto back = repo.RevertToVersion((*versions)[2].ID);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Name, "v0");
  EXPECT_EQ(back->Description, models::NullString::Of("first"));
  EXPECT_EQ(back->Headers, in.Headers);
  EXPECT_EQ(back->BodyType, models::NullString::Of("form-data"));
  EXPECT_EQ(back->BodyFormData, models::NullString::Of(in.BodyFormData));
  EXPECT_EQ(back->AuthConfig, models::NullString::Of(in.AuthConfig));
  // Settings and scripts stay as they are now.
  EXPECT_EQ(back->TimeoutMs, 3000);
  EXPECT_TRUE(back->FollowRedirects);
  EXPECT_EQ(back->PreRequestScript, models::NullString::Of("pm.x = 1"));
  EXPECT_EQ(back->SortOrder, 4);
  // Reverting never winds the number back to v0's 1; it goes on from 4.
  EXPECT_EQ(back->Version, 5);
  EXPECT_EQ(back->CollectionID, collection_);
  EXPECT_EQ(back->UserID, "owner");
  // The replaced v3 state was saved too, so a revert can itself be reverted.
  EXPECT_EQ(repo.GetVersions(r->ID)->size(), 4u);

  auto no_version = repo.RevertToVersion("nope");
  ASSERT_FALSE(no_version);
  EXPECT_EQ(no_version.error().text(), "version not found: sql: no rows in result set");
  auto no_request = repo.Update("nope", later);
  ASSERT_FALSE(no_request);
  EXPECT_EQ(no_request.error().text(),
            "failed to fetch current request for versioning: request not found");
  // The failed revert and the failed update above added no version row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_versions"), 4);
  EXPECT_TRUE(repo.GetVersions("nope")->empty());
}

TEST_P(RequestStore, ListWithExamplesAndDeleteCascades) {
  RequestRepository repo(mgr_);
  auto second = input("second");
  second.SortOrder = 2;
  // Created first but sorted last (2 against the default 0), so the list cannot pass by giving the
  // order of insertion.
  auto a = repo.Create("u", second);
  auto b = repo.Create("u", input("first"));
  ASSERT_TRUE(a && b);
  const char* insert =
      "INSERT INTO request_examples (id, request_id, name, status_code, status_text, headers, "
      "body, created_at) "
      "VALUES ($1, $2, $3, 200, 'OK', $4, 'body', $5)";
  // With its +02:00 offset this time is 01:04:05.1 UTC, two hours before the "new" row, so "new"
  // must come first although it is inserted second.
  exec(insert, {"old", a->ID, "Old", "null", "2024-01-02T03:04:05.1+02:00"});
  exec(insert, {"new", a->ID, "New", R"({"X":"1"})", "2024-01-02T03:04:05Z"});

  auto list = repo.GetByCollection(collection_);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "first");
  EXPECT_FALSE(models::ToJSON((*list)[0]).contains("examples"));
  ASSERT_EQ((*list)[1].Examples.size(), 2u);
  EXPECT_EQ((*list)[1].Examples[0].ID, "new");
  // SQLite gives the time back as the text stored, offset included; PostgreSQL gives the same
  // instant in UTC.
  EXPECT_EQ(models::ToJSON((*list)[1].Examples[1])["created_at"],
            sqlite() ? "2024-01-02T03:04:05.1+02:00" : "2024-01-02T01:04:05.1Z");
  // Examples are loaded for a collection's list only; a single read leaves them empty even though
  // this request has two.
  EXPECT_TRUE(repo.GetByID(a->ID)->Examples.empty());
  EXPECT_TRUE(repo.GetByCollection("empty")->empty());

  // A broken example row costs that request its examples, not the list.
  exec("UPDATE request_examples SET body = NULL WHERE id = 'old'");
  base::log::Capture cap;
  list = repo.GetByCollection(collection_);
  ASSERT_TRUE(list);
  // The intact "new" example is dropped along with the broken one: a request gets all its examples
  // or none. The other request has none to read and logs nothing, hence the single line.
  EXPECT_TRUE((*list)[1].Examples.empty());
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_TRUE(cap.Lines()[0].starts_with("Failed to fetch examples for request " + a->ID +
                                         ": sql: Scan error"))
      << cap.Lines()[0];

  // The update is there to create a version row; without it the zero count of versions after the
  // delete would prove nothing.
  ASSERT_TRUE(repo.Update(a->ID, second));
  ASSERT_TRUE(repo.Delete(a->ID));
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_versions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_examples"), 0);
  auto again = repo.Delete(a->ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "request not found");
  if (sqlite()) {
    auto rows = syncRows();
    EXPECT_EQ(rows.back().operation, "delete");
    EXPECT_EQ(rows.back().item_id, a->ID);
    EXPECT_EQ(rows.back().payload.dump(), "{}");
  }
}

TEST_P(RequestStore, StoredTextThatIsNotJSONQueuesNothing) {
  RequestRepository repo(mgr_);
  auto in = input("broken");
  in.AuthConfig = "{not json";
  // Must stand before Create, as it is Create's log output that is read below.
  base::log::Capture cap;
  auto r = repo.Create("u", in);
  ASSERT_TRUE(r) << r.error().text();
  // The record still writes, with the field as given (a nullable text).
  EXPECT_EQ(models::ToJSON(*r)["auth_config"]["String"], "{not json");
  if (sqlite()) {
    EXPECT_EQ(syncRows().size(), 1u);  // the collection's only
    ASSERT_EQ(cap.Lines().size(), 1u);
    // The start of the line logNotQueued writes; the parser's own message and the operation that
    // follow are not compared.
    EXPECT_TRUE(cap.Lines()[0].starts_with("request " + r->ID +
                                           " not queued for sync: invalid JSON in auth_config: "))
        << cap.Lines()[0];
  }
}

// Records built ahead for a batch store what Create stores: the same row
// (but the id) and the same sync payload, for bare and full inputs alike.
TEST_P(RequestStore, PreparedRecordsStoreWhatCreateStores) {
  RequestRepository repo(mgr_);
  auto full = input("full");
  full.Description = "d";
  full.Headers = R"([{"key":"A","value":"1","enabled":true}])";
  full.BodyType = "raw";
  full.BodyContent = "";
  full.BodyFormData = R"([{"key":"f"}])";
  full.AuthType = "bearer";
  full.AuthConfig = R"({"token":"t"})";
  full.TimeoutMs = 30000;
  full.FollowRedirects = true;
  full.PostRequestScript = "pm.test()";
  full.SortOrder = 7;
  for (const auto& in : {input("bare"), full}) {
    auto created = repo.Create("u", in);
    ASSERT_TRUE(created) << created.error().text();
    // Prepare is static and needs no database. The record already has its id, which is how the row
    // is found after the insert.
    const auto prepared = RequestRepository::Prepare("u", in);
    ASSERT_TRUE(repo.InsertPrepared({&prepared, 1}));
    auto batched = repo.GetByID(prepared.ID);
    ASSERT_TRUE(batched) << batched.error().text();
    auto a = models::ToJSON(*created), b = models::ToJSON(*batched);
    // These differ between two separate writes by nature; everything else must be equal.
    for (const char* k : {"id", "created_at", "updated_at"}) {
      a.erase(k);
      b.erase(k);
    }
    EXPECT_EQ(a, b) << in.Name;
    if (sqlite()) {
      auto rows = syncRows();
      // Guards the index size() - 2 below.
      ASSERT_GE(rows.size(), 2u);
      const auto& last = rows[rows.size() - 1];
      const auto& before = rows[rows.size() - 2];
      EXPECT_EQ(last.item_id, prepared.ID);
      EXPECT_EQ(before.item_id, created->ID);
      EXPECT_EQ(last.operation, "create");
      // The payload holds neither id nor times, so it can be compared whole.
      EXPECT_EQ(last.payload, before.payload) << in.Name;
    }
  }

  // The same comparison for collections, with a nested folder so that parent, folder flag and sort
  // order are all set.
  CollectionRepository collections(mgr_);
  models::CollectionInput folder;
  folder.Name = "F";
  folder.ParentID = collection_;
  folder.IsFolder = true;
  folder.SortOrder = 3;
  auto made = collections.Create("u", folder);
  ASSERT_TRUE(made);
  const auto prepared = CollectionRepository::Prepare("u", folder);
  ASSERT_TRUE(collections.InsertPrepared({&prepared, 1}));
  auto got = collections.GetByID(prepared.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ParentID, made->ParentID);
  EXPECT_EQ(got->SortOrder, 3);
  EXPECT_EQ(got->Version, made->Version);
  if (sqlite()) {
    auto rows = syncRows();
    EXPECT_EQ(rows.back().item_id, prepared.ID);
    EXPECT_EQ(rows.back().payload, rows[rows.size() - 2].payload);
  }
}

// The straight payload writer gives what the document gives, or fails and
// gives none where it does, on every field's edge.
TEST(RequestSyncPayload, TextMatchesTheDocument) {
  auto of = [](const std::string& s) { return models::NullString::Of(s); };
  models::Request base;
  base.CollectionID = "c";
  base.Name = "n";
  base.Method = "GET";
  base.URL = "u";
  std::vector<models::Request> cases;
  cases.push_back(base);
  auto full = base;
  full.Description = of("line\nbreak \"q\" <b>&\xE2\x80\xA8");
  // The blanks and the escaped angle brackets show that raw JSON is parsed and written anew:
  // copying the text through would keep both and differ from the document's dump.
  full.Headers = R"( [ {"key":"A","value":"\u003c1\u003e","enabled":true} ] )";
  full.BodyType = of("raw");
  full.BodyContent = of("");
  // Dumps as 1.5, so numbers too must go through the parser.
  full.BodyFormData = of(R"([{"key":"f","n":1.50}])");
  full.AuthType = of("bearer");
  full.AuthConfig = of(R"({"token":"t","n":-3})");
  full.TimeoutMs = -1;
  full.FollowRedirects = true;
  full.PreRequestScript = of("pm.x()\t");
  full.PostRequestScript = of(std::string("\x01\x7f", 2));
  // 1099511627776, more than 32 bits can hold.
  full.SortOrder = 1LL << 40;
  full.Version = 9;
  cases.push_back(full);
  // The byte FF never occurs in UTF-8. Both builders still succeed here, but with no text: the
  // document can hold such a string and only its dump fails.
  auto badUTF8 = full;
  badUTF8.Name = "bad\xFF";
  cases.push_back(badUTF8);
  auto badScript = full;
  // An overlong form, ill-formed as well, placed in a nullable field so that the nullable writer
  // is tried besides the plain one.
  badScript.PreRequestScript = of("\xC0\xAF");
  cases.push_back(badScript);
  // One broken field per copy, so the error compared below must name that very field.
  for (auto field : {&models::Request::AuthConfig, &models::Request::BodyFormData}) {
    auto notJSON = full;
    notJSON.*field = of("{nope");
    cases.push_back(notJSON);
  }
  auto headersNotJSON = full;
  headersNotJSON.Headers = "[";
  cases.push_back(headersNotJSON);
  for (const auto& r : cases) {
    auto doc = requestSyncPayload(r);
    auto text = requestSyncPayloadText(r);
    // The outer result tells whether the raw JSON fields parsed; the optional inside, compared
    // further down, tells whether the text could be written.
    ASSERT_EQ(doc.has_value(), text.has_value()) << r.Name;
    if (!doc) {
      EXPECT_EQ(text.error().text(), doc.error().text());
      continue;
    }
    EXPECT_EQ(*text, dumpPayload(*doc)) << r.Name;
  }
}

// Runs each RequestStore test once per engine. Inside this namespace plain "testing" means the
// repository's own fixture namespace, so GoogleTest's needs the leading colons.
INSTANTIATE_TEST_SUITE_P(Engines, RequestStore, ::testing::Values("sqlite", "postgres"),
                         testing::engineName);

}  // namespace
}  // namespace velquin::repository
