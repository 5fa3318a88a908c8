/*
 * Checks the collection and environment readers, the type tables, the Postman record writers and
 * the multipart reader, largely through tables of inputs with the expected JSON or error text.
 * Small helpers load fixtures, build collection texts and flatten a tree into paths. Two pairs of
 * implementations are also held against each other: the text reader against the document reader,
 * and `PostmanWriter` against the JSON of the records. In both pairs the outputs are compared as
 * JSON text, so a change to one side has to be matched in the other.
 */
#include "internal/import_export/importexport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "internal/import_export/multipart.hpp"
#include "internal/import_export/postman.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::importexport {
namespace {

std::string fixture(const std::string& name) {
  // `getenv` gives null when the variable is unset, and a `std::string` must not be built from
  // null. The fallback works when the tests run from the source root.
  const char* src = std::getenv("VELQUIN_SOURCE_DIR");
  return test::ReadFile(std::string(src ? src : ".") + "/tests/fixtures/postman/" + name);
}

// Folders nested `levels` deep, a request in the innermost.
std::string nestedFolders(int levels) {
  std::string s = R"({"info":{"name":"deep"},"item":[)";
  for (int i = 0; i < levels; ++i) s += R"({"name":"f","item":[)";
  s += R"({"name":"r","request":{"method":"GET","url":"u"}})";
  // Each "]}" ends one folder's item list and the folder itself; the last pair, added below, ends
  // the collection. One level therefore closes with "]}]}".
  for (int i = 0; i < levels; ++i) s += "]}";
  return s + "]}";
}

// "Orders/Archive/Old orders" style paths of every node, with their kind.
void flatten(const ParsedNode& n, const std::string& path, std::vector<std::string>& out,
             std::map<std::string, const ParsedRequestData*>& requests) {
  // The root itself is not listed, so paths begin at its children. A node is pushed before its own
  // children are visited, which gives the order in which the items stand in the file.
  for (const auto& c : n.Children) {
    const std::string p = path.empty() ? c.Name : path + "/" + c.Name;
    out.push_back(p + (c.IsFolder ? " [folder]" : c.Request ? " [request]" : " [neither]"));
    // The pointer aims into the tree, which must outlive the map. The key is the bare name and not
    // the path, so of two requests with one name only the later visited stays; test data needs
    // distinct names.
    if (c.Request) requests[c.Name] = &*c.Request;
    flatten(c, p, out, requests);
  }
}

TEST(ParsePostmanCollection, ReadsTheFixture) {
  auto root = ParsePostmanCollection(fixture("shop.postman_collection.json"));
  // An assertion and not an expectation, because the lines below dereference `root`, which holds
  // no tree after a failure.
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->Name, "Shop API");
  EXPECT_TRUE(root->IsFolder);
  EXPECT_FALSE(root->Request);

  std::vector<std::string> paths;
  std::map<std::string, const ParsedRequestData*> requests;
  flatten(*root, "", paths, requests);
  // Compares order, nesting and kind in one go. "Note" has neither items nor a request and still
  // appears, since the reader keeps such nodes.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "Orders [folder]",
                       "Orders/List orders [request]",
                       "Orders/Archive [folder]",
                       "Orders/Archive/Old orders [request]",
                       "Orders/Create order [request]",
                       "Drafts [folder]",  // an empty `item` wins over its request
                       "Login [request]",
                       "Upload avatar [request]",
                       "Search [request]",
                       "Put blob [request]",
                       "Note [neither]",
                   }));

  // One row for each request of the fixture, the headers joined into one text. "Login" shows the
  // change of form on import: the pair b and "x y" becomes b=x%20y, and its API-key parameters
  // come out under the workbench's names.
  struct Want {
    std::string name, method, url, headers, bodyType, bodyContent, bodyFormData, authType,
        authConfig;
  } wants[] = {
      {"List orders", "GET", "{{base}}/orders?page=1", "Accept=application/json;X-Debug=1;", "none",
       "", "", "bearer", R"({"token":"{{token}}"})"},
      {"Old orders", "GET", "{{base}}/orders/old", "", "none", "", "", "none", ""},  // url parts
      {"Create order", "POST", "{{base}}/orders", "Content-Type=application/json;", "raw",
       R"({"sku": "A-1", "qty": 2})", "", "basic", R"({"password":"s3cret","username":"ann"})"},
      {"Login", "POST", "https://shop.example/login", "", "urlencoded", "a=1&b=x%20y", "", "apikey",
       R"({"apiKey":"k-123","apiKeyLocation":"query","apiKeyName":"api_key"})"},
      {"Upload avatar", "PUT", "https://shop.example/avatar", "", "formdata", "",
       R"([{"key":"name","value":"ann","type":"text"},{"key":"avatar","src":"/home/ann/avatar.png","type":"file"},{"key":"note","type":"text"}])",
       "oauth2", "{}"},
      {"Search", "POST", "https://shop.example/graphql", "", "graphql", "", "", "none", ""},
      {"Put blob", "PUT", "https://shop.example/blob", "", "file", "", "", "none", ""},
  };
  for (const auto& w : wants) {
    // Tested before the lookup, since `operator[]` on a missing name would insert a null pointer
    // that the next line dereferences.
    ASSERT_TRUE(requests.contains(w.name)) << w.name;
    const auto& r = *requests[w.name];
    std::string headers;
    // Joining makes one comparison cover the number, order and content of the headers.
    for (const auto& h : r.Headers) headers += h.Key + "=" + h.Value + ";";
    EXPECT_EQ(r.Method, w.method) << w.name;
    EXPECT_EQ(r.URL, w.url) << w.name;
    EXPECT_EQ(headers, w.headers) << w.name;
    EXPECT_EQ(r.BodyType, w.bodyType) << w.name;
    EXPECT_EQ(r.BodyContent, w.bodyContent) << w.name;
    EXPECT_EQ(r.BodyFormData, w.bodyFormData) << w.name;
    EXPECT_EQ(r.AuthType, w.authType) << w.name;
    EXPECT_EQ(r.AuthConfig, w.authConfig) << w.name;
  }
}

TEST(ParsePostmanCollection, AuthParameters) {
  // In the first case "username" comes twice, as "a" and then as 7. The later value takes over and
  // stays a number, the password without a value is written as null, and sorting puts password
  // before username. The API-key case differs: its values become text, so 42 is written as "42".
  struct Case {
    const char* name;
    std::string auth;
    std::string config;
  } cases[] = {
      {"a later equal key wins, values keep their JSON type",
       R"({"type":"basic","basic":[{"key":"username","value":"a"},{"key":"username","value":7},{"key":"password"}]})",
       R"({"password":null,"username":7})"},
      {"api key defaults to a header",
       R"({"type":"apikey","apikey":[{"key":"key","value":"X-Key"},{"key":"value","value":42}]})",
       R"({"apiKey":"42","apiKeyLocation":"header","apiKeyName":"X-Key"})"},
      {"api key without parameters", R"({"type":"apikey"})", "{}"},
      {"another type's list is not read",
       R"({"type":"digest","basic":[{"key":"username","value":"a"}]})", "{}"},
  };
  for (const auto& c : cases) {
    // The wrapper leaves out info, method and URL, so a case depends on its authentication alone.
    auto root =
        ParsePostmanCollection(R"({"item":[{"name":"r","request":{"auth":)" + c.auth + "}}]}");
    ASSERT_TRUE(root) << c.name << ": " << root.error().text();
    // `at` throws on an empty list, which fails the test instead of reading past the end.
    EXPECT_EQ(root->Children.at(0).Request->AuthConfig, c.config) << c.name;
  }
}

TEST(ParsePostmanCollection, RefusesMalformedFiles) {
  // The text reader yields nothing for these, so the messages come from the document path. A type
  // error names the innermost record and field, as with `PostmanItem.name` for a name inside a
  // nested folder. The last two rows hit different limits: 600 brackets exceed the JSON nesting
  // limit of 512, while 101 folders use only 206 JSON levels, two for each folder and four around
  // them, and so reach the folder limit.
  struct Case {
    std::string file;
    std::string error;  // a prefix of the message
  } cases[] = {
      {"{", "parse error at line 1, column 2"},
      {"[]", "json: cannot unmarshal array into PostmanCollection"},
      {"null", "json: cannot unmarshal null into PostmanCollection"},
      {R"({"info":{"name":5}})",
       "json: cannot unmarshal number into field PostmanInfo.name of type string"},
      {R"({"info":"Shop"})",
       "json: cannot unmarshal string into field PostmanCollection.info of type PostmanInfo"},
      {R"({"item":{}})",
       "json: cannot unmarshal object into field PostmanCollection.item of type []PostmanItem"},
      {R"({"item":["x"]})",
       "json: cannot unmarshal string into field PostmanCollection.item of type PostmanItem"},
      {R"({"item":[{"name":"f","item":[{"name":true}]}]})",
       "json: cannot unmarshal bool into field PostmanItem.name of type string"},
      {R"({"item":[{"request":7}]})",
       "json: cannot unmarshal number into field PostmanItem.request of type PostmanRequest"},
      {R"({"item":[{"request":{"header":7}}]})",
       "json: cannot unmarshal number into field PostmanRequest.header of type []PostmanHeader"},
      {R"({"item":[{"request":{"body":{"mode":"raw","raw":1}}}]})",
       "json: cannot unmarshal number into field PostmanBody.raw of type string"},
      {R"({"item":[{"request":{"auth":{"type":"basic","basic":{"username":"a"}}}}]})",
       "json: cannot unmarshal object into field PostmanAuth.basic of type []PostmanAuthParam"},
      {std::string(600, '['), "json: nesting deeper than 512 levels"},
      {nestedFolders(kMaxFolderDepth + 1), "folders nested deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    auto root = ParsePostmanCollection(c.file);
    // Some inputs run to hundreds of bytes, so failure messages show just their beginning.
    ASSERT_FALSE(root) << c.file.substr(0, 80);
    EXPECT_TRUE(root.error().text().starts_with(c.error))
        << c.file.substr(0, 80) << ": " << root.error().text();
  }
  // Brackets inside texts are not nesting.
  EXPECT_TRUE(ParsePostmanCollection(R"({"info":{"name":")" + std::string(600, '[') + R"("}})"));
  // The limit is inclusive: exactly `kMaxFolderDepth` folders must still read, whereas one more is
  // refused in the table above.
  auto deepest = ParsePostmanCollection(nestedFolders(kMaxFolderDepth));
  ASSERT_TRUE(deepest) << deepest.error().text();
}

// The single request of a one-item collection whose request is `request`.
ParsedRequestData onlyRequest(const std::string& request) {
  auto root = ParsePostmanCollection(R"({"info":{"name":"C"},"item":[{"name":"r","request":)" +
                                     request + "}]}");
  // `ASSERT_TRUE` cannot be used here, as it returns without a value from a function that has to
  // return one. The conditional asks for the error only after a failure, because a successful
  // result has none.
  EXPECT_TRUE(root) << request << ": " << (root ? "" : root.error().text());
  // Falls back to an empty request, so a caller's comparisons fail one by one instead of
  // dereferencing nothing.
  if (!root || root->Children.empty() || !root->Children[0].Request) return {};
  return *root->Children[0].Request;
}

TEST(ParsePostmanCollection, EveryShapeTheFormatAllows) {
  // A request given as its URL alone.
  auto plain = onlyRequest(R"("https://api.example/users")");
  // A request written as a bare string has no place for a method, so GET is supplied. An object
  // whose method is null gets an empty one instead, as a later test shows.
  EXPECT_EQ(plain.Method, "GET");
  EXPECT_EQ(plain.URL, "https://api.example/users");
  EXPECT_EQ(plain.BodyType, "none");
  EXPECT_EQ(plain.AuthType, "none");

  // Headers as "Name: value" lines; a description as an object.
  auto lines = onlyRequest(
      R"({"method":"get","header":"Accept: application/json\r\nX-Trace:  a:b \n\nbroken\n",)"
      R"("description":{"content":"d","type":"text/markdown"},"url":"u"})");
  // Four lines hold text or are blank, yet two headers result: the blank line and "broken", which
  // has no colon, are dropped. The size is asserted before the elements are used.
  ASSERT_EQ(lines.Headers.size(), 2u);
  EXPECT_EQ(lines.Headers[0].Key, "Accept");
  EXPECT_EQ(lines.Headers[0].Value, "application/json");
  EXPECT_EQ(lines.Headers[1].Key, "X-Trace");
  // The line is split at its first colon only and the spaces around the value are trimmed, so "
  // a:b " gives "a:b".
  EXPECT_EQ(lines.Headers[1].Value, "a:b");

  // In the first row the host parts are joined by dots and the path by slashes, the disabled pair
  // is dropped, and the null value leaves a bare "flag". In the rows with variables, ":id" is
  // filled in the path but kept in the query, and ":8080" stays a port. Variables are matched by
  // name, so the order of their list does not matter, and the number 7 is filled in as text.
  struct Case {
    const char* url;
    const char* want;
  } urls[] = {
      {R"({"protocol":"https","host":["api","example","com"],"port":"8443",)"
       R"("path":["v1","users"],"query":[{"key":"q","value":"x"},{"key":"off","value":"1",)"
       R"("disabled":true},{"key":"flag","value":null}],"hash":"top"})",
       "https://api.example.com:8443/v1/users?q=x&flag#top"},
      {R"({"host":"{{base}}","path":"/v1/users"})", "{{base}}/v1/users"},
      {R"({"host":["{{base}}"],"path":["users",{"type":"string","value":"me"}]})",
       "{{base}}/users/me"},
      // Path variables: filled where the list has a value, kept where it has none.
      {R"({"raw":"{{base}}/users/:id/posts/:post?x=:id","variable":[{"key":"id","value":"42"},)"
       R"({"key":"post","value":""}]})",
       "{{base}}/users/42/posts/:post?x=:id"},
      {R"({"raw":"https://h:8080/:a/:b","variable":[{"key":"b","value":7},{"key":"a","value":"x"}]})",
       "https://h:8080/x/7"},
      {R"({"host":["h"],"path":["items",":item"],"variable":[{"key":"item","value":"9"}]})",
       "h/items/9"},
  };
  for (const auto& c : urls) {
    EXPECT_EQ(onlyRequest(std::string(R"({"method":"GET","url":)") + c.url + "}").URL, c.want)
        << c.url;
  }
}

TEST(ParsePostmanCollection, MethodsAreUpperCasedAndUrlencodedPairsEncoded) {
  // The pairs are chosen for characters that would break the body if left bare: "&" and "=" inside
  // a value, a space, and a leading "+", which a decoder would take for a space.
  auto r = onlyRequest(
      R"({"method":"post","url":"u","body":{"mode":"urlencoded","urlencoded":[)"
      R"({"key":"grant_type","value":"client_credentials"},{"key":"scope","value":"read write"},)"
      R"({"key":"redirect","value":"https://a/b?c=d&e"},{"key":"secret","value":"{{client secret}}"},)"
      R"({"key":"n\u00e4me","value":"+1"}]}})");
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(
      r.BodyContent,
      "grant_type=client_credentials&scope=read%20write&redirect=https%3A%2F%2Fa%2Fb%3Fc%3Dd%26e"
      "&secret={{client secret}}&n%C3%A4me=%2B1");
  // Both %20 and "+" decode to a space. "%2x" lacks a second hex digit and the last "%" has
  // nothing after it, so both stay as they are.
  EXPECT_EQ(FormDecode("scope=read%20write+now%2x%"), "scope=read write now%2x%");
  // The accented letter is encoded byte by byte, so the way back must join its bytes again.
  EXPECT_EQ(FormDecode(FormEncode("a b&c=d/é")), "a b&c=d/é");
}

TEST(ParsePostmanCollection, InheritedAuthentication) {
  // Every kind of step between collection and request occurs here. Folder F replaces the
  // collection's bearer token with an API key, G says "inherit" and so passes F's key on, and
  // Quiet says "noauth", which replaces the key for what lies below it.
  auto root = ParsePostmanCollection(R"({
    "info": {"name": "C"},
    "auth": {"type": "bearer", "bearer": [{"key": "token", "value": "col"}]},
    "item": [
      {"name": "no auth key", "request": {"method": "GET", "url": "u"}},
      {"name": "inherit", "request": {"method": "GET", "url": "u", "auth": {"type": "inherit"}}},
      {"name": "own", "request": {"method": "GET", "url": "u",
        "auth": {"type": "basic", "basic": [{"key": "username", "value": "me"}]}}},
      {"name": "noauth", "request": {"method": "GET", "url": "u", "auth": {"type": "noauth"}}},
      {"name": "F", "auth": {"type": "apikey", "apikey": [{"key": "key", "value": "X-Key"},
                                                           {"key": "value", "value": "k1"}]},
       "item": [
         {"name": "in folder", "request": {"method": "GET", "url": "u"}},
         {"name": "G", "auth": {"type": "inherit"}, "item": [
           {"name": "in inheriting folder", "request": {"method": "GET", "url": "u"}}]},
         {"name": "Quiet", "auth": {"type": "noauth"}, "item": [
           {"name": "under noauth", "request": {"method": "GET", "url": "u"}}]}
       ]}
    ]})");
  ASSERT_TRUE(root) << root.error().text();
  std::vector<std::string> paths;
  std::map<std::string, const ParsedRequestData*> requests;
  flatten(*root, "", paths, requests);
  // Each row pairs a request's name with the expected type and configuration. "noauth" carries
  // "{}" and not an empty text, because it is an authentication that was read and not a missing
  // one.
  std::pair<const char*, std::pair<const char*, const char*>> wants[] = {
      {"no auth key", {"bearer", R"({"token":"col"})"}},
      {"inherit", {"bearer", R"({"token":"col"})"}},
      {"own", {"basic", R"({"username":"me"})"}},
      {"noauth", {"noauth", "{}"}},
      {"in folder",
       {"apikey", R"({"apiKey":"k1","apiKeyLocation":"header","apiKeyName":"X-Key"})"}},
      {"in inheriting folder",
       {"apikey", R"({"apiKey":"k1","apiKeyLocation":"header","apiKeyName":"X-Key"})"}},
      {"under noauth", {"noauth", "{}"}},
  };
  for (const auto& [name, want] : wants) {
    // Guards the lookups below, which would otherwise insert a null pointer and dereference it.
    ASSERT_TRUE(requests.count(name)) << name;
    EXPECT_EQ(requests[name]->AuthType, want.first) << name;
    EXPECT_EQ(requests[name]->AuthConfig, want.second) << name;
  }
  // Without any authentication above it, a request still has none.
  EXPECT_EQ(onlyRequest(R"({"method":"GET","url":"u","auth":{"type":"inherit"}})").AuthType,
            "none");
}

TEST(ParsePostmanCollection, LenientWhereNothingReads) {
  // Unused keys of any type, a null for any key, and ill-formed UTF-8 in texts.
  auto root = ParsePostmanCollection(
      "{\"info\":{\"name\":\"Caf\xC3\xA9 \xFF\",\"schema\":1,\"_postman_id\":[]},\"item\":[{"
      "\"name\":\"r\",\"request\":{\"method\":null,\"header\":[{\"key\":\"A\",\"value\":\"1\","
      "\"type\":{},\"description\":{\"content\":\"d\"}}],\"body\":{\"mode\":\"urlencoded\","
      "\"urlencoded\":[{\"key\":\"k\",\"value\":\"v\",\"type\":5}],\"options\":\"x\"},"
      "\"url\":7,\"auth\":null}}]}");
  ASSERT_TRUE(root) << root.error().text();
  // The two bytes of the accented letter are well formed and stay. The lone FF byte is not, and is
  // replaced by U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(root->Name, "Caf\xC3\xA9 \xEF\xBF\xBD");
  const auto& r = *root->Children.at(0).Request;
  // A null reads like a missing key, and an object's missing method is empty and not GET.
  EXPECT_EQ(r.Method, "");
  // The number 7 is neither a text nor an object of URL parts, so the URL comes out empty without
  // an error.
  EXPECT_EQ(r.URL, "");
  EXPECT_EQ(r.BodyContent, "k=v");
  // A null authentication counts as absent, so the type is "none" and not an empty text.
  EXPECT_EQ(r.AuthType, "none");
  EXPECT_EQ(r.Headers.size(), 1u);
}

TEST(ParsePostmanCollection, PreviewJSON) {
  // Four kinds of node in one file: an empty folder F, a request R with a header, a node N with
  // neither, and a request E whose header list is empty.
  auto root = ParsePostmanCollection(
      R"({"info":{"name":"C"},"item":[{"name":"F","item":[]},)"
      R"({"name":"R","request":{"method":"GET","url":"u","header":[{"key":"A","value":"<1>"}]}},)"
      R"({"name":"N"},{"name":"E","request":{"header":[]}}]})");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(
      base::WriteJSON(ToJSON(*root)),
      R"({"Name":"C","IsFolder":true,"Children":[)"
      R"({"Name":"F","IsFolder":true,"Children":[],"Request":null},)"
      R"({"Name":"R","IsFolder":false,"Children":null,"Request":{"Method":"GET","URL":"u",)"
      R"("Headers":[{"Key":"A","Value":"\u003c1\u003e"}],"BodyType":"none","BodyContent":"",)"
      R"("BodyFormData":"","AuthType":"none","AuthConfig":""}},)"
      R"({"Name":"N","IsFolder":false,"Children":null,"Request":null},)"
      R"({"Name":"E","IsFolder":false,"Children":null,"Request":{"Method":"","URL":"",)"
      R"("Headers":null,"BodyType":"none","BodyContent":"","BodyFormData":"","AuthType":"none",)"
      R"("AuthConfig":""}}],"Request":null})");
}

// The text reader against the document's: for every file it reads, the same
// tree; for every file the document's reading refuses, nothing.
std::string sameAsDocument(const std::string& file) {
  // An empty return value means that the two readers agree; any other text describes the
  // difference.
  auto doc = ParseUploadJSON(file);
  // A parse error is turned into the same result type as a reading error, so both kinds of refusal
  // are handled alike below.
  auto full = doc ? ParsePostmanCollectionDocument(*doc)
                  : base::Result<ParsedNode>(base::fail(doc.error()));
  auto fast = ParsePostmanCollectionText(file);
  // Declining is always allowed, so this check alone would pass even if the text reader read
  // nothing. The callers therefore assert separately that it does read certain files.
  if (!fast) return "";
  if (!full) return "read what the document refuses (" + full.error().text() + ")";
  // Comparing the JSON covers every field and the order of the children without needing an
  // equality operator for the tree types.
  const std::string a = base::WriteJSON(ToJSON(*fast)), b = base::WriteJSON(ToJSON(*full));
  return a == b ? "" : "read\n" + a + "\nwhere the document reads\n" + b;
}

TEST(ParsePostmanCollectionText, ReadsAsTheDocumentDoes) {
  // Every shape the records take, escapes and numbers among them.
  const std::string rich = R"({
    "info": {"_postman_id": "p1", "name": "R\u00e9sum\u00e9 \ud83d\ude00 \"q\"", "schema": "s"},
    "auth": {"type": "bearer", "bearer": [{"key": "token", "value": "{{t}}", "type": "string"}]},
    "event": [{"listen": "test", "script": {"exec": ["a", "b\\c"], "n": -1.5e3}}],
    "variable": [{"key": "k", "value": 0}, {"key": "z", "value": true}, null, [], {}],
    "item": [
      {"name": "F", "auth": {"type": "apikey", "apikey": [{"key": "key", "value": "X"},
        {"key": "value", "value": 12}, {"key": "in", "value": "query"}]},
       "item": [
        {"name": "a", "request": {"method": "post", "header": [{"key": "A", "value": "1",
          "description": {"content": "d"}}, {"key": "B", "value": null, "disabled": true}],
          "body": {"mode": "urlencoded", "urlencoded": [{"key": "k k", "value": "v&"}],
                   "options": {"raw": {"language": "json"}}},
          "url": {"raw": "{{base}}/a?x=1", "host": ["{{base}}"], "path": ["a"]}}},
        {"name": "b", "request": {"method": "PUT", "header": "X: 1\nY:2",
          "body": {"mode": "formdata", "formdata": [{"key": "f", "type": "file", "src": ["/p", 1]},
            {"key": "g", "value": "h", "type": "text", "src": 5}]},
          "url": {"raw": "h/:id", "variable": [{"key": "id", "value": "7"}]},
          "auth": {"type": "basic", "basic": [{"key": "username", "value": "u"},
            {"key": "password", "value": {"x": [1, 2.5]}}, {"key": "username", "value": "w"}]}}},
        {"name": "c", "request": {"url": {"protocol": "https", "host": "h", "port": 8443,
          "path": ["v", 1], "query": [{"key": "q", "value": 2}]}, "auth": {"type": "inherit"}}},
        {"name": "d", "request": "https://plain/url"},
        {"name": "e", "request": {"method": "GET", "url": ["x"], "body": {"mode": "raw",
          "raw": "{\"id\":1}\t\/"}, "auth": {"type": "noauth"}}},
        {"name": "empty", "item": []},
        {"name": "neither", "response": [{"code": 200}]},
        {"name": "G", "auth": {"type": "inherit"}, "item": [{"name": "g", "request": {}}]},
        {"name": "both", "item": [], "request": {"method": "GET"}}
       ]},
      {"name": "top", "request": {"method": "delete", "url": "u", "url": {"raw": "later"}}},
      {"name": "dup", "item": [{"name": "x"}], "item": null}
    ]
  })";
  // Beside the ordinary files stand ones where two readers could easily part ways: a byte order
  // mark, a number too large for a double, escapes for half a surrogate pair, a file that might be
  // an environment, and nesting at and beyond the limits. `rich` itself repeats the keys "url" and
  // "item" within one object, which both readers must settle the same way.
  const std::string files[] = {
      fixture("shop.postman_collection.json"),
      rich,
      nestedFolders(kMaxFolderDepth),
      nestedFolders(kMaxFolderDepth + 1),
      R"({"item":[]})",
      R"({"info":null,"item":[{"name":"x","request":null}]})",
      R"({"info":{"name":"x"},"name":"maybe an environment","values":[]})",
      "\xEF\xBB\xBF{\"info\":{\"name\":\"bom\"}}",
      R"({"info":{"name":"n"},"item":[{"name":"n","request":{"url":1e999}}]})",
      R"({"info":{"name":"n"},"item":[{"name":"n","request":{"url":-0.0e-5}}]})",
      R"({"info":{"name":"\u0000\ud800"}})",
      R"({"info":{"name":"\udc00"}})",
      std::string(R"({"info":{"name":"x"},"item":[)") + std::string(600, '[') + "]}",
  };
  for (const auto& file : files) {
    // The difference is compared with the empty text, so a failure prints both trees.
    EXPECT_EQ(sameAsDocument(file), "") << file.substr(0, 120);
  }
  // A large file: many folders of many requests, each with its own texts.
  std::string large = R"({"info":{"name":"large"},"item":[)";
  // Gives 60 * 50 = 3000 requests. Folder and request number go into the name, header, body, URL
  // and token, so a text that ended up in a neighbouring request would show.
  for (int f = 0; f < 60; ++f) {
    // The `std::string` in the middle is needed, because two plain character pointers cannot be
    // added.
    large += (f ? "," : "") + std::string(R"({"name":"F)") + std::to_string(f) + R"(","item":[)";
    for (int r = 0; r < 50; ++r) {
      const std::string n = std::to_string(f) + "-" + std::to_string(r);
      large +=
          (r ? "," : "") + std::string(R"({"name":"R)") + n +
          R"(","request":{"method":"post","header":[{"key":"X","value":")" + n +
          R"("}],"body":{"mode":"raw","raw":"{\"id\":\")" + n + R"(\"}"},"url":{"raw":"{{b}}/)" +
          n + R"("},"auth":{"type":"bearer","bearer":[{"key":"token","value":"t)" + n + R"("}]}}})";
    }
    large += "]}";
  }
  large += "]}";
  auto read = ParsePostmanCollectionText(large);
  // Needed besides the comparison below, which would also pass if the text reader declined the
  // file.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Children.size(), 60u);
  // The last request of the last folder, so the whole file has been read and its texts are still
  // in their own places.
  EXPECT_EQ(read->Children[59].Children[49].Request->AuthConfig, R"({"token":"t59-49"})");
  EXPECT_EQ(sameAsDocument(large), "");
  // Pins that these two files are read from the text directly and do not fall back to the
  // document.
  EXPECT_TRUE(ParsePostmanCollectionText(rich));
  EXPECT_TRUE(ParsePostmanCollectionText(fixture("shop.postman_collection.json")));

  // Every file one edit away from a readable one: cut short, a byte changed
  // into a character that matters to the grammar, or a byte dropped.
  size_t fastReads = 0, cases = 0;
  // Every few bytes (a prime stride, so all kinds of places are hit), to stay quick.
  for (const auto& [base, stride] :
       {std::pair{rich, size_t{13}},
        std::pair{fixture("shop.postman_collection.json"), size_t{41}}}) {
    // Visits every 13th byte of `rich` and every 41st of the fixture. Both strides are prime, so
    // they do not stay in step with the indentation or other regular spacing.
    for (size_t i = 0; i < base.size(); i += stride) {
      // The first edit cuts the file before byte i, the second drops that byte. At the last byte
      // `i + 1` equals the size, for which `substr` gives an empty text and does not throw.
      std::vector<std::string> edits = {base.substr(0, i), base.substr(0, i) + base.substr(i + 1)};
      // Twelve replacements, which with the two edits above make 14 files for each position.
      // "\x01" is a control character that JSON does not allow bare inside a string, and "\xC3"
      // opens a two-byte UTF-8 sequence that the next byte will seldom complete.
      for (const char* c : {"\"", "\\", "{", "}", "[", "]", ",", ":", "0", "n", "\x01", "\xC3"}) {
        edits.push_back(base.substr(0, i) + c + base.substr(i + 1));
      }
      for (const auto& e : edits) {
        ++cases;
        const std::string diff = sameAsDocument(e);
        // Stops at the first difference, as one fault would repeat over thousands of edits. The
        // message shows 100 bytes starting up to 40 before the edit; the test on `i` keeps the
        // unsigned subtraction from wrapping around.
        ASSERT_EQ(diff, "") << "edit at " << i << ": " << e.substr(i > 40 ? i - 40 : 0, 100);
        // Counts how often the text reader really gave a tree, since `sameAsDocument` does not
        // tell agreement from a decline. The check after the loops wants more than one edit in
        // twenty to be read.
        fastReads += ParsePostmanCollectionText(e) ? 1 : 0;
      }
    }
  }
  // Many edits leave a file the text reader still reads (a changed letter).
  EXPECT_GT(fastReads, cases / 20) << fastReads << " of " << cases;
}

TEST(ParsePostmanEnvironment, ReadsTheFixture) {
  auto env = ParsePostmanEnvironment(fixture("staging.postman_environment.json"));
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->Name, "Staging");
  // Asserted before the loop, which indexes the variables by the rows of `wants`.
  ASSERT_EQ(env->Variables.size(), 4u);
  struct Want {
    std::string key, value, type;
    bool enabled;
  } wants[] = {
      {"base", "https://staging.shop.example", "text", true},
      {"token", "t-abc", "secret", true},
      {"retries", "3", "text", true},  // a number keeps its JSON text
      {"verbose", "false", "text", false},
  };
  // Equal ids would fall together in the set, so a size of 4 after the loop shows that the four
  // are distinct.
  std::set<std::string> ids;
  for (size_t i = 0; i < std::size(wants); ++i) {
    const auto& v = env->Variables[i];
    EXPECT_TRUE(base::IsUUID(v.ID)) << v.ID;
    ids.insert(v.ID);
    EXPECT_EQ(v.Key, wants[i].key);
    EXPECT_EQ(v.Value, wants[i].value) << v.Key;
    // A fresh import has no separate current value, so it must equal the stored one.
    EXPECT_EQ(v.CurrentValue, wants[i].value) << v.Key;
    EXPECT_EQ(v.Type, wants[i].type) << v.Key;
    EXPECT_EQ(v.Scope, "environment");
    EXPECT_EQ(v.Enabled, wants[i].enabled) << v.Key;
    EXPECT_EQ(v.Description, "");
  }
  EXPECT_EQ(ids.size(), 4u);
  auto written = ToJSON(env->Variables[1]);
  // The id is random, so a fixed text takes its place before the comparison. Assigning to an
  // existing key keeps its position, and "id" still comes first.
  written["id"] = "x";
  EXPECT_EQ(base::WriteJSON(written),
            R"({"id":"x","key":"token","value":"t-abc","currentValue":"t-abc","type":"secret",)"
            R"("scope":"environment","enabled":true,"description":""})");
}

TEST(ParsePostmanEnvironment, ValuesWithoutEnabledAreEnabled) {
  // Three ways to state the flag: missing, null and false. Only the explicit false turns a
  // variable off, with null treated like a missing key.
  auto env = ParsePostmanEnvironment(
      R"({"name":"E","values":[{"key":"a","value":"1"},{"key":"b","value":"2","enabled":null},)"
      R"({"key":"c","value":"3","enabled":false}]})");
  ASSERT_TRUE(env) << env.error().text();
  ASSERT_EQ(env->Variables.size(), 3u);
  EXPECT_TRUE(env->Variables[0].Enabled);
  EXPECT_TRUE(env->Variables[1].Enabled);
  EXPECT_FALSE(env->Variables[2].Enabled);
}

TEST(ParsePostmanEnvironment, ValuesAndErrors) {
  // An object as value is kept as its compact JSON text and null becomes empty, but `enabled` is
  // strict: the text "yes" is refused and not taken for true.
  struct Case {
    std::string file;
    std::string value;  // of the first variable; or the error's prefix when failing
    bool ok;
  } cases[] = {
      {R"({"name":"E","values":[{"key":"k","value":{"a":[1,2.5]}}]})", R"({"a":[1,2.5]})", true},
      {R"({"name":"E","values":[{"key":"k","value":null}]})", "", true},
      {R"({"name":"E","values":[{"key":"k","enabled":"yes"}]})",
       "json: cannot unmarshal string into field PostmanEnvValue.enabled of type bool", false},
      {R"({"name":"E","values":{}})",
       "json: cannot unmarshal object into field PostmanEnvironment.values of type "
       "[]PostmanEnvValue",
       false},
      {R"({"name":3})", "json: cannot unmarshal number into field PostmanEnvironment.name", false},
  };
  for (const auto& c : cases) {
    auto env = ParsePostmanEnvironment(c.file);
    // Settles which branch may follow: the value may be read only on success and the error only on
    // failure.
    ASSERT_EQ(env.has_value(), c.ok) << c.file;
    if (c.ok) {
      EXPECT_EQ(env->Variables.at(0).Value, c.value) << c.file;
    } else {
      // Only the beginning is compared, so a row may leave off the end of a message, as the last
      // one does.
      EXPECT_TRUE(env.error().text().starts_with(c.value)) << env.error().text();
    }
  }
  // A collection has no top-level name: read as an environment it is unnamed.
  auto col = ParsePostmanEnvironment(fixture("shop.postman_collection.json"));
  ASSERT_TRUE(col) << col.error().text();
  // An empty name with no error is what marks such a file, since reading it as an environment
  // succeeds.
  EXPECT_EQ(col->Name, "");
  // An empty variable list is written as [], unlike an empty header list, which becomes null.
  EXPECT_EQ(base::WriteJSON(ToJSON(*col)), R"({"Name":"","Variables":[]})");
}

TEST(Mapping, ImportTables) {
  // "graphql" turns into "raw" and "file" into "binary", while "custom" and the empty text come
  // back unchanged, because modes without an entry pass through.
  std::pair<const char*, const char*> bodies[] = {
      {"none", "none"},          {"raw", "raw"},     {"urlencoded", "x-www-form-urlencoded"},
      {"formdata", "form-data"}, {"file", "binary"}, {"graphql", "raw"},
      {"custom", "custom"},      {"", ""},
  };
  for (auto [mode, want] : bodies) EXPECT_EQ(BodyTypeFromPostman(mode), want) << mode;
  // The seven schemes that requests cannot be signed with all become "none". "noauth" and the
  // unlisted "jwt" pass through as they are.
  std::pair<const char*, const char*> auths[] = {
      {"none", "none"},   {"basic", "basic"}, {"bearer", "bearer"}, {"apikey", "api-key"},
      {"hawk", "none"},   {"ntlm", "none"},   {"awsv4", "none"},    {"oauth1", "none"},
      {"oauth2", "none"}, {"digest", "none"}, {"edgegrid", "none"}, {"noauth", "noauth"},
      {"jwt", "jwt"},
  };
  for (auto [type, want] : auths) EXPECT_EQ(AuthTypeFromPostman(type), want) << type;
}

TEST(Mapping, ExportTablesAndTheirWayBack) {
  // Follows a stored type out to the format and back in. "json" does not survive the trip: it
  // leaves as "raw" and returns as "raw". The types that write no body have no way back to check.
  struct Body {
    const char* stored;
    std::optional<std::string> mode;
    const char* back;  // the body type import makes of the mode
  } bodies[] = {
      {"none", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"raw", "raw", "raw"},
      {"form-data", "formdata", "form-data"},
      {"x-www-form-urlencoded", "urlencoded", "x-www-form-urlencoded"},
      {"binary", "file", "binary"},
      {"json", "raw", "raw"},
  };
  for (const auto& b : bodies) {
    EXPECT_EQ(PostmanBodyMode(b.stored), b.mode) << b.stored;
    // Without a mode there is nothing to map back, and dereferencing the empty optional would be
    // undefined.
    if (b.mode) {
      EXPECT_EQ(BodyTypeFromPostman(*b.mode), b.back) << b.stored;
    }
  }
  // Export knows more types than import keeps: "oauth2" is written out here, although the import
  // table turns it into "none". "custom" is unknown to the format and writes nothing.
  struct Auth {
    const char* stored;
    std::optional<std::string> type;
  } auths[] = {
      {"none", std::nullopt}, {"", std::nullopt},   {"basic", "basic"},   {"bearer", "bearer"},
      {"api-key", "apikey"},  {"oauth2", "oauth2"}, {"noauth", "noauth"}, {"custom", std::nullopt},
  };
  for (const auto& a : auths) EXPECT_EQ(PostmanAuthType(a.stored), a.type) << a.stored;
  // These three are restored exactly, which is what lets an exported file be imported again
  // without changing how its requests authenticate.
  for (const char* own : {"basic", "bearer", "api-key"}) {
    EXPECT_EQ(AuthTypeFromPostman(*PostmanAuthType(own)), own);
  }
}

TEST(PostmanRecords, WritesTheFormatsKeyOrder) {
  PostmanRequest bare;
  bare.Method = "GET";
  // The URL is given as an object with parts, yet the expected output holds just its raw text as a
  // plain string.
  bare.URL = ordered_json{{"raw", "http://h/<x>"}, {"host", {"h"}}};
  PostmanRequest full;
  full.Method = "POST";
  // The first header has a type but no description and the second the reverse. Each is written
  // without its empty member, so the two rows cover both omissions.
  full.Header = {{"A", "1", "text", ""}, {"B", "2", "", "why"}};
  // The raw text is empty and therefore left out, so the body is written as its mode alone.
  full.Body = PostmanBody{"raw", "", {}, {}, nullptr};
  full.URL = "u";
  full.Auth = PostmanAuth{"bearer", {}, {{"token", "t", "string"}}, {}};
  PostmanCollection c;
  // The empty id is left out of the output. Name and schema are written even when empty, as the
  // last check of this test shows.
  c.Info = {"", "C", std::string(kSchemaV21)};
  // "Empty" holds an empty list and is written with "item":[], as a folder. The other two hold no
  // list at all, so that key is absent and they read as requests.
  c.Item = {PostmanItem{"Empty", std::vector<PostmanItem>{}, std::nullopt, std::nullopt},
            PostmanItem{"Bare", std::nullopt, bare, std::nullopt},
            PostmanItem{"Full", std::nullopt, full, std::nullopt}};
  EXPECT_EQ(
      base::WriteJSON(ToJSON(c)),
      R"({"info":{"name":"C","schema":"https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},)"
      R"("item":[{"name":"Empty","item":[]},)"
      R"({"name":"Bare","request":{"method":"GET","header":[],"url":"http://h/\u003cx\u003e"}},)"
      R"({"name":"Full","request":{"method":"POST","header":[{"key":"A","value":"1","type":"text"},)"
      R"({"key":"B","value":"2","description":"why"}],"body":{"mode":"raw"},"url":"u",)"
      R"("auth":{"type":"bearer","bearer":[{"key":"token","value":"t","type":"string"}]}}}]})");
  // A default record still writes both top-level keys, which gives the smallest output the record
  // writer makes.
  EXPECT_EQ(base::WriteJSON(ToJSON(PostmanCollection{})),
            R"({"info":{"name":"","schema":""},"item":[]})");
}

// The straight writer gives what the records' document gives, on nested
// folders, every request field the export writes, and a rewind.
TEST(PostmanWriter, WritesWhatTheDocumentWrites) {
  // A neutral description of a request, from which both the record and the writer's view are
  // built, so the two sides cannot differ in their input. The rows bring texts that need care when
  // written: quotes, angle brackets, a line feed, U+2028, single bad bytes and a UTF-8 sequence
  // cut short.
  struct Req {
    std::string name, method;
    std::vector<std::pair<std::string, std::string>> header;
    std::optional<std::string> mode;
    std::string raw;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string url;
    std::optional<std::string> auth;
  } reqs[] = {
      {"plain", "GET", {}, std::nullopt, "", {}, "http://h/<x>&y", std::nullopt},
      {"full \"q\"",
       "POST",
       {{"A", "1"}, {"B<", "\n2"}},
       "raw",
       "{\"a\":\"\u2028\"}",
       {},
       "u",
       "bearer"},
      {"pairs", "PUT", {}, "urlencoded", "", {{"a", "1"}, {"b", "x y"}}, "", "apikey"},
      {"empty raw", "", {}, "file", "", {}, "u", std::nullopt},
      {"bad \xFF utf-8", "GET", {{"k", "v\xC0"}}, "raw", "\xE2\x80", {}, "\xFF", "basic"},
  };
  // Builds the record side. An absent mode or type leaves the optional empty, so the key is
  // missing from the output and not merely blank.
  auto record = [](const Req& r) {
    PostmanRequest q;
    q.Method = r.method;
    for (const auto& [k, v] : r.header) q.Header.push_back({k, v, "", ""});
    if (r.mode) {
      PostmanBody b;
      b.Mode = *r.mode;
      b.Raw = r.raw;
      for (const auto& [k, v] : r.pairs) b.Urlencoded.push_back({k, v, ""});
      q.Body = std::move(b);
    }
    q.URL = r.url;
    if (r.auth) q.Auth = PostmanAuth{*r.auth, {}, {}, {}};
    return PostmanItem{r.name, std::nullopt, std::move(q), std::nullopt};
  };
  auto write = [](PostmanWriter& w, const Req& r) {
    // These vectors back the views in `v` and must stay alive until `w.Request` returns, which is
    // why they are declared before it.
    std::vector<PostmanPairView> header, pairs;
    for (const auto& [k, v] : r.header) header.push_back({k, v});
    for (const auto& [k, v] : r.pairs) pairs.push_back({k, v});
    PostmanRequestView v;
    v.Method = r.method;
    v.Header = header;
    if (r.mode) v.BodyMode = *r.mode;
    v.BodyRaw = r.raw;
    v.BodyUrlencoded = pairs;
    v.URL = r.url;
    if (r.auth) v.AuthType = *r.auth;
    w.Request(r.name, v);
  };

  // Top level: folder "F" (folder "G" (all requests), an empty folder "E",
  // the first request), then the last request.
  PostmanCollection c;
  c.Info = {"id-1", "C <&>", std::string(kSchemaV21)};
  std::vector<PostmanItem> inner;
  for (const auto& r : reqs) inner.push_back(record(r));
  std::vector<PostmanItem> f = {
      PostmanItem{"G", std::move(inner), std::nullopt, std::nullopt},
      PostmanItem{"E", std::vector<PostmanItem>{}, std::nullopt, std::nullopt}, record(reqs[0])};
  c.Item = {PostmanItem{"F", std::move(f), std::nullopt, std::nullopt}, record(reqs[4])};

  // From here the calls must follow the shape of `c` step by step, each `BeginFolder` matched by
  // an `EndFolder`, or the texts will differ.
  PostmanWriter w(c.Info);
  w.BeginFolder("F");
  w.BeginFolder("G");
  for (const auto& r : reqs) write(w, r);
  w.EndFolder();
  w.BeginFolder("E");
  // Taken just after the folder was opened, so rewinding has to leave "E" as an empty list again,
  // with no trace of the dropped request.
  const auto mark = w.Position();
  write(w, reqs[1]);  // dropped again
  w.Rewind(mark);
  w.EndFolder();
  write(w, reqs[0]);
  w.EndFolder();
  // The same at the top level, behind a closed folder. The request written after the rewind must
  // still be separated from that folder, just as if the dropped one had never been there.
  const auto top = w.Position();
  write(w, reqs[2]);
  w.Rewind(top);
  write(w, reqs[4]);
  // The comparison is exact to the byte, including the order of keys and the escapes.
  EXPECT_EQ(w.Finish(), base::WriteJSON(ToJSON(c)));

  // A writer that is finished at once must match the smallest collection the records can give.
  PostmanWriter empty({"", "", ""});
  EXPECT_EQ(empty.Finish(), base::WriteJSON(ToJSON(PostmanCollection{})));
}

// Texts given as default views, which point nowhere (a stored header
// without a key gives one), are written as empty texts.
TEST(PostmanWriter, TakesViewsThatPointNowhere) {
  // The empty braces set every view to a null pointer with length zero. The writer has to treat
  // these as empty texts and not read through the pointer.
  const PostmanPairView none[2] = {};
  PostmanRequestView v;
  v.Header = none;
  // An empty view is still a value, so a body with an empty mode is expected, not a missing one.
  // The same goes for the authentication type below.
  v.BodyMode = std::string_view();
  v.BodyUrlencoded = none;
  v.AuthType = std::string_view();
  PostmanWriter w({"", "", ""});
  w.Request(std::string_view(), v);

  // The same request as records: two blank headers, a body with two blank pairs, and an
  // authentication with a blank type.
  PostmanRequest q;
  q.Header = {{}, {}};
  q.Body = PostmanBody{"", "", {{}, {}}, {}, nullptr};
  q.URL = "";
  q.Auth = PostmanAuth{};
  PostmanCollection c;
  c.Item = {PostmanItem{"", std::nullopt, std::move(q), std::nullopt}};
  EXPECT_EQ(w.Finish(), base::WriteJSON(ToJSON(c)));
}

// ---- multipart ---------------------------------------------------------------

TEST(ReadFormFile, Bodies) {
  // The expected contents leave out the line break before the next boundary, as it belongs to the
  // delimiter. Inside a part, "--XyZX still" is content because the boundary is not followed by a
  // line end or closing dashes, whereas the same kind of junk on the opening line is an error.
  const std::string ct = "multipart/form-data; boundary=XyZ";
  const std::string disp = "Content-Disposition: form-data; name=\"file\"; filename=\"c.json\"";
  struct Case {
    const char* name;
    std::string contentType, body;
    std::string content;  // or the error text
    // Rows that should succeed can leave out this and the limits, so only refusals and the two
    // limit cases spell them out.
    bool ok = true;
    // The first number limits the parts and the second the size of a part's headers. With {2,
    // 1024} the wanted file comes third and is refused; with {10, 64} the 100 padding characters
    // alone exceed the header limit.
    MultipartLimits limits = {};
  } cases[] = {
      {"one part", ct,
       "--XyZ\r\n" + disp + "\r\nContent-Type: application/json\r\n\r\n{}\r\n--XyZ--\r\n", "{}"},
      {"bare line feeds", ct, "--XyZ\n" + disp + "\n\n{\"a\":1}\n--XyZ--", R"({"a":1})"},
      {"quoted boundary, preamble, epilogue, other parts first",
       "Multipart/Form-Data; charset=utf-8; boundary=\"b:c d\"",
       "preamble\r\n--b:c d\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
       "--b:c d\r\nContent-Disposition: form-data; name=\"other\"; "
       "filename=\"o.txt\"\r\n\r\nzzz\r\n"
       "--b:c d  \r\n" +
           disp + "\r\n\r\nbody\r\n--b:c d--\r\nepilogue",
       "body"},
      {"boundary-like text inside the content", ct,
       "--XyZ\r\n" + disp + "\r\n\r\nline\r\n--XyZX still\r\n--XyZ-not-the-end --XyZ\r\n--XyZ--",
       "line\r\n--XyZX still\r\n--XyZ-not-the-end --XyZ"},
      {"the first file of the field wins", ct,
       "--XyZ\r\n" + disp + "\r\n\r\nfirst\r\n--XyZ\r\n" + disp + "\r\n\r\nsecond\r\n--XyZ--",
       "first"},
      {"unquoted parameters, any letter case", ct,
       "--XyZ\r\ncontent-disposition: FORM-DATA; NAME=file; filename=a.json\r\n\r\nx\r\n--XyZ--",
       "x"},
      {"extended file name", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
       "filename*=UTF-8''na%C3%AFve.json\r\n\r\nx\r\n--XyZ--",
       "x"},
      {"empty file", ct, "--XyZ\r\n" + disp + "\r\n\r\n\r\n--XyZ--", ""},
      {"a value, not a file", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n{}\r\n--XyZ--",
       "http: no such file", false},
      {"an empty file name", ct,
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n{}\r\n--XyZ--",
       "http: no such file", false},
      {"a part without headers", ct, "--XyZ\r\n\r\n{}\r\n--XyZ--", "http: no such file", false},
      {"cut short", ct, "--XyZ\r\n" + disp + "\r\n\r\n{\"item\":[",
       "multipart: unexpected end of body before the closing boundary", false},
      {"cut in the headers", ct, "--XyZ\r\n" + disp,
       "multipart: unexpected end of body in part headers", false},
      {"not multipart", "application/json", "{}", "request Content-Type isn't multipart/form-data",
       false},
      {"no content type", "", "{}", "request Content-Type isn't multipart/form-data", false},
      {"no boundary", "multipart/form-data", "--XyZ--",
       "no multipart boundary param in Content-Type", false},
      {"unterminated quote", "multipart/form-data; boundary=\"XyZ", "",
       "request Content-Type isn't multipart/form-data", false},
      {"no boundary in the body", ct, "just text", "multipart: no boundary in the body", false},
      {"garbage after the boundary", ct, "--XyZjunk\r\n" + disp + "\r\n\r\nx\r\n--XyZ--",
       "multipart: malformed boundary line", false},
      {"malformed header", ct, "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--",
       "multipart: malformed part header line", false},
      {"too many parts",
       ct,
       "--XyZ\r\n\r\na\r\n--XyZ\r\n\r\nb\r\n--XyZ\r\n" + disp + "\r\n\r\nc\r\n--XyZ--",
       "multipart: too many parts",
       false,
       {2, 1024}},
      {"headers too large",
       ct,
       "--XyZ\r\n" + disp + "\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\nx\r\n--XyZ--",
       "multipart: part headers too large",
       false,
       {10, 64}},
  };
  for (const auto& c : cases) {
    auto f = ReadFormFile(c.contentType, c.body, "file", c.limits);
    // Asserts before either side is used. The message shows the content after an unexpected
    // success and the error after an unexpected failure.
    ASSERT_EQ(f.has_value(), c.ok)
        << c.name << ": " << (f ? std::string(f->Content) : f.error().text());
    if (c.ok) {
      EXPECT_EQ(f->Content, c.content) << c.name;
      EXPECT_EQ(f->Field, "file") << c.name;
    } else {
      // Compared as a whole and not by prefix, so rewording one of these errors means changing its
      // row.
      EXPECT_EQ(f.error().text(), c.content) << c.name;
    }
  }
  // The table checks content and field name only, so the file name and content type get a case of
  // their own, read with the default limits.
  auto f = ReadFormFile(
      ct, "--XyZ\r\n" + disp + "\r\nContent-Type: application/json\r\n\r\n{}\r\n--XyZ--", "file");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Filename, "c.json");
  EXPECT_EQ(f->ContentType, "application/json");
}

}  // namespace
}  // namespace velquin::importexport
