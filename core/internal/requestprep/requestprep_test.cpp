#include <gtest/gtest.h>

#include "internal/requestprep/auth_env.hpp"
#include "internal/requestprep/body.hpp"
#include "internal/requestprep/url.hpp"

namespace velquin::requestprep {
namespace {

TEST(SubstituteEnv, ReplacesKnownNamesExactly) {
  const Variables vars = {{"host", "api.test"}, {"id", "42"}};
  struct Case {
    std::string input, want;
  } cases[] = {
      {"https://{{host}}/users/{{id}}?again={{host}}", "https://api.test/users/42?again=api.test"},
      {"{{missing}}/{{id}}", "{{missing}}/42"},  // unknown names stay
      {"{{ host }}", "{{ host }}"},              // blanks are part of the name
      {"{{HOST}}", "{{HOST}}"},                  // letter case counts
      {"{host} {{host}", "{host} {{host}"},
  };
  for (const auto& c : cases) EXPECT_EQ(SubstituteEnv(c.input, vars), c.want) << c.input;
  EXPECT_EQ(SubstituteEnv("{{host}}", {}), "{{host}}");
}

// A value goes into a form as one value of its field, whatever it holds.
TEST(SubstituteFormEnv, InsertsValuesEncoded) {
  const Variables vars = {{"v", "a&b=c d%"}, {"n", "1"}, {"brace", "{{n}}"}};
  struct Case {
    std::string input, want;
  } cases[] = {
      {"q={{v}}&n={{n}}", "q=a%26b%3Dc%20d%25&n=1"},
      {"{{v}}={{v}}", "a%26b%3Dc%20d%25=a%26b%3Dc%20d%25"},  // names too
      {"x={{missing}}&y=a+b%20c", "x={{missing}}&y=a+b%20c"},  // the rest as written
      {"b={{brace}}", "b=%7B%7Bn%7D%7D"},                      // nothing brought in
  };
  for (const auto& c : cases) EXPECT_EQ(SubstituteFormEnv(c.input, vars), c.want) << c.input;
  EXPECT_EQ(ParseQuery(SubstituteFormEnv("q={{v}}&n={{n}}", vars)),
            (QueryPairs{{"q", "a&b=c d%"}, {"n", "1"}}));
}

TEST(AuthConfig, ReadsTheStoredJSON) {
  auto full = AuthConfig::FromJSON(
      R"({"type":"api-key","token":"t","username":"u","password":"p","apiKey":"k","apiKeyLocation":"query","apiKeyName":"n"})");
  EXPECT_EQ(full.Type, "api-key");
  EXPECT_EQ(full.Token, "t");
  EXPECT_EQ(full.Username, "u");
  EXPECT_EQ(full.Password, "p");
  EXPECT_EQ(full.APIKey, "k");
  EXPECT_EQ(full.APIKeyLocation, "query");
  EXPECT_EQ(full.APIKeyName, "n");
  EXPECT_EQ(AuthConfig::FromJSON(full.ToJSON().dump()).APIKeyName, "n");

  // A mistyped field is skipped, the rest is kept; keys match without regard to case.
  auto partial = AuthConfig::FromJSON(R"({"type":"bearer","token":5,"APIKEY":"k"})");
  EXPECT_EQ(partial.Type, "bearer");
  EXPECT_EQ(partial.Token, "");
  EXPECT_EQ(partial.APIKey, "k");

  EXPECT_EQ(AuthConfig::FromJSON("{not json").Type, "");
  EXPECT_EQ(AuthConfig::FromJSON("[1]").Type, "");
}

TEST(ApplyAuth, EachForm) {
  const Variables vars = {{"tok", "secret"}, {"user", "alice"}, {"keyname", "X-Api-Key"}};
  struct Case {
    const char* name;
    std::string type;  // the first argument
    AuthConfig config;
    std::string url;
    HeaderMap want_headers;
    std::string want_url;
  } cases[] = {
      {"bearer",
       "bearer",
       {.Token = "{{tok}}"},
       "http://h/",
       {{"Authorization", "Bearer secret"}},
       "http://h/"},
      {"bearer without token", "bearer", {}, "http://h/", {}, "http://h/"},
      {"basic",
       "basic",
       {.Username = "{{user}}", .Password = "p@ss"},
       "http://h/",
       {{"Authorization", "Basic YWxpY2U6cEBzcw=="}},
       "http://h/"},
      {"basic with password only",
       "basic",
       {.Password = "x"},
       "http://h/",
       {{"Authorization", "Basic Ong="}},
       "http://h/"},
      {"basic without credentials", "basic", {}, "http://h/", {}, "http://h/"},
      {"api key in a header",
       "api-key",
       {.APIKey = "{{tok}}", .APIKeyName = "{{keyname}}"},
       "http://h/",
       {{"X-Api-Key", "secret"}},
       "http://h/"},
      {"api key without name", "api-key", {.APIKey = "v"}, "http://h/", {}, "http://h/"},
      {"api key in the query",
       "api-key",
       {.APIKey = "v 1&x", .APIKeyLocation = "query", .APIKeyName = "key"},
       "http://h/p?b=2&a=1#frag",
       {},
       "http://h/p?a=1&b=2&key=v+1%26x#frag"},
      {"api key replaces query values",
       "api-key",
       {.APIKey = "new", .APIKeyLocation = "query", .APIKeyName = "key"},
       "http://h/?key=old&key=older",
       {},
       "http://h/?key=new"},
      {"api key on an unparsable URL",
       "api-key",
       {.APIKey = "v", .APIKeyLocation = "query", .APIKeyName = "key"},
       "http://h:port/",
       {},
       "http://h:port/"},
      {"location is case-sensitive",
       "api-key",
       {.APIKey = "v", .APIKeyLocation = "Query", .APIKeyName = "key"},
       "http://h/",
       {{"key", "v"}},
       "http://h/"},
      {"none", "none", {.Token = "t"}, "http://h/", {}, "http://h/"},
      {"type is case-sensitive", "Bearer", {.Token = "t"}, "http://h/", {}, "http://h/"},
      {"unknown type", "digest", {.Token = "t", .Username = "u"}, "http://h/", {}, "http://h/"},
      {"empty argument uses the config's type",
       "",
       {.Type = "bearer", .Token = "t"},
       "http://h/",
       {{"Authorization", "Bearer t"}},
       "http://h/"},
      {"the argument wins over the config's type",
       "none",
       {.Type = "bearer", .Token = "t"},
       "http://h/",
       {},
       "http://h/"},
  };
  for (const auto& c : cases) {
    HeaderMap headers;
    EXPECT_EQ(ApplyAuth(c.type, c.config, c.url, headers, vars), c.want_url) << c.name;
    EXPECT_EQ(headers, c.want_headers) << c.name;
  }
}

TEST(ApplyAuth, ReplacesOnlyTheSameName) {
  HeaderMap headers = {{"Authorization", "old"}, {"authorization", "lower"}};
  ApplyAuth("bearer", {.Token = "t"}, "http://h/", headers, {});
  EXPECT_EQ(headers, (HeaderMap{{"Authorization", "Bearer t"}, {"authorization", "lower"}}));
}

TEST(ApplyRequestAuth, TheStoredTypeDecides) {
  struct Case {
    const char* name;
    models::NullString auth_type, auth_config;
    HeaderMap want;
  } cases[] = {
      {"type over JSON type",
       models::NullString::Of("bearer"),
       models::NullString::Of(R"({"type":"basic","token":"t","username":"u"})"),
       {{"Authorization", "Bearer t"}}},
      {"no stored type is none",
       models::NullString{},
       models::NullString::Of(R"({"type":"bearer","token":"t"})"),
       {}},
      {"empty stored type is none",
       models::NullString::Of(""),
       models::NullString::Of(R"({"token":"t"})"),
       {}},
      {"broken JSON applies nothing",
       models::NullString::Of("bearer"),
       models::NullString::Of("{oops"),
       {}},
      {"no config", models::NullString::Of("bearer"), models::NullString{}, {}},
  };
  for (const auto& c : cases) {
    models::Request req;
    req.AuthType = c.auth_type;
    req.AuthConfig = c.auth_config;
    HeaderMap headers;
    EXPECT_EQ(ApplyRequestAuth(req, "http://h/", headers, {}), "http://h/") << c.name;
    EXPECT_EQ(headers, c.want) << c.name;
  }
}

TEST(URL, ParseFailures) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://h/\n", "invalid control character in URL"},
      {"://h/", "missing protocol scheme"},
      {"http://h:abc/", "invalid port \":abc\" after host"},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://[::1/", "missing ']' in host"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"1a:b/c", "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_FALSE(u) << c.url;
    EXPECT_EQ(u.error().text(), c.want) << c.url;
  }
}

TEST(URL, PartsAndRebuilding) {
  auto u = ParseURL("HTTPS://user:pw@Example.test:8443/a/b?x=1&y#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "Example.test:8443");
  EXPECT_EQ(u->Hostname(), "Example.test");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->raw_query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->Redacted(), "https://***:***@Example.test:8443/a/b?x=1&y#frag");
  EXPECT_EQ(ParseURL("http://[::1]:80/")->Hostname(), "::1");

  // Rebuilding changes nothing that was not changed.
  for (std::string text : {"http://h", "http://h/?", "{{base}}/users?b=2", "mailto:a@b",
                           "/rel/path?q#f", "http://h/a%20b/{x}?q=a b"}) {
    auto p = ParseURL(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->String(), text);
  }
  EXPECT_EQ(ParseURL("http://h/a b/é?q=x y#f")->WireString(), "http://h/a%20b/%C3%A9?q=x%20y");
  EXPECT_EQ(ParseURL("http://h")->WireString(), "http://h/");
  EXPECT_EQ(ParseURL("http://h/?token=abc&x=1&api_key=k")->Redacted(),
            "http://h/?token=REDACTED&x=1&api_key=REDACTED");
}

TEST(URL, ResolveReference) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"g", "http://a/b/c/g"},     {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},   {"/g", "http://a/g"},
      {"//g", "http://g"},         {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"}, {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},    {"../../../g", "http://a/g"},
      {"/./g/../h", "http://a/h"}, {"https://other:1/x", "https://other:1/x"},
  };
  for (const auto& c : cases) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want) << c.ref;
  }
}

TEST(QueryCodec, DecodeAndSortedEncode) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"b=2&a=1", "a=1&b=2"},
      {"flag&a=1", "a=1&flag="},  // a bare flag gains "="
      {"a=1;b=2&c=3", "c=3"},     // a pair with ";" is dropped
      {"x=%zz&y=1", "y=1"},       // so is a malformed escape
      {"q=a+b%20c&e=%C3%A9", "e=%C3%A9&q=a+b+c"},
      {"b=2&a=0&b=1", "a=0&b=2&b=1"},  // values of one name keep their order
      {"&&a=1&", "a=1"},
      {"=v", "=v"},
      {"k=~-._*!", "k=~-._%2A%21"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeQuery(ParseQuery(c.raw)), c.want) << c.raw;
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), "foob");
  struct Bad {
    std::string text, want;
  } bad[] = {{"Zg", "illegal base64 data at input byte 2"},
             {"Zg=", "illegal base64 data at input byte 3"},
             {"Z===", "illegal base64 data at input byte 1"},
             {"Zg==Zg==", "illegal base64 data at input byte 4"},
             {"Zm9v#", "illegal base64 data at input byte 4"},
             {"Zm-v", "illegal base64 data at input byte 2"}};
  for (const auto& b : bad) {
    auto r = Base64Decode(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text(), b.want) << b.text;
  }
}

TEST(StripJSONComments, Table) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"comment after a value", "{\"a\": 1, // one\n\"b\": 2}", "{\"a\": 1, \n\"b\": 2}"},
      {"slashes inside a string stay", "{\"u\": \"http://x/a//b\"} // c",
       "{\"u\": \"http://x/a//b\"} "},
      {"escaped quote keeps the string open", R"({"q": "say \"//hi\"", "n": 1})",
       R"({"q": "say \"//hi\"", "n": 1})"},
      {"escaped backslash closes it", "{\"p\": \"C:\\\\\" // gone\n}", "{\"p\": \"C:\\\\\" \n}"},
      {"array after blanks, CR goes with comment", "  \n[1, // x\r\n2]", "  \n[1, \n2]"},
      {"whole-line comment", "{\n// note\n}", "{\n\n}"},
      {"plain text sent as written", "a // b\nc", "a // b\nc"},
      {"form body sent as written", "url=http://x//y", "url=http://x//y"},
      {"XML sent as written", "<a>//</a>", "<a>//</a>"},
      {"empty", "", ""},
      {"blanks only", " \n ", " \n "},
  };
  for (const auto& c : cases) EXPECT_EQ(stripJSONComments(c.in), c.want) << c.name;
}

TEST(ParseBody, Table) {
  struct Case {
    const char* name;
    std::string in;
    bool present;
    std::string want;
  } cases[] = {
      {"absent", "{}", false, ""},
      {"trimmed, comment removed", "\n  {\"a\": \"x//y\" // c\n}\n\n", true,
       "{\"a\": \"x//y\" \n}"},
      {"text keeps its slashes", " hello // there \n", true, "hello // there"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBody(c.in, c.present), c.want) << c.name;
}

}  // namespace
}  // namespace velquin::requestprep
