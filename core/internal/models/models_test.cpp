/*
 * Pins the JSON form of the stored records at three levels. The first test turns small hand-built
 * records into documents with ToJSON, writes them with base::WriteJSON and compares the whole
 * text, so key order, escaping and the forms of absent values are all fixed. The second holds
 * AppendJSON, which writes onto a string without a document, to the bytes of that first route. The
 * third gives stored text that does not parse and compares the lenient path, null plus a log line,
 * with the strict ParseRawJSON, which returns an error. The tests share only the two constant
 * times.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "internal/models/request.hpp"
#include "internal/models/workbench.hpp"

namespace velquin::models {
namespace {

// The result is dereferenced unchecked, so the civil time must be a valid one. The offset is in
// seconds: 2 * 3600 comes out as "+02:00", and 0 as "Z".
base::Time at(base::CivilTime c, int32_t offset = 0) { return *base::Time::FromCivil(c, offset); }

// 120000000 nanoseconds are written as ".12", without trailing zeros; kT2 has a zero fraction,
// which leaves the point out altogether.
const base::Time kT1 = at({2024, 1, 2, 3, 4, 5, 120000000});
const base::Time kT2 = at({2024, 6, 30, 23, 59, 59, 0}, 2 * 3600);

TEST(JSONForms, RecordsInFieldOrder) {
  Collection bare;
  bare.ID = "c1";
  bare.UserID = "u";
  bare.Name = "API";
  bare.Version = 1;
  // Copied before any time is set, so bare keeps its zero times and is expected with year 0001,
  // while full gets real ones.
  Collection full = bare;
  // Present but empty: Valid is true with an empty String, where the untouched field of bare gives
  // Valid false. The two must stay distinguishable in the output.
  full.Description = NullString::Of("");
  full.ParentID = NullString::Of("p1");
  full.IsFolder = true;
  full.SortOrder = -3;
  full.CreatedAt = kT1;
  full.UpdatedAt = kT2;

  Environment env{"e1", "u", "Dev", R"([{"key":"a","value":"<b>","enabled":true}])",
                  true, kT1, kT1};
  Environment envEmpty{"e2", "u", "None", "", false, kT1, kT1};

  // UserID stays empty, which drops the user_id key, and Headers stays unset, which gives null.
  // The response headers go in as b, A and are expected as A, b. The size does not fit in 32 bits.
  RequestHistory hist;
  hist.ID = "h1";
  hist.Method = "GET";
  hist.URL = "http://x/?a=1&b=2";
  hist.ResponseHeaders = HeaderMap{{"b", "2"}, {"A", "1"}};
  hist.ResponseSize = 5'000'000'000;
  hist.ExecutedAt = kT2;
  hist.ResponseStatus = 200;
  hist.DurationMs = 12;
  RequestHistory owned = hist;
  owned.UserID = "u";
  // A map that is set but empty is written as {}, unlike the null of the unset one in hist.
  owned.Headers = HeaderMap{};

  // Config is JSON text too, but unlike an environment's variables it is expected as a quoted
  // string with its inner quotes escaped.
  Workspace ws{"w1", "u", "Team", "team", R"({"url":"x"})", true, {}, {}};

  Request req;
  req.ID = "r1";
  req.CollectionID = "c1";
  req.UserID = "u";
  req.Name = "Get";
  req.Method = "GET";
  req.URL = "http://x";
  req.Headers = R"([{"key":"A","value":"1","enabled":true}])";
  req.BodyContent = NullString::Of("");
  // Headers above is embedded as JSON, while this nullable text keeps its JSON escaped inside the
  // String key.
  req.AuthConfig = NullString::Of(R"({"type":"bearer"})");
  req.TimeoutMs = 5000;
  req.FollowRedirects = true;
  req.Version = 2;
  req.CreatedAt = kT1;
  req.UpdatedAt = kT1;
  // Taken once req is complete, so both expected texts can start from kReqBody and differ only in
  // the examples key.
  Request withExample = req;
  withExample.Examples.push_back(
      {"x1", "r1", "OK", 200, "OK", R"({"Content-Type":"text/plain"})", "hi", kT2});

  RequestVersion ver;
  ver.ID = "v1";
  ver.RequestID = "r1";
  ver.Name = "Get";
  ver.Method = "GET";
  ver.URL = "http://x";
  ver.CreatedAt = kT1;
  ver.CreatedByUserID = NullString::Of("u");

  // Neither this piece nor kReqBody closes its object; each case adds the brace itself, or the
  // examples first and then the brace.
  const std::string kDevice = R"("created_by_device_id":{"String":"","Valid":false},)"
                              R"("updated_by_device_id":{"String":"","Valid":false})";
  const std::string kReqBody =
      R"({"id":"r1","collection_id":"c1","user_id":"u","name":"Get","description":{"String":"","Valid":false},)"
      R"("method":"GET","url":"http://x","headers":[{"key":"A","value":"1","enabled":true}],)"
      R"("body_type":{"String":"","Valid":false},"body_content":{"String":"","Valid":true},)"
      R"("body_form_data":{"String":"","Valid":false},"auth_type":{"String":"","Valid":false},)"
      R"("auth_config":{"String":"{\"type\":\"bearer\"}","Valid":true},"timeout_ms":5000,"follow_redirects":true,)"
      R"("post_request_script":{"String":"","Valid":false},"pre_request_script":{"String":"","Valid":false},)"
      R"("sort_order":0,"version":2,"created_at":"2024-01-02T03:04:05.12Z","updated_at":"2024-01-02T03:04:05.12Z",)" +
      kDevice;

  struct Case {
    const char* name;
    // Called in the loop below, so the conversion runs as its own case is checked. The lambdas
    // capture the local records by reference.
    std::function<ordered_json()> value;
    std::string want;
  } cases[] = {
      {"collection, absent texts and zero times", [&] { return ToJSON(bare); },
       R"({"id":"c1","user_id":"u","name":"API","description":{"String":"","Valid":false},)"
       R"("parent_id":{"String":"","Valid":false},"is_folder":false,"sort_order":0,"version":1,)"
       R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)" +
           kDevice + "}"},
      {"collection, empty but present description, offset time", [&] { return ToJSON(full); },
       R"({"id":"c1","user_id":"u","name":"API","description":{"String":"","Valid":true},)"
       R"("parent_id":{"String":"p1","Valid":true},"is_folder":true,"sort_order":-3,"version":1,)"
       R"("created_at":"2024-01-02T03:04:05.12Z","updated_at":"2024-06-30T23:59:59+02:00",)" +
           kDevice + "}"},
      {"environment, raw variables unquoted", [&] { return ToJSON(env); },
       R"({"id":"e1","user_id":"u","name":"Dev","variables":[{"key":"a","value":"\u003cb\u003e","enabled":true}],)"
       R"("is_shared":true,"created_at":"2024-01-02T03:04:05.12Z","updated_at":"2024-01-02T03:04:05.12Z"})"},
      {"environment, empty variables are null", [&] { return ToJSON(envEmpty); },
       R"({"id":"e2","user_id":"u","name":"None","variables":null,"is_shared":false,)"
       R"("created_at":"2024-01-02T03:04:05.12Z","updated_at":"2024-01-02T03:04:05.12Z"})"},
      {"history, no owner, absent request headers", [&] { return ToJSON(hist); },
       R"({"id":"h1","method":"GET","url":"http://x/?a=1\u0026b=2","headers":null,"body":"","response_body":"",)"
       R"("response_headers":{"A":"1","b":"2"},"response_size":5000000000,"executed_at":"2024-06-30T23:59:59+02:00",)"
       R"("response_status":200,"duration_ms":12})"},
      {"history, owner and empty map", [&] { return ToJSON(owned); },
       R"({"id":"h1","user_id":"u","method":"GET","url":"http://x/?a=1\u0026b=2","headers":{},"body":"",)"
       R"("response_body":"","response_headers":{"A":"1","b":"2"},"response_size":5000000000,)"
       R"("executed_at":"2024-06-30T23:59:59+02:00","response_status":200,"duration_ms":12})"},
      {"workspace, config as quoted text", [&] { return ToJSON(ws); },
       R"({"id":"w1","user_id":"u","name":"Team","type":"team","config":"{\"url\":\"x\"}","isActive":true,)"
       R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"},
      {"request without examples leaves the key out", [&] { return ToJSON(req); }, kReqBody + "}"},
      {"request with examples", [&] { return ToJSON(withExample); },
       kReqBody +
           R"(,"examples":[{"id":"x1","request_id":"r1","name":"OK","status_code":200,"status_text":"OK",)"
           R"("headers":{"Content-Type":"text/plain"},"body":"hi","created_at":"2024-06-30T23:59:59+02:00"}]})"},
      {"request version", [&] { return ToJSON(ver); },
       R"({"id":"v1","request_id":"r1","name":"Get","description":{"String":"","Valid":false},"method":"GET",)"
       R"("url":"http://x","headers":null,"body_type":{"String":"","Valid":false},)"
       R"("body_content":{"String":"","Valid":false},"body_form_data":{"String":"","Valid":false},)"
       R"("auth_type":{"String":"","Valid":false},"auth_config":{"String":"","Valid":false},)"
       R"("created_at":"2024-01-02T03:04:05.12Z","created_by_user_id":{"String":"u","Valid":true}})"},
      {"nullable times",
       [&] {
         // An absent time still carries the zero time beside Valid false, rather than null.
         return ordered_json::array({ToJSON(NullTime{}), ToJSON(NullTime::Of(kT2))});
       },
       R"([{"Time":"0001-01-01T00:00:00Z","Valid":false},{"Time":"2024-06-30T23:59:59+02:00","Valid":true}])"},
      {"lists",
       [&] {
         // An empty list must be written as [], not null.
         return ordered_json::array(
             {ToJSON(std::vector<Workspace>{}), ToJSON(std::vector{envEmpty})});
       },
       R"([[],[{"id":"e2","user_id":"u","name":"None","variables":null,"is_shared":false,)"
       R"("created_at":"2024-01-02T03:04:05.12Z","updated_at":"2024-01-02T03:04:05.12Z"}]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::WriteJSON(c.value()), c.want) << c.name;
}

// Long lists write their entries straight, without a document: the text is
// the document's, whatever the records hold.
TEST(JSONForms, EntriesWrittenStraightAreTheDocumentsText) {
  // Texts the writers must treat alike: HTML characters, quotes and
  // controls, line separators, ill-formed UTF-8, a long plain run.
  const std::string odd[] = {"",
                             "<b>&amp;</b>",
                             "quote \" back \\ tab \t nl \n bell \x07 del \x7f",
                             "line\xE2\x80\xA8sep \xE2\x80\xA9 caf\xC3\xA9 \xF0\x9F\x98\x80",
                             "bad \xFF\xC3 end \xE2\x80",
                             std::string(5000, 'x') + "<"};
  std::vector<RequestHistory> entries;
  std::vector<Request> requests;
  for (size_t i = 0; i < std::size(odd); ++i) {
    const std::string& t = odd[i];
    RequestHistory h;
    h.ID = "h" + std::to_string(i);
    // Odd entries have no owner, so both the omitted and the written user_id key are compared.
    h.UserID = i % 2 ? "" : "u" + t;
    h.Method = t;
    h.URL = "http://x/?a=1&b=" + t;
    // Entries 0 and 3 leave the map unset; the others use the odd text as a header name as well as
    // a value, so keys go through escaping too.
    if (i % 3) h.Headers = HeaderMap{{t, t}, {"A" + t, "1"}, {"b", ""}};
    h.Body = t;
    h.ResponseBody = t + t;
    if (i % 2) h.ResponseHeaders = HeaderMap{};
    h.ResponseSize = i % 2 ? -1 : 5'000'000'000;
    h.ExecutedAt = i % 2 ? kT1 : kT2;
    h.ResponseStatus = static_cast<int64_t>(i) * 100;
    // Starts at the lowest 64-bit value, whose magnitude has no positive int64_t counterpart;
    // Version below takes the highest.
    h.DurationMs = INT64_MIN + static_cast<int64_t>(i);
    entries.push_back(h);

    Request r;
    r.ID = "r" + std::to_string(i);
    r.CollectionID = t;
    r.UserID = "u";
    r.Name = t;
    r.Description = i % 2 ? NullString::Of(t) : NullString{};
    r.Method = "POST";
    r.URL = t;
    // Indexed by i directly, so it needs at least as many entries as odd. Spacing and number
    // spellings such as 2.50, -0 and 1e3 must come out the same from both writers.
    const std::string raws[] = {R"([{"key":"<k>","value":"1 & 2","enabled":true}])",
                                "",
                                "not json",
                                " [ 1 , 2.50 , -0 , 1e3 , null ] ",
                                R"({"b":1,"a":{"c":[]}})",
                                "\"\xE2\x80\xA8\""};
    r.Headers = raws[i];
    r.BodyType = NullString::Of("raw");
    r.BodyContent = NullString::Of(t);
    r.BodyFormData = i % 2 ? NullString::Of(raws[i]) : NullString{};
    r.AuthType = NullString::Of(t);
    // Shifted by one so that it differs from the headers of the same request; at i = 5 the index
    // wraps to 0.
    r.AuthConfig = NullString::Of(raws[(i + 1) % std::size(raws)]);
    r.TimeoutMs = -static_cast<int64_t>(i);
    r.FollowRedirects = i % 2;
    r.PostRequestScript = NullString::Of(t);
    r.SortOrder = static_cast<int64_t>(i) - 3;
    r.Version = INT64_MAX;
    r.CreatedAt = kT1;
    r.UpdatedAt = kT2;
    // Gives 0, 1, 2, 0, 1, 2 examples over the six requests, covering the left-out key, a single
    // entry and the separator between two. At i = 5 the second example takes raws[0].
    for (size_t e = 0; e < i % 3; ++e) {
      r.Examples.push_back({r.ID + "-x" + std::to_string(e), r.ID, t, 200, t,
                            raws[(i + e) % std::size(raws)], t, e ? kT1 : kT2});
    }
    requests.push_back(r);
  }
  base::log::Capture quiet;  // the texts that are not JSON are logged, by both writers
  for (const auto& h : entries) {
    // Begins with a bracket to show that AppendJSON adds to the text already there instead of
    // replacing it.
    std::string out = "[";
    AppendJSON(out, h);
    EXPECT_EQ(out, "[" + base::WriteJSON(ToJSON(h))) << h.ID;
  }
  for (const auto& r : requests) {
    std::string out;
    AppendJSON(out, r);
    EXPECT_EQ(out, base::WriteJSON(ToJSON(r))) << r.ID;
  }
}

// The stored text is cut off before its closing brackets. The record must still be written, with
// null for that one field.
TEST(JSONForms, InvalidStoredJSONIsNullAndLoggedWithoutItsText) {
  Environment env{"e9", "u", "Broken", R"([{"key":"secret-token")", false, kT1, kT1};
  // Has to exist before ToJSON runs, since the line is logged during the conversion.
  base::log::Capture cap;
  auto j = ToJSON(env);
  EXPECT_TRUE(j["variables"].is_null());
  EXPECT_EQ(j["name"], "Broken");
  // Stops the test here if the count differs, so that the index below is in range.
  ASSERT_EQ(cap.Lines().size(), 1u);
  // Comparing the full line proves that nothing of the stored text is in it: only the field, the
  // kind of record and its id.
  EXPECT_EQ(cap.Lines()[0],
            "stored variables of environment e9 is not valid JSON; written as null");

  auto strict = ParseRawJSON(env.Variables, "variables");
  // The error may be read only from a failed result, hence the assertion first.
  ASSERT_FALSE(strict);
  // Only the prefix, which carries the caller's field name, is fixed; the detail after it is left
  // open.
  EXPECT_TRUE(strict.error().text().starts_with("invalid JSON in variables: "))
      << strict.error().text();
}

}  // namespace
}  // namespace velquin::models
