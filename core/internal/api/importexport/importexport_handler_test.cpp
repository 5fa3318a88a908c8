/*
 * Drives the import and export routes over real HTTP against a fresh database and checks both the
 * answers and the rows they leave. Each route test gets its own database, handlers, engine and
 * server from the fixture class, uploads a multipart body or asks for an export, then looks at the
 * result through the stores or with plain SQL. Exports under /api/v1 are made a second time
 * through a handler with a one-byte hold, and the two answers must match. Expected values are
 * either written out in tables or taken from the stores' own readers. The engine under test is the
 * suite's parameter, so a test picks its databases by the suite name it is registered under.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <tuple>

#include "base/json.hpp"
#include "base/log.hpp"
#include "internal/api/importexport/importexport_routes.hpp"
#include "internal/caller/caller.hpp"
#include "internal/database/test_database.hpp"
#include "internal/requestprep/auth_env.hpp"
#include "internal/web/bind.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::api {
namespace {

using base::ordered_json;

// Falls back to the working directory when VELQUIN_SOURCE_DIR is unset, so the tests also find
// their files when started from the source root.
std::string fixture(const std::string& name) {
  const char* src = std::getenv("VELQUIN_SOURCE_DIR");
  return test::ReadFile(std::string(src ? src : ".") + "/tests/fixtures/postman/" + name);
}

// Used both between the parts and in the Content-Type header. The two must agree, or the server
// finds no parts at all.
constexpr const char* kBoundary = "vq-7f3a";

// Puts a plain value part, `mode`, ahead of the upload, so the reader has to pass over a part that
// is not the file. The content goes in unescaped and so must not contain the boundary.
std::string multipart(const std::string& content, const std::string& field = "file",
                      const std::string& filename = "upload.json") {
  std::string disp = "Content-Disposition: form-data; name=\"" + field + "\"";
  // An empty filename leaves the parameter out altogether, which turns the part from a file into
  // an ordinary form value.
  if (!filename.empty()) disp += "; filename=\"" + filename + "\"";
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\n" + "import\r\n--" + kBoundary +
         "\r\n" + disp + "\r\nContent-Type: application/json\r\n\r\n" + content + "\r\n--" +
         kBoundary + "--\r\n";
}

// Builds the expected error body with the project's own JSON writer, so whole bodies can be
// compared as text, escapes included.
std::string error(const std::string& text) { return base::WriteJSON(base::json{{"error", text}}); }

// The parameter is the name of the database engine. The same handlers are mounted several times
// under different middleware, so a test chooses its conditions by path: /api/v1 is bare, /ctx has
// a signed-in user, /small has a tiny body limit and /held serves the piecewise export.
class ImportExportTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The database has to be open before the handlers are built on the manager. ASSERT ends the
    // set-up here on failure, before anything is built on a database that did not open.
    auto st = database::testing::OpenFreshDatabase(mgr_, GetParam(), tmp_, "ie");
    ASSERT_TRUE(st) << st.error().text();
    h_ = NewImportExportHandlers(mgr_);
    // Throws the engine's own log lines away so they don't drown the test output.
    engine_.SetLogWriter([](std::string_view) {});
    registerImportExportRoutes(engine_.Group("/api/v1").Group(""), *h_);
    // A user in the context, as authentication would set it.
    auto& ctx = engine_.Group("/ctx");
    // Runs ahead of the routes in this group; without c.Next() the request would stop here and not
    // reach the handler.
    ctx.Use([](web::Context& c) {
      caller::SetCaller(c, caller::SignedInCaller("ctx-user"));
      c.Next();
    });
    registerImportExportRoutes(ctx.Group(""), *h_);
    auto& small = engine_.Group("/small");
    // 256 bytes is less than the shop fixture takes up, so uploading it here meets the limit while
    // the same upload passes under /api/v1.
    small.Use([](web::Context& c) {
      c.SetBodyLimit(256);
      c.Next();
    });
    registerImportExportRoutes(small.Group(""), *h_);
    // An export that lets its text go after every byte: every collection
    // with more than one request is read the large way.
    held_ = std::make_unique<ExportHandler>(*h_->collections, *h_->requests, 1);
    engine_.Group("/held").GET("/export/collection/:id",
                               web::Bind(held_.get(), &ExportHandler::ExportCollection));
    // Started last, once all routes are in place, because it serves the engine as configured
    // above.
    srv_ = std::make_unique<web::testing::TestServer>(engine_);
  }

  // One HTTP answer. `raw` is kept for its headers; json() parses anew on each call and throws
  // when the body is not JSON, so tests check the status first.
  struct Answer {
    int status;
    std::string body;
    test::HttpResponse raw;
    // The ordered type keeps the keys as they stood in the text, which the checks on key order and
    // on byte-for-byte rewriting depend on.
    ordered_json json() const { return ordered_json::parse(body); }
  };

  // `query` carries its own leading question mark and may be empty. The content type can be
  // replaced to send something that does not claim to be multipart.
  Answer upload(const std::string& query, const std::string& body,
                const std::string& contentType = std::string("multipart/form-data; boundary=") +
                                                 kBoundary) {
    auto r = test::Request(srv_->port(), "POST", "/api/v1/import/postman" + query,
                           {{"Content-Type", contentType}}, body);
    return {r.status, r.body, r};
  }
  // Imports as user "u" unless the caller gives a query. A given query replaces the default whole,
  // so it must name the user itself if the test needs one.
  Answer import(const std::string& file, const std::string& query = "?user_id=u") {
    return upload(query, multipart(file));
  }
  // Every export is also made holding (almost) nothing: it must give the
  // same answer.
  Answer exportCollection(const std::string& id, const std::string& query = "?user_id=u",
                          const std::string& prefix = "/api/v1") {
    // `prefix` selects the middleware and `query` the user. A test that passes its own query drops
    // the default user along with it.
    auto r = test::Request(srv_->port(), "GET", prefix + "/export/collection/" + id + query);
    // Only /api/v1 is compared, since /held has no user in its context either; under /ctx the two
    // would be answering for different users.
    if (prefix == "/api/v1") {
      auto held = test::Request(srv_->port(), "GET", "/held/export/collection/" + id + query);
      EXPECT_EQ(held.status, r.status);
      // EXPECT_TRUE on the comparison, with a cut of the text, keeps a mismatch in a large export
      // from printing both bodies in full.
      EXPECT_TRUE(held.body == r.body) << "held export differs: " << held.body.substr(0, 300);
    }
    return {r.status, r.body, r};
  }

  // ASSERT leaves only this helper: a failed statement is recorded as a failure, but the calling
  // test goes on.
  void exec(const std::string& q, const base::sql::Args& args = {}) {
    auto r = mgr_.Exec(q, args);
    ASSERT_TRUE(r) << q << ": " << r.error().text();
  }
  // Gives -1 when the query fails or yields no integer, a value no expected count uses, so the
  // caller's comparison fails as well.
  int64_t count(const std::string& q, const base::sql::Args& args = {}) {
    auto row = mgr_.QueryRow(q, args);
    if (!row) ADD_FAILURE() << q << ": " << row.error().text();
    return row ? (*row)[0].AsInt64().value_or(-1) : -1;
  }

  // Creates through the store, as the program would, and gives back an empty collection on failure
  // so the test can carry on and report. No parent means a top-level collection.
  models::Collection collection(const std::string& user, const std::string& name,
                                std::optional<std::string> parent = std::nullopt,
                                int64_t sort = 0) {
    models::CollectionInput in;
    in.Name = name;
    in.ParentID = std::move(parent);
    in.IsFolder = true;
    in.SortOrder = sort;
    auto c = h_->collections->Create(user, in);
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or(models::Collection{});
  }
  // The least a stored request needs here. Tests fill in body, auth and order on the result before
  // handing it to request().
  static models::RequestInput requestInput(const std::string& collectionID, const std::string& name,
                                           const std::string& url) {
    models::RequestInput in;
    in.CollectionID = collectionID;
    in.Name = name;
    in.Method = "GET";
    in.URL = url;
    return in;
  }
  // Like collection(), records a failure and returns an empty record instead of ending the test.
  models::Request request(const std::string& user, const models::RequestInput& in) {
    auto r = h_->requests->Create(user, in);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(models::Request{});
  }

  // The tree in export's order: folders by sort order, then requests. Body
  // content is shown for raw bodies only: export carries no form lists.
  std::string dumpTree(const std::string& id, const std::string& indent = "") {
    // A folder that cannot be read becomes text in the dump, so the comparison shows where it was
    // missing. IDs are left out of the lines below on purpose: two copies of one tree then give
    // equal dumps.
    auto col = h_->collections->GetByID(id);
    if (!col) return "missing " + id;
    std::string out = indent + "folder " + col->Name + "\n";
    auto rows = mgr_.Query(
        "SELECT id FROM collections WHERE parent_id = $1 ORDER BY sort_order, created_at", {id});
    if (rows) {
      // Recurses once per folder level with two more spaces of indent. It has no guard against
      // folders that loop, so call it on proper trees only.
      for (const auto& row : rows->rows) out += dumpTree(row[0].AsText(), indent + "  ");
    }
    auto reqs = h_->requests->GetByCollection(id);
    if (!reqs) return out + "requests failed";
    for (const auto& r : *reqs) {
      out += indent + "  request " + r.Name + " | " + r.Method + " " + r.URL + " | " + r.Headers +
             " | " + r.BodyType.String +
             (r.BodyType.String == "raw" ? " " + r.BodyContent.String : "") + " | " +
             r.AuthType.String + "\n";
    }
    return out;
  }

  // The order of these members matters, since they are destroyed from the last to the first: the
  // server goes before the engine and the handlers it calls, these before the manager they refer
  // to, and the temporary directory with the database files goes last.
  test::TempDir tmp_;
  database::Manager mgr_;
  std::unique_ptr<ImportExportHandlers> h_;
  web::Engine engine_;
  std::unique_ptr<ExportHandler> held_;
  std::unique_ptr<web::testing::TestServer> srv_;
};

// The store paths and the whole round trip run on both databases; a race held
// on a database lock on PostgreSQL; the rest on SQLite.
using BothEngines = ImportExportTest;
using SQLiteOnly = ImportExportTest;
using PostgresOnly = ImportExportTest;
// The three aliases name one class, but the test macros register a suite under the name as
// written. That is what lets each alias have its own list of engines.
INSTANTIATE_TEST_SUITE_P(Engines, BothEngines,
                         ::testing::Values(std::string(database::kSQLite),
                                           std::string(database::kPostgres)));
INSTANTIATE_TEST_SUITE_P(SQLite, SQLiteOnly, ::testing::Values(std::string(database::kSQLite)));
INSTANTIATE_TEST_SUITE_P(Postgres, PostgresOnly,
                         ::testing::Values(std::string(database::kPostgres)));

// Checks every stored field of an imported collection against a hand-written table, then does the
// same in brief for an environment.
TEST_P(BothEngines, ImportsTheFixtures) {
  auto r = import(fixture("shop.postman_collection.json"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string rootID = r.json()["collection_id"];
  EXPECT_EQ(r.body, base::WriteJSON(
                        ordered_json{{"collection_id", rootID}, {"message", "Import successful"}}));

  auto cols = h_->collections->GetAll("u");
  ASSERT_TRUE(cols) << cols.error().text();
  std::map<std::string, models::Collection> byName;
  // Keyed by name, which works because the fixture's folder names differ; a doubled name would
  // make the size check below disagree with the table.
  for (const auto& c : *cols) byName[c.Name] = c;
  // `sort` is the item's place in its parent's list, counted over folders and requests together.
  // In Orders, "List orders" is 0, the folder Archive 1 and "Create order" 2.
  struct Folder {
    std::string name, parent;
    int64_t sort;
  } folders[] = {{"Shop API", "", 0},
                 {"Orders", "Shop API", 0},
                 {"Archive", "Orders", 1},
                 {"Drafts", "Shop API", 1}};
  ASSERT_EQ(cols->size(), std::size(folders));
  for (const auto& f : folders) {
    ASSERT_TRUE(byName.contains(f.name)) << f.name;
    const auto& c = byName[f.name];
    EXPECT_TRUE(c.IsFolder) << f.name;
    EXPECT_EQ(c.SortOrder, f.sort) << f.name;
    // A top-level collection has no parent, which reads as an empty string here; any other must
    // carry the ID its parent was given in this import, not one from the file.
    EXPECT_EQ(c.ParentID.String, f.parent.empty() ? "" : byName[f.parent].ID) << f.name;
    EXPECT_FALSE(c.Description.Valid) << f.name;
  }
  EXPECT_EQ(byName["Shop API"].ID, rootID);

  // The expected columns of each request. Only a form-data body fills `formData`; an urlencoded
  // list is joined into `bodyContent` instead, as in a=1&b=x%20y. A request without headers is
  // stored as the text null, not as an empty list. The texts are compared without telling a NULL
  // column from an empty one.
  struct Want {
    std::string name, folder, method, url, headers, bodyType, bodyContent, formData, authType,
        authConfig;
    int64_t sort;
  } wants[] = {
      {"List orders", "Orders", "GET", "{{base}}/orders?page=1",
       R"([{"key":"Accept","value":"application/json","enabled":true},{"key":"X-Debug","value":"1","enabled":true}])",
       "none", "", "", "bearer", R"({"token":"{{token}}"})", 0},
      {"Create order", "Orders", "POST", "{{base}}/orders",
       R"([{"key":"Content-Type","value":"application/json","enabled":true}])", "raw",
       R"({"sku": "A-1", "qty": 2})", "", "basic", R"({"password":"s3cret","username":"ann"})", 2},
      {"Old orders", "Archive", "GET", "{{base}}/orders/old", "null", "none", "", "", "none", "",
       0},
      {"Login", "Shop API", "POST", "https://shop.example/login", "null", "x-www-form-urlencoded",
       "a=1&b=x%20y", "", "api-key",
       R"({"apiKey":"k-123","apiKeyLocation":"query","apiKeyName":"api_key"})", 2},
      {"Upload avatar", "Shop API", "PUT", "https://shop.example/avatar", "null", "form-data", "",
       R"([{"key":"name","value":"ann","type":"text"},{"key":"avatar","src":"/home/ann/avatar.png","type":"file"},{"key":"note","type":"text"}])",
       "none", "{}", 3},
      {"Search", "Shop API", "POST", "https://shop.example/graphql", "null", "raw", "", "", "none",
       "", 4},
      {"Put blob", "Shop API", "PUT", "https://shop.example/blob", "null", "binary", "", "", "none",
       "", 5},
  };
  std::map<std::string, models::Request> requests;
  // Gathers the requests folder by folder, so one filed under a collection outside this user's
  // list would be missed and the count below would not fit.
  for (const auto& [name, c] : byName) {
    auto list = h_->requests->GetByCollection(c.ID);
    ASSERT_TRUE(list) << list.error().text();
    for (const auto& q : *list) requests[q.Name] = q;
  }
  ASSERT_EQ(requests.size(), std::size(wants));
  for (const auto& w : wants) {
    ASSERT_TRUE(requests.contains(w.name)) << w.name;
    const auto& q = requests[w.name];
    // The folder is given by name in the table and looked up for its new ID, since IDs are made at
    // import.
    EXPECT_EQ(q.CollectionID, byName[w.folder].ID) << w.name;
    EXPECT_EQ(q.UserID, "u");
    EXPECT_EQ(q.Method, w.method) << w.name;
    EXPECT_EQ(q.URL, w.url) << w.name;
    EXPECT_EQ(q.Headers, w.headers) << w.name;
    EXPECT_EQ(q.BodyType.String, w.bodyType) << w.name;
    EXPECT_EQ(q.BodyContent.String, w.bodyContent) << w.name;
    EXPECT_EQ(q.BodyFormData.String, w.formData) << w.name;
    EXPECT_EQ(q.AuthType.String, w.authType) << w.name;
    EXPECT_EQ(q.AuthConfig.String, w.authConfig) << w.name;
    EXPECT_EQ(q.SortOrder, w.sort) << w.name;
    // The values an imported request gets for timeout and redirects are the same for all seven.
    EXPECT_EQ(q.TimeoutMs, 30000);
    EXPECT_TRUE(q.FollowRedirects);
    EXPECT_FALSE(q.Description.Valid || q.PreRequestScript.Valid || q.PostRequestScript.Valid);
  }
  // The imported API key reaches the request: here in the query.
  requestprep::HeaderMap headers;
  // Ties the stored config to the code that sends requests: if import wrote its keys under other
  // names, the parameter would be missing from the URL even though the column looked right.
  EXPECT_EQ(requestprep::ApplyRequestAuth(requests["Login"], requests["Login"].URL, headers, {}),
            "https://shop.example/login?api_key=k-123");

  auto env = import(fixture("staging.postman_environment.json"));
  ASSERT_EQ(env.status, 200) << env.body;
  EXPECT_EQ(env.json()["message"], "Environment import successful");
  auto envs = h_->environments->GetAll("u");
  // An ASSERT, because the lines below index the first element.
  ASSERT_TRUE(envs && envs->size() == 1u);
  EXPECT_EQ(env.json()["environment_id"], (*envs)[0].ID);
  EXPECT_FALSE((*envs)[0].IsShared);
  auto vars = ordered_json::parse((*envs)[0].Variables);
  ASSERT_EQ(vars.size(), 4u);
  EXPECT_EQ(vars[1]["type"], "secret");
  EXPECT_EQ(vars[2]["value"], "3");
  // An imported variable starts with its current value equal to its value, and both are text.
  EXPECT_EQ(vars[2]["currentValue"], "3");
  EXPECT_EQ(vars[3]["enabled"], false);
}

// Import, export, import again: the second tree must equal the first in all that the dump shows,
// which includes order, headers and auth type but not auth settings.
TEST_P(BothEngines, RoundTrip) {
  auto first = import(fixture("shop.postman_collection.json"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string firstID = first.json()["collection_id"];
  auto file = exportCollection(firstID);
  ASSERT_EQ(file.status, 200) << file.body;
  auto second = import(file.body);
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string secondID = second.json()["collection_id"];
  ASSERT_NE(firstID, secondID);
  // The two trees have different IDs throughout; they can be compared because the dump shows names
  // and contents only.
  EXPECT_EQ(dumpTree(secondID), dumpTree(firstID));
  EXPECT_NE(dumpTree(firstID).find("folder Drafts"), std::string::npos) << "empty folder kept";
  // An urlencoded body travels as the format's key/value list and comes back
  // whole; export writes no form-data lists, so that body keeps its type only.
  for (const auto& [name, type, content] :
       {std::tuple{"Login", "x-www-form-urlencoded", "a=1&b=x%20y"},
        {"Upload avatar", "form-data", ""}}) {
    // Looks the request up under the second import's root, as the first import left one of the
    // same name.
    auto row = mgr_.QueryRow(
        "SELECT body_type, body_content, body_form_data FROM requests r JOIN collections c ON "
        "r.collection_id = c.id WHERE r.name = $1 AND c.parent_id IS NULL AND c.id = $2",
        {name, secondID});
    ASSERT_TRUE(row) << name << ": " << row.error().text();
    EXPECT_EQ((*row)[0].AsText(), type);
    EXPECT_EQ((*row)[1].AsText(), content);
    // Neither body brings form data back: the urlencoded one lives in body_content, and for the
    // form-data one there was no list in the file to store.
    EXPECT_TRUE((*row)[2].is_null());
  }
}

// Previews must leave the tables empty and describe the file in a fixed shape.
TEST_P(SQLiteOnly, DryRunStoresNothing) {
  // The order of the cases counts. The last one really imports, so the previews before it can be
  // checked against completely empty tables.
  struct Case {
    const char* name;
    std::string file, query;
    std::string want;  // the answer without `preview`; empty: not a dry run
  } cases[] = {
      {"collection", fixture("shop.postman_collection.json"), "?dry_run=true",
       R"({"item_count":7,"name":"Shop API","type":"collection"})"},
      {"environment", fixture("staging.postman_environment.json"), "?dry_run=true&user_id=u",
       R"({"name":"Staging","type":"environment","variable_count":4})"},
      {"upper case is no dry run", fixture("shop.postman_collection.json"), "?dry_run=TRUE", ""},
  };
  for (const auto& c : cases) {
    auto r = import(c.file, c.query);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto body = r.json();
    if (c.want.empty()) {
      EXPECT_EQ(body["message"], "Import successful") << c.name;
      continue;
    }
    // Counts over all users, so rows stored under an empty or wrong user would show up too.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM collections") + count("SELECT COUNT(*) FROM environments"), 0)
        << c.name;
    // Copied out before it is erased; what remains is small enough to compare as one text.
    const auto preview = body["preview"];
    body.erase("preview");
    EXPECT_EQ(base::WriteJSON(body), c.want) << c.name;
    // `preview` sits in its sorted place among the keys.
    std::vector<std::string> names;
    // Held in a variable because items() only refers to the document; calling it on the temporary
    // would leave the loop reading a destroyed object.
    const auto whole = r.json();
    for (const auto& [key, value] : whole.items()) names.push_back(key);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << r.body.substr(0, 100);
    if (std::string(c.name) == "collection") {
      EXPECT_EQ(preview["Name"], "Shop API");
      // Seven parsed children, although the import test finds just six records directly under Shop
      // API: two folders and four requests. The preview shows the parsed tree, not the rows an
      // import would make.
      EXPECT_EQ(preview["Children"].size(), 7u);
      // A folder without children previews as an empty list, not as null or a missing key.
      EXPECT_EQ(preview["Children"][1]["Children"], ordered_json::array());
      // The preview has the file format's spelling, while the stored request in the import test
      // has "api-key"; the translation happens when the records are built.
      EXPECT_EQ(preview["Children"][2]["Request"]["AuthType"], "apikey");
    } else {
      EXPECT_EQ(preview["Variables"][2]["value"], "3");
    }
  }
  // The root and three folders from the one case that was no dry run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections"), 4);
}

// A root with one folder F holding one request R. The name is pasted into the JSON as it is, so it
// must need no escaping.
std::string smallCollection(const std::string& name) {
  return R"({"info":{"name":")" + name +
         R"("},"item":[{"name":"F","item":[{"name":"R","request":{"method":"GET","url":"http://n/"}}]}]})";
}

// Covers what counts as a duplicate and what each strategy does to it. Only a top-level collection
// of the same name is a duplicate; a sub-collection of that name is left alone by both "skip" and
// "replace".
TEST_P(SQLiteOnly, CollectionStrategies) {
  // `topLevelAfter` counts top-level collections of the case's name, old and new. `oldKept` has no
  // effect for "none", as there is no old one to look for. "REPLACE" in capitals and an empty
  // strategy both end as "keep": the word is matched exactly.
  struct Case {
    std::string strategy;
    const char* existing;  // "top", "sub" (a same-named sub-collection only) or "none"
    std::string message;   // "" for an import
    int64_t topLevelAfter;
    bool oldKept;
  } cases[] = {
      {"skip", "top", "Skipped existing collection: ", 1, true},
      {"skip", "none", "", 1, false},
      {"skip", "sub", "", 1, true},
      {"replace", "top", "", 1, false},
      {"replace", "sub", "", 1, true},
      {"replace", "none", "", 1, false},
      {"keep", "top", "", 2, true},
      {"REPLACE", "top", "", 2, true},
      {"", "top", "", 2, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A name of its own for every case, C0, C1 and so on, so collections left by one case are no
    // duplicates for the next.
    const std::string name = "C" + std::to_string(n++);
    const std::string label = c.strategy + "/" + c.existing;
    std::string oldID;
    if (std::string(c.existing) == "top") {
      auto old = collection("u", name);
      // Gives the old collection a level below it, so that replacing it has to remove more than
      // the one row.
      auto sub = collection("u", "inner", old.ID);
      request("u", requestInput(sub.ID, "old request", "/"));
      oldID = old.ID;
    } else if (std::string(c.existing) == "sub") {
      // The inner call makes a top-level holder under another name; the same-named collection goes
      // below it and so doesn't count as top-level.
      oldID = collection("u", name, collection("u", "holder " + name).ID).ID;
    }
    auto r = import(smallCollection(name), "?user_id=u&strategy=" + c.strategy);
    ASSERT_EQ(r.status, 200) << label << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, base::WriteJSON(base::json{{"message", c.message + name}})) << label;
    } else {
      ASSERT_EQ(r.json()["message"], "Import successful") << label;
      const std::string newID = r.json()["collection_id"];
      // Also for "replace": a replaced collection gets a new ID instead of having its row reused.
      EXPECT_NE(newID, oldID);
      EXPECT_EQ(
          dumpTree(newID),
          "folder " + name + "\n  folder F\n    request R | GET http://n/ | null | none | none\n")
          << label;
    }
    // Counted across the table: for "replace" over an old one the sum is 1, for "keep" 2, and for
    // a mere sub-collection 1, which is the import itself.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM collections WHERE name = $1 AND parent_id IS NULL", {name}),
        c.topLevelAfter)
        << label;
    if (!oldID.empty()) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE id = $1", {oldID}), c.oldKept ? 1 : 0)
          << label;
    }
  }
  // A replaced collection takes its sub-collections and requests with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE name = 'old request'"), 4);
}

// Two replace imports of one name at once. The first is held inside its
// work, after its look-up, by a lock the test holds, until the second has
// come as far as it can go; then both finish. One collection of that name
// is left, the second's.
TEST_P(PostgresOnly, ReplaceImportsOfOneNameAtOnceLeaveOneCollection) {
  // The trigger's function asks for a shared lock on key 4712. As long as the test holds that key
  // exclusively, the insert stops inside the import's open transaction; the lock ends with the
  // transaction.
  exec(
      "CREATE FUNCTION hold_import() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "PERFORM pg_advisory_xact_lock_shared(4712); RETURN NEW; END $$");
  // Fires for the root row only. The folder F of the same import has another name and passes
  // without waiting.
  exec(
      "CREATE TRIGGER hold_import BEFORE INSERT ON collections FOR EACH ROW WHEN (NEW.name = "
      "'Race') EXECUTE FUNCTION hold_import()");
  auto db = mgr_.GetDB();
  ASSERT_TRUE(db) << db.error().text();
  // A transaction of its own, because the lock taken next lasts until that transaction ends. The
  // imports run on other connections and so have to wait for it.
  auto gate = (*db)->Begin();
  ASSERT_TRUE(gate) << gate.error().text();
  ASSERT_TRUE((*gate)->Exec("SELECT pg_advisory_xact_lock(4712)"));
  // The number of advisory lock requests now waiting. The server-wide lock table is narrowed to
  // this database, so tests running beside this one don't count. It does not tell which key is
  // waited for: an import held up by another import's advisory lock counts like one held in the
  // trigger.
  auto waiting = [&] {
    return count(
        "SELECT COUNT(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database WHERE "
        "d.datname = current_database() AND l.locktype = 'advisory' AND NOT l.granted");
  };

  // Written by the threads and read only after both joins, which is what makes the plain variables
  // sufficient.
  Answer first, second;
  std::thread a([&] { first = import(smallCollection("Race"), "?user_id=u&strategy=replace"); });
  // The second import starts after the first is seen waiting, so which of them is first does not
  // depend on thread scheduling.
  const bool firstHeld = test::WaitUntil([&] { return waiting() == 1; });
  std::thread b([&] { second = import(smallCollection("Race"), "?user_id=u&strategy=replace"); });
  // Waits for the second only when the first was held; otherwise the count of two could not come
  // and the wait would just run to its limit.
  const bool secondWaits = firstHeld && test::WaitUntil([&] { return waiting() == 2; });
  // An EXPECT, so that the test goes on to free the lock and join the threads even when the
  // imports did not line up.
  EXPECT_TRUE(firstHeld && secondWaits) << "the imports never waited at once";
  // Ending the transaction releases the advisory lock, and the held import can go on.
  ASSERT_TRUE((*gate)->Commit());
  a.join();
  b.join();

  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE name = 'Race' AND parent_id IS NULL"), 1);
  // The count above would also be 1 if the second import had given way to the first. The surviving
  // ID shows that the later one replaced the earlier.
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE id = $1",
                  {second.json()["collection_id"].get<std::string>()}),
            1);
}

// One environment is carried through the cases, so their order matters: "skip" leaves the single
// Dev, "replace" rewrites it, and "keep" then adds a second.
TEST_P(SQLiteOnly, EnvironmentStrategies) {
  const std::string file = R"({"name":"Dev","values":[{"key":"k","value":"new","enabled":true}]})";
  // Created as shared, so that the replace case can show that flag being changed as well.
  auto old = h_->environments->Create("u", {"Dev", R"([{"key":"k","value":"old"}])", true});
  ASSERT_TRUE(old);
  struct Case {
    std::string strategy;
    std::string message;
    int64_t devCount;
  } cases[] = {
      {"skip", "Skipped existing environment: Dev", 1},
      {"replace", "Environment replaced successful", 1},
      {"keep", "Environment import successful", 2},
  };
  for (const auto& c : cases) {
    auto r = import(file, "?user_id=u&strategy=" + c.strategy);
    ASSERT_EQ(r.status, 200) << c.strategy << ": " << r.body;
    EXPECT_EQ(r.json()["message"], c.message) << c.strategy;
    EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE name = 'Dev'"), c.devCount);
    if (c.strategy == "replace") {
      // Unlike a collection, a replaced environment keeps its row and ID; only its contents are
      // overwritten.
      EXPECT_EQ(r.json()["environment_id"], old->ID);
      auto row =
          mgr_.QueryRow("SELECT variables, is_shared FROM environments WHERE id = $1", {old->ID});
      ASSERT_TRUE(row);
      EXPECT_EQ(ordered_json::parse((*row)[0].AsText())[0]["value"], "new");
      // The replacement also resets the shared flag, which was set on the old one.
      EXPECT_EQ((*row)[1].AsBool(), false);
    }
  }
}

// Makes the database refuse single steps of an import and checks that the answer names the step
// and that the tables are as before.
TEST_P(SQLiteOnly, StoreFailures) {
  // Real refusals from the database: triggers raise on chosen rows.
  exec(
      "CREATE TRIGGER no_boom BEFORE INSERT ON requests WHEN NEW.name = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  exec(
      "CREATE TRIGGER no_root BEFORE INSERT ON collections WHEN NEW.name = 'Rootless' "
      "BEGIN SELECT RAISE(ABORT, 'root refused'); END");
  // The imported collection has the same name as the old one, so the trigger tells the old one by
  // its description.
  exec(
      "CREATE TRIGGER keep_old BEFORE DELETE ON collections WHEN OLD.name = 'Sticky' AND "
      "OLD.description = 'old' BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
  exec(
      "CREATE TRIGGER no_env BEFORE INSERT ON environments WHEN NEW.name = 'Nope' "
      "BEGIN SELECT RAISE(ABORT, 'env refused'); END");
  exec(
      "CREATE TRIGGER no_env_update BEFORE UPDATE ON environments WHEN OLD.name = 'Fixed' "
      "BEGIN SELECT RAISE(ABORT, 'env update refused'); END");
  // The refused request comes last, after a folder and a good request. By then there are rows
  // written that have to be undone.
  auto withBoom = [](const std::string& name) {
    return R"({"info":{"name":")" + name +
           R"("},"item":[{"name":"F","item":[]},{"name":"ok","request":{"method":"GET"}},{"name":"boom","request":{}}]})";
  };

  // One transaction: a failure stores nothing, sync rows included.
  auto r = import(withBoom("Partial"));
  EXPECT_EQ(r.status, 500);
  // The message is built up in layers: the import step, then the store's action, then the
  // database's own text.
  EXPECT_EQ(r.body, error("Failed to import children: failed to create request: boom refused"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections") + count("SELECT COUNT(*) FROM requests") +
                count("SELECT COUNT(*) FROM sync_queue"),
            0);

  // A failed replacement leaves the old collection as it was, and nothing of the new one.
  auto old = collection("u", "Keeper");
  request("u", requestInput(old.ID, "kept", "/"));
  // Taken after the old collection is made, so any leftover of the failed import, root or folder,
  // would raise the count.
  const int64_t before = count("SELECT COUNT(*) FROM collections");
  r = import(withBoom("Keeper"), "?user_id=u&strategy=replace");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error("Failed to import children: failed to create request: boom refused"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections"), before);
  // The old collection's request is checked by its owner's ID: a removal that was not undone, or a
  // request moved to the new collection, would show here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE collection_id = $1", {old.ID}), 1);

  // The old one cannot be deleted: the new one is not kept either.
  models::CollectionInput sticky;
  // Made by hand, as the helper sets no description and the trigger looks for one.
  sticky.Name = "Sticky";
  sticky.Description = "old";
  auto stuck = h_->collections->Create("u", sticky);
  ASSERT_TRUE(stuck);
  r = import(smallCollection("Sticky"), "?user_id=u&strategy=replace");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            error("Failed to delete duplicate: failed to delete collection: delete refused"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE name = 'Sticky'"), 1);
  // With a single Sticky left, this settles that it is the old one and not the import.
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE id = $1", {stuck->ID}), 1);

  // The first write of each kind is refused here: the root collection and a new environment. The
  // environment has an empty values list, which is still enough to be taken for an environment.
  struct Case {
    std::string file, query, want;
  } cases[] = {
      {smallCollection("Rootless"), "?user_id=u",
       error("Failed to create root collection: failed to create collection: root refused")},
      {R"({"name":"Nope","values":[]})", "?user_id=u",
       error("Failed to create environment: failed to create environment: env refused")},
  };
  for (const auto& c : cases) {
    r = import(c.file, c.query);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.want);
  }
  // The insert trigger is for another name, so this one can be stored; the update trigger then
  // stops the replacement.
  ASSERT_TRUE(h_->environments->Create("u", {"Fixed", "[]", false}));
  r = import(R"({"name":"Fixed","values":[]})", "?user_id=u&strategy=replace");
  EXPECT_EQ(r.status, 500);
  // Only the start is fixed here and the database's text is looked for separately, which leaves
  // the wording in between open.
  EXPECT_TRUE(r.json()["error"].get<std::string>().starts_with("Failed to update duplicates: "))
      << r.body;
  EXPECT_NE(r.body.find("env update refused"), std::string::npos) << r.body;
}

// Broken uploads: each must give a set status and text, write the expected log line where one is
// named, and store nothing.
TEST_P(SQLiteOnly, UploadErrors) {
  const std::string good = fixture("shop.postman_collection.json");
  std::string deep = R"({"info":{"name":"deep"},"item":[)";
  // Each round opens an object and a list, so 3000 folders make 6000 JSON levels, plus two for the
  // outer document. That is far beyond the 512 the reader accepts, and it has to be refused
  // instead of exhausting the stack.
  for (int i = 0; i < 3000; ++i) deep += R"({"name":"f","item":[)";
  for (int i = 0; i < 3000; ++i) deep += "]}";
  deep += "]}";
  // `path` picks the mount and with it the body limit. An empty `contentType` stands for the
  // matching multipart header, and an empty `log` means the log is not looked at. `log` holds only
  // the start of the expected line.
  struct Case {
    const char* name;
    std::string path, contentType, body;
    int status;
    std::string want, log;
  } cases[] = {
      {"not multipart", "/api/v1", "application/json", good, 400, error("No file uploaded"),
       "Error receiving file: request Content-Type isn't multipart/form-data"},
      {"another field", "/api/v1", "", multipart(good, "upload"), 400, error("No file uploaded"),
       "Error receiving file: http: no such file"},
      {"a value, not a file", "/api/v1", "", multipart(good, "file", ""), 400,
       error("No file uploaded"), "Error receiving file: http: no such file"},
      {"cut short", "/api/v1", "", multipart(good).substr(0, 400), 400, error("No file uploaded"),
       "Error receiving file: multipart: unexpected end of body before the closing boundary"},
      {"over the body limit", "/small", "", multipart(good), 413,
       error("File too large: uploads are limited to 256 bytes (MAX_REQUEST_BODY_BYTES)"),
       "Error receiving file: http: request body too large"},
      {"empty file", "/api/v1", "", multipart(""), 500, error("Failed to read file"), ""},
      // The reader's message does not quote the file.
      {"not JSON", "/api/v1", "", multipart("name: x"), 400,
       error("Failed to parse Postman file (Collection or Environment): parse error at line 1, "
             "column 2: syntax error while parsing value - invalid literal"),
       "Error parsing collection: parse error at line 1, column 2"},
      // Neither a collection nor an environment: no empty record with 200.
      {"an environment whose values are no entries", "/api/v1", "",
       multipart(R"({"name":"E","values":[{"key":1}]})"), 400,
       error("Failed to parse Postman file (Collection or Environment): json: cannot unmarshal "
             "number into field PostmanEnvValue.key of type string"),
       "Error parsing collection: json: cannot unmarshal number into field PostmanEnvValue.key"},
      {"an empty object", "/api/v1", "", multipart("{}"), 400,
       error("Failed to parse Postman file (Collection or Environment): the file holds no "
             "collection (info, item) and no environment (name, values)"),
       "Error parsing collection: the file holds no collection"},
      {"an environment without a name", "/api/v1", "",
       multipart(R"({"values":[{"key":"k","value":"v"}]})"), 400,
       error("Failed to parse Postman file (Collection or Environment): the file holds no "
             "collection (info, item) and no environment (name, values)"),
       ""},
      {"nested thousands deep", "/api/v1", "", multipart(deep), 400,
       error("Failed to parse Postman file (Collection or Environment): json: nesting deeper than "
             "512 levels"),
       "Error parsing collection: json: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so a line logged by an earlier one cannot satisfy this check.
    base::log::Capture cap;
    const std::string ct = c.contentType.empty()
                               ? std::string("multipart/form-data; boundary=") + kBoundary
                               : c.contentType;
    auto r = test::Request(srv_->port(), "POST", c.path + "/import/postman", {{"Content-Type", ct}},
                           c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.want) << c.name;
    if (!c.log.empty()) {
      bool logged = false;
      // Compared by its start, because several expected lines are shortened and the real ones go
      // on with details.
      for (const auto& line : cap.Lines()) logged |= line.starts_with(c.log);
      EXPECT_TRUE(logged) << c.name << ": no log line " << c.log;
    }
  }
  // Checked once, after all the cases: a single stored row from any of them would show.
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments"), 0);

  // A chunked upload is read whole.
  const std::string body = multipart(good);
  // Written out by hand to control the chunks. "Connection: close" makes the server end the
  // connection, which is what ReadUntilClosed waits for.
  std::string raw =
      std::string("POST /api/v1/import/postman?user_id=u HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
      "Content-Type: multipart/form-data; boundary=" + kBoundary +
      "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Pieces of 100 bytes cut through part headers, boundaries and JSON alike, so the multipart
  // reader cannot count on a token arriving in one chunk.
  for (size_t at = 0; at < body.size(); at += 100) {
    const std::string piece = body.substr(at, 100);
    char size[16];
    // The chunk size is written in hexadecimal: 100 bytes give 64, and the shorter last piece
    // gives its own length. The line end is already part of this text.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    raw += size + piece + "\r\n";
  }
  // A chunk of size zero ends the body; without it the server would go on waiting for more.
  raw += "0\r\n\r\n";
  test::HttpConnection conn(srv_->port());
  conn.WriteRaw(raw);
  const std::string answer = conn.ReadUntilClosed();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("Import successful"), std::string::npos) << answer;
  // All seven requests of the fixture, from this one upload, since the cases before stored
  // nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests"), 7);
}

// Compares a whole exported file, byte for byte, for one request of each body and auth kind.
TEST_P(SQLiteOnly, ExportWritesTheFormat) {
  auto root = collection("u", "Orders / Payments");
  auto refunds = collection("u", "Refunds", root.ID, 0);
  collection("u", "Empty", root.ID, 1);
  // Belongs to user "v" though its parent belongs to "u"; the expected text has no trace of it.
  collection("v", "Not mine", root.ID, 2);  // another user's, under this one
  request("u", requestInput(refunds.ID, "Refund", "https://x/refund"));
  // One stored request per row. `content` without a value leaves the body column unset, which
  // differs from the empty text given for "Blob".
  struct Req {
    std::string name, headers, bodyType;
    std::optional<std::string> content;
    std::string authType;
  } reqs[] = {
      {"Disabled only", R"([{"key":"A","value":"1","enabled":false}])", "none", std::nullopt,
       "none"},
      {"Bearer",
       R"([{"key":"Accept","value":"*/*","enabled":true},{"key":"X","value":"y","enabled":false}])",
       "raw", R"({"a":"<b>"})", "bearer"},
      {"Form", "[]", "form-data", std::nullopt, "basic"},
      {"Url", "not json", "x-www-form-urlencoded", "a=1", "api-key"},
      {"Blob", "[]", "binary", "", "oauth2"},
      {"Custom", "[]", "json", "{}", "custom"},
  };
  int64_t sort = 0;
  for (const auto& r : reqs) {
    auto in = requestInput(root.ID, r.name, "https://x/" + r.name);
    in.Method = "POST";
    in.Headers = r.headers;
    in.BodyType = r.bodyType;
    in.BodyContent = r.content;
    // Stored so that there is a list that could be written; the expected text still has only the
    // mode "formdata".
    if (r.bodyType == "form-data") in.BodyFormData = R"([{"key":"k","value":"v"}])";
    in.AuthType = r.authType;
    // Every request has settings, including those whose auth type is "none" or "custom". The
    // expected file has just the auth type, so none of these values may appear in it.
    in.AuthConfig = R"({"token":"t","username":"u","apiKey":"k"})";
    // Counts up in table order, from 0 like the folders' own numbers. The two folders still come
    // first in the file, as folders are written ahead of requests.
    in.SortOrder = sort++;
    request("u", in);
  }
  auto r = exportCollection(root.ID);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.raw.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.raw.Header("Content-Disposition"), R"(attachment; filename="Orders-Payments.json")");
  EXPECT_EQ(
      r.body,
      R"({"info":{"_postman_id":")" + root.ID +
          R"(","name":"Orders / Payments","schema":"https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},"item":[)"
          R"({"name":"Refunds","item":[{"name":"Refund","request":{"method":"GET","header":[],"url":"https://x/refund"}}]},)"
          R"({"name":"Empty","item":[]},)"
          R"({"name":"Disabled only","request":{"method":"POST","header":[],"url":"https://x/Disabled only"}},)"
          R"({"name":"Bearer","request":{"method":"POST","header":[{"key":"Accept","value":"*/*"}],)"
          R"("body":{"mode":"raw","raw":"{\"a\":\"\u003cb\u003e\"}"},"url":"https://x/Bearer","auth":{"type":"bearer"}}},)"
          R"({"name":"Form","request":{"method":"POST","header":[],"body":{"mode":"formdata"},"url":"https://x/Form","auth":{"type":"basic"}}},)"
          R"({"name":"Url","request":{"method":"POST","header":[],"body":{"mode":"urlencoded","urlencoded":[{"key":"a","value":"1"}]},"url":"https://x/Url","auth":{"type":"apikey"}}},)"
          R"({"name":"Blob","request":{"method":"POST","header":[],"body":{"mode":"file"},"url":"https://x/Blob","auth":{"type":"oauth2"}}},)"
          R"({"name":"Custom","request":{"method":"POST","header":[],"body":{"mode":"raw","raw":"{}"},"url":"https://x/Custom"}}]})");

  // An empty collection still writes its (empty) list.
  auto lone = collection("u", "...");
  r = exportCollection(lone.ID);
  ASSERT_EQ(r.status, 200) << r.body;
  // Nothing of "..." survives as a file name, so the fallback name is used.
  EXPECT_EQ(r.raw.Header("Content-Disposition"), R"(attachment; filename="collection.json")");
  EXPECT_NE(r.body.find(R"("item":[])"), std::string::npos) << r.body;
}

TEST_P(BothEngines, ExportLeavesOutOnlyRequestsThatCannotBeRead) {
  auto root = collection("u", "Root");
  auto bad = collection("u", "Bad", root.ID, 0);
  auto good = collection("u", "Good", root.ID, 1);
  // The sort orders fix the reading order, so the row spoiled below is certain to be the last of
  // its folder.
  for (int i = 0; i < 3; ++i) {
    auto in = requestInput(bad.ID, "b" + std::to_string(i), "/b");
    in.SortOrder = i;
    request("u", in);
  }
  request("u", requestInput(good.ID, "g", "/g"));
  // The last row of "Bad" does not scan, after the first two were read: the
  // folder is written without requests, its sibling whole.
  exec("UPDATE requests SET timeout_ms = NULL WHERE name = 'b2'");
  auto r = exportCollection(root.ID);
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer stays 200: "Bad" is written with an empty list, just as a folder without requests
  // would be.
  EXPECT_EQ(
      r.body,
      R"({"info":{"_postman_id":")" + root.ID +
          R"(","name":"Root","schema":"https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},"item":[)"
          R"({"name":"Bad","item":[]},)"
          R"({"name":"Good","item":[{"name":"g","request":{"method":"GET","header":[],"url":"/g"}}]}]})");
}

// Odd stored values, spread over more folders than one read takes, in
// requests whose order rests on ties alone: every folder holds what the
// full reader gives, in its order, or nothing when that reader fails.
TEST_P(SQLiteOnly, ExportReadsOddColumnsAsTheFullReaderDoes) {
  // SET clauses for one column each. SQLite lets a column hold values of another type than the
  // declared one, so text, blobs and fractions can stand where the reader wants an integer or a
  // time.
  const std::string odd[] = {
      "timeout_ms = NULL",
      "timeout_ms = 'abc'",
      "timeout_ms = 2.5",
      "timeout_ms = x'01'",
      "follow_redirects = 'true'",
      "follow_redirects = 'nope'",
      "follow_redirects = NULL",
      "sort_order = NULL",
      "version = 'x'",
      "created_at = NULL",
      "created_at = 1700000000",
      "created_at = 2461021.5",
      "created_at = x'00'",
      "created_at = ''",
      "updated_at = 'not a time'",
      "name = x'41'",
      "id = NULL",
  };
  auto root = collection("u", "Odd");
  std::vector<models::Collection> folders;
  // 70 folders of three requests each, all requests with the same sort order.
  for (int f = 0; f < 70; ++f) {
    folders.push_back(collection("u", "F" + std::to_string(f), root.ID, f));
    for (int r = 0; r < 3; ++r) {
      request("u", requestInput(folders.back().ID,
                                "f" + std::to_string(f) + "-" + std::to_string(r), "/x"));
    }
  }
  for (size_t k = 0; k < std::size(odd); ++k) {
    // Spoils the middle request of every fourth folder: the first clause hits f1-1, the second
    // f5-1, and the seventeenth f65-1, still within the 70. The folders between stay untouched, so
    // a fault that spreads to a neighbour shows.
    exec("UPDATE requests SET " + odd[k] + " WHERE name = $1",
         {"f" + std::to_string(4 * k + 1) + "-1"});
  }
  auto r = exportCollection(root.ID);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto items = r.json()["item"];
  ASSERT_EQ(items.size(), folders.size());
  size_t empty = 0;
  for (size_t f = 0; f < folders.size(); ++f) {
    std::vector<std::string> want, got;
    // The expectation comes from the store itself, not from a table. A failed read leaves `want`
    // empty, which is what the export must write for that folder.
    if (auto reqs = h_->requests->GetByCollection(folders[f].ID)) {
      for (const auto& q : *reqs) want.push_back(q.Name);
    }
    for (const auto& item : items[f]["item"]) got.push_back(item["name"]);
    EXPECT_EQ(got, want) << "folder " << f;
    empty += want.empty();
  }
  // Both kinds are met: values the full reader refuses and ones it reads.
  EXPECT_GT(empty, 5u);
  EXPECT_LT(empty, std::size(odd));
}

// Rows of a folder whose creation (rowid) order is not their order, spread
// over more folders than one read takes: each folder holds what the full
// reader gives, in its order, however its rows lie.
TEST_P(SQLiteOnly, ExportKeepsEachFolderInTheFullReadersOrder) {
  using V = base::sql::Value;
  const V t0("2024-01-01 00:00:00"), t1("2024-01-01 00:00:01"), t2("2024-01-02 00:00:00");
  // One request, listed in the order of creation. `odd` is applied on top of the two order
  // columns.
  struct Row {
    int64_t sort;
    V created;
    const char* odd = nullptr;  // a SET clause making the row look unreadable
  };
  // `readable` is false where a single row makes the full reader fail and the whole folder must
  // come out empty.
  struct Case {
    const char* name;
    std::vector<Row> rows;
    bool readable = true;
  };
  // Each list is a way for rows to lie out of order. With sort orders 2, 1, 0, for example, the
  // row created last has to be written first, so an export that trusts the order in which it meets
  // the rows would fail.
  const std::vector<Case> cases = {
      {"in order", {{0, t0}, {1, t0}, {2, t1}}},
      {"sort orders backwards", {{2, t0}, {1, t0}, {0, t0}}},
      {"the last row first", {{1, t0}, {2, t0}, {0, t0}}},
      {"ties on both", {{5, t1}, {5, t1}, {5, t1}}},
      {"one sort order, older rows later", {{0, t2}, {0, t1}, {0, t0}}},
      {"one sort order, newer rows later", {{0, t0}, {0, t1}, {0, t1}, {0, t2}}},
      {"an integer time after texts", {{0, t0}, {0, V(int64_t{1700000000})}}},
      {"a text time after an integer", {{0, V(int64_t{1700000000})}, {0, t0}}},
      {"negative sort orders", {{-1, t0}, {-5, t0}, {3, t0}}},
      {"an odd but readable value, then a row before both",
       {{1, t0}, {2, t0, "follow_redirects = 'true'"}, {0, t0}}},
      {"an unreadable row, then a row before both",
       {{1, t0}, {2, t0, "timeout_ms = 'abc'"}, {0, t0}},
       false},
  };
  auto root = collection("u", "Order");
  std::vector<std::pair<models::Collection, const Case*>> folders;
  for (size_t f = 0; f < 70; ++f) {
    // Eleven cases are dealt out in turn over 70 folders, so each comes up at least six times and
    // at different places within a read. Folder 69 gets case 69 % 11 = 3, the ties.
    const Case& c = cases[f % cases.size()];
    folders.emplace_back(collection("u", "F" + std::to_string(f), root.ID, int64_t(f)), &c);
    for (size_t r = 0; r < c.rows.size(); ++r) {
      auto q = request("u", requestInput(folders.back().first.ID,
                                         "f" + std::to_string(f) + "-" + std::to_string(r), "/"));
      // Set directly, because the creation time is given by the store and the input built here has
      // no field for it.
      exec("UPDATE requests SET sort_order = $1, created_at = $2 WHERE id = $3",
           {c.rows[r].sort, c.rows[r].created, q.ID});
      if (c.rows[r].odd)
        exec(std::string("UPDATE requests SET ") + c.rows[r].odd + " WHERE id = $1", {q.ID});
    }
  }
  auto r = exportCollection(root.ID);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto items = r.json()["item"];
  ASSERT_EQ(items.size(), folders.size());
  for (size_t f = 0; f < folders.size(); ++f) {
    const auto& [folder, c] = folders[f];
    std::vector<std::string> want, got;
    if (auto reqs = h_->requests->GetByCollection(folder.ID)) {
      for (const auto& q : *reqs) want.push_back(q.Name);
    }
    for (const auto& item : items[f]["item"]) got.push_back(item["name"]);
    EXPECT_EQ(got, want) << c->name << " (folder " << f << ")";
    // Guards the comparison above: two empty lists would also be equal. A readable case must yield
    // all its rows and an unreadable one none.
    EXPECT_EQ(want.size(), c->readable ? c->rows.size() : 0u) << c->name;
  }
}

// A collection too large for one piece leaves in chunks, folder by folder;
// a folder whose read fails after earlier pieces left is still written
// empty, and the text is the one the document would give.
TEST_P(BothEngines, LargeExportLeavesInPiecesWithTheSameText) {
  ordered_json items = ordered_json::array();
  for (int f = 0; f < 30; ++f) {
    ordered_json reqs = ordered_json::array();
    for (int r = 0; r < 40; ++r) {
      const std::string n = std::to_string(f) + "-" + std::to_string(r);
      // The quotes in the name and the angle brackets in the header need escaping, so pieces may
      // also end next to escaped text.
      reqs.push_back({{"name", "Request \"" + n + "\""},
                      {"request",
                       {{"method", "POST"},
                        {"header", {{{"key", "X-Trace"}, {"value", "trace <" + n + ">"}}}},
                        {"body", {{"mode", "raw"}, {"raw", std::string(200, 'b') + n}}},
                        {"url", "https://example.test/items/" + n}}}});
    }
    items.push_back({{"name", "Folder " + std::to_string(f)}, {"item", std::move(reqs)}});
  }
  const std::string file = base::WriteJSON(
      ordered_json{{"info", {{"name", "Large"}, {"schema", std::string(importexport::kSchemaV21)}}},
                   {"item", std::move(items)}});
  auto imported = import(file);
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string id = imported.json()["collection_id"];
  // Spoils the last of the 40 requests in folder 20, so the failure shows up only after the other
  // 39 of that folder.
  exec("UPDATE requests SET timeout_ms = NULL WHERE name = 'Request \"20-39\"'");

  auto r = exportCollection(id);
  ASSERT_EQ(r.status, 200) << r.body;
  // The length is not known when the first piece leaves, so the answer is chunked and has no
  // Content-Length.
  EXPECT_EQ(r.raw.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.raw.HasHeader("Content-Length"));
  EXPECT_EQ(r.raw.Header("Content-Disposition"), R"(attachment; filename="Large.json")");
  // Makes sure the export really took several pieces; should the piece size grow, this fails
  // instead of letting the test pass on a single piece.
  ASSERT_GT(r.body.size(), web::BodyWriter::kPieceBytes * 3);
  auto doc = ordered_json::parse(r.body);
  // Parsing keeps the key order, so writing the document again must give the same bytes. A
  // repeated or missing stretch would break the parse or change the text.
  EXPECT_EQ(base::WriteJSON(doc), r.body);  // nothing doubled or lost between pieces
  ASSERT_EQ(doc["item"].size(), 30u);
  for (size_t f = 0; f < 30; ++f) {
    EXPECT_EQ(doc["item"][f]["name"], "Folder " + std::to_string(f));
    // Folder 20 is empty and its neighbours are complete, so the failed read neither ended the
    // export nor lost requests next to it.
    EXPECT_EQ(doc["item"][f]["item"].size(), f == 20 ? 0u : 40u) << f;
  }
  EXPECT_EQ(doc["item"][3]["item"][7]["request"]["body"]["raw"], std::string(200, 'b') + "3-7");
}

// Stored header lists of every shape: export writes the enabled entries the
// full JSON reading gives, whichever way it reads them.
TEST_P(SQLiteOnly, ExportReadsStoredHeadersAsJSON) {
  // Mixes plain lists with texts a shortcut reader could get wrong: odd spacing, escapes, repeated
  // or extra members, wrong types, text after the end, bytes that are not UTF-8, a raw tab, and
  // texts that are no list at all.
  const std::string texts[] = {
      R"([{"key":"A","value":"1","enabled":true}])",
      " [ { \"key\" : \"A\" ,\t\"enabled\" :true , \"value\":\"\" } ,{\"enabled\":true}]\n",
      R"([{"key":"A","value":"\u003cb\u003e","enabled":true}])",  // escapes
      R"([{"key":"A","value":"x\"y","enabled":true}])",
      R"([{"key":"A","key":"B","value":"1","enabled":true}])",  // a repeated member
      R"([{"key":"A","value":"1","enabled":true,"type":"text"}])",
      R"([{"key":"A","value":1,"enabled":true}])",  // a number where a text belongs
      R"([{"key":"A","value":"1","enabled":"true"}])",
      R"([{"key":"A","value":"1","enabled":true},3,null])",
      R"([{"key":"A","value":"1","enabled":true}] x)",
      R"([{"key":"A","value":"1","enabled":truex}])",
      "[{\"key\":\"A\",\"value\":\"caf\xC3\xA9\",\"enabled\":true}]",
      "[{\"key\":\"A\",\"value\":\"bad\xFF\",\"enabled\":true}]",
      "[{\"key\":\"A\",\"value\":\"tab\there\",\"enabled\":true}]",
      R"([])",
      R"({"key":"A"})",
      "",
      "[",
  };
  auto root = collection("u", "H");
  int64_t sort = 0;
  for (const auto& t : texts) {
    auto in = requestInput(root.ID, "r", "/");
    in.Headers = t;
    // All requests have the same name, so the sort order is what ties an exported item to its
    // text.
    in.SortOrder = sort++;
    request("u", in);
  }
  // Stored as given, so no store rule stands between the text and the export.
  auto rows = mgr_.Query("SELECT headers FROM requests ORDER BY sort_order", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), std::size(texts));
  for (size_t i = 0; i < rows->size(); ++i) {
    // The empty text is left out of this check only; its export is compared below like the others.
    if (!texts[i].empty()) {
      EXPECT_EQ(rows->rows[i][0].AsText(), texts[i]);
    }
  }
  auto r = exportCollection(root.ID);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto items = r.json()["item"];
  ASSERT_EQ(items.size(), std::size(texts));
  for (size_t i = 0; i < std::size(texts); ++i) {
    ordered_json want = ordered_json::array();
    // Works out the expected list with the general JSON reader. A text that does not parse, or
    // parses to something other than a list, expects no headers at all.
    if (auto doc = base::ParseJSON(texts[i]); doc && doc->is_array()) {
      for (const auto& e : *doc) {
        // The member must exist before it is read, as indexing a constant object by a missing key
        // is undefined. Only a JSON true passes: the text "true" does not count as enabled.
        if (!e.is_object() || !e.contains("enabled") || e["enabled"] != true) continue;
        auto textOf = [&e](const char* k) {
          // A missing or non-text member reads as empty. The entry with value 1 is therefore still
          // written, as key "A" with an empty value.
          return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : std::string();
        };
        want.push_back({{"key", textOf("key")}, {"value", textOf("value")}});
      }
    }
    EXPECT_EQ(items[i]["request"]["header"], want) << texts[i];
  }
}

// Covers who may export a collection and which folder trees are refused.
TEST_P(SQLiteOnly, ExportErrors) {
  auto mine = collection("u", "Mine");
  auto ctxOwned = collection("ctx-user", "Theirs");
  // A loop that the store's update would refuse, written directly.
  auto a = collection("u", "A");
  auto b = collection("u", "B", a.ID);
  // A is now below B and B below A. Without a check for it, walking down from either would not
  // end.
  exec("UPDATE collections SET parent_id = $1 WHERE id = $2", {b.ID, a.ID});
  // A chain one level deeper than import accepts, and one that fits.
  auto chain = [this](const std::string& name, int levels) {
    auto top = collection("u", name);
    std::string parent = top.ID;
    // `levels` counts the folders below the top one, so the chain has one collection more than
    // that.
    for (int i = 0; i < levels; ++i) parent = collection("u", name + std::to_string(i), parent).ID;
    return top.ID;
  };
  // The limit is 100 by the expected message: this chain has 101 folders below its top, the next
  // one exactly 100.
  const std::string tooDeep = chain("deep", importexport::kMaxFolderDepth + 1);
  const std::string deepest = chain("deepest", importexport::kMaxFolderDepth);

  // A missing and an empty user_id are both refused with 400. Another user's collection gets the
  // same 404 as an unknown one, and under /ctx the signed-in user counts even when the query names
  // somebody else.
  struct Case {
    const char* name;
    std::string prefix, id, query;
    int status;
    std::string want;  // whole body; empty: not compared
  } cases[] = {
      {"unknown collection", "/api/v1", "nope", "?user_id=u", 404, error("Collection not found")},
      {"no user", "/api/v1", mine.ID, "", 400, error("user_id is required")},
      {"empty user", "/api/v1", mine.ID, "?user_id=", 400, error("user_id is required")},
      {"another user's collection", "/api/v1", mine.ID, "?user_id=v", 404,
       error("Collection not found")},
      {"the context's user wins", "/ctx", ctxOwned.ID, "?user_id=u", 200, ""},
      {"the context's user is not the owner", "/ctx", mine.ID, "?user_id=u", 404,
       error("Collection not found")},
      {"a loop", "/api/v1", a.ID, "?user_id=u", 500,
       error("Failed to export collection: the folders loop back to \"A\"")},
      {"too deep", "/api/v1", tooDeep, "?user_id=u", 500,
       error("Failed to export collection: folders nested deeper than 100 levels")},
      {"as deep as import reads", "/api/v1", deepest, "?user_id=u", 200, ""},
  };
  for (const auto& c : cases) {
    // The cases under /api/v1 are also checked on the held route, so error answers are compared
    // between the two as well.
    auto r = exportCollection(c.id, c.query, c.prefix);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.name;
    }
  }
  // The deepest export imports back whole.
  auto file = exportCollection(deepest);
  auto back = import(file.body);
  ASSERT_EQ(back.status, 200) << back.body;
  // The exported chain and its copy, each with a top and 100 folders: 2 * 101 = 202. The pattern
  // does not match the other chain, whose names start with "deep" and a number.
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE name LIKE 'deepest%'"),
            2 * (importexport::kMaxFolderDepth + 1));
}

TEST(SanitizeFilename, Table) {
  // A run of unsuitable characters becomes one hyphen, and hyphens and dots at the ends are cut.
  // In "Report (final).v1" the space and the opening bracket give one hyphen and the closing
  // bracket another, while the dot stays because it is inside. If nothing is left, the name is
  // "collection".
  std::pair<const char*, const char*> cases[] = {
      {"Orders / Payments", "Orders-Payments"},
      {"...", "collection"},
      {"Report (final).v1", "Report-final-.v1"},
      {"  \t ", "collection"},
      {"\xE2\x80\x83 Caf\xC3\xA9 ", "Caf"},  // Unicode white space trimmed, é replaced
      {"-a__b-.", "a__b"},
      {"x\"; y", "x-y"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(sanitizeFilename(in), want) << in;
}

}  // namespace
}  // namespace velquin::api
