#include "base/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.hpp"

namespace velquin::base {
namespace {

// The name in lower case, upper case, with its first letter raised, and in
// both alternating cases.
std::vector<std::string> LetterCases(std::string_view name) {
  auto raise = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  const std::string lower = ascii::ToLower(name);
  std::string upper = lower, title = lower, alt1 = lower, alt2 = lower;
  for (char& c : upper) c = raise(c);
  if (!title.empty()) title[0] = raise(title[0]);
  for (size_t i = 0; i < lower.size(); ++i) (i % 2 == 0 ? alt1 : alt2)[i] = raise(lower[i]);
  return {lower, upper, title, alt1, alt2};
}

TEST(Redact, SecretNamesInAnyLetterCase) {
  for (std::string_view name :
       {// Names that reached logs in clear before.
        "pwd", "pass", "id_token", "jwt", "session_id", "sessionid", "session", "X-Amz-Signature",
        "X-Amz-Credential", "private_token", "x-api-key", "bearer", "credentials",
        // And the common ones.
        "token", "access_token", "refresh_token", "api_key", "apikey", "key", "password", "passwd",
        "secret", "client_secret", "signature", "sig", "auth", "code", "X-Amz-Security-Token",
        "PHPSESSID", "jsessionid", "user[password]", "db.password", "sslpassword", "passphrase",
        "cookie", "otp", "hmac", "userpass", "xapikey", "authkey", "keys"}) {
    for (const std::string& n : LetterCases(name)) EXPECT_TRUE(IsSecretName(n)) << n;
  }
  // Words cut where the letter case turns.
  for (std::string_view name : {"apiKey", "APIKey", "AccessKeyId", "sessionId", "monKey",
                                "userPassword", "XAmzSignature", "pageToken", "key2"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
}

TEST(Redact, NamesThatStayVisible) {
  for (std::string_view name : {"",
                                "q",
                                "page",
                                "id",
                                "user_id",
                                "client_id",
                                "limit",
                                "offset",
                                "sort",
                                "monkey",
                                "keyboard",
                                "keyword",
                                "hockey",
                                "passage",
                                "compass",
                                "bypass",
                                "author",
                                "authority",
                                "zip_code",
                                "country_code",
                                "codec",
                                "X-Amz-Date",
                                "X-Amz-Expires",
                                "X-Amz-Algorithm",
                                "X-Amz-SignedHeaders",
                                "response-content-type",
                                "signed",
                                "sigma",
                                "passenger",
                                "sider"}) {
    for (const std::string& n : LetterCases(name)) EXPECT_FALSE(IsSecretName(n)) << n;
  }
}

TEST(Redact, Query) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"a=1&b=2", "a=1&b=2"},
      {"x=1&token=s3cret&tok=2", "x=1&token=REDACTED&tok=2"},
      {"Token=a&TOKEN=b", "Token=REDACTED&TOKEN=REDACTED"},
      {"pwd=a;page=2;Session=b", "pwd=REDACTED;page=2;Session=REDACTED"},
      {"token=&token", "token=REDACTED&token"},
      {"pass%77ord=x&api+key=y&%ZZ=z", "pass%77ord=REDACTED&api+key=REDACTED&%ZZ=z"},
      {"X-Amz-Credential=AKIA%2F20250101&X-Amz-Date=20250101T000000Z&X-Amz-Signature=abc",
       "X-Amz-Credential=REDACTED&X-Amz-Date=20250101T000000Z&X-Amz-Signature=REDACTED"},
      {"&&key=v=w&", "&&key=REDACTED&"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactQuery(c.in), c.want) << c.in;
}

TEST(Redact, URL) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"https://h/p?q=1", "https://h/p?q=1"},
      {"https://u:p@h:1/x?q=1", "https://***:***@h:1/x?q=1"},
      {"https://ghp_token@github.test/repo", "https://***:***@github.test/repo"},
      {"postgres://u:p%2Fss@db:5432/app?sslmode=disable&password=x",
       "postgres://***:***@db:5432/app?sslmode=disable&password=REDACTED"},
      {"http://h/x@y", "http://h/x@y"},
      {"http://h/cb#access_token=abc&state=1", "http://h/cb#access_token=REDACTED&state=1"},
      {"http://h/?a=1#frag", "http://h/?a=1#frag"},
      {"/relative?jwt=e.y.j", "/relative?jwt=REDACTED"},
      {"//u:p@h/x", "//***:***@h/x"},
      {"mailto:a@b", "mailto:a@b"},
      // A password typed unescaped, holding what would end the authority.
      {"https://u:pa/ss@h/x", "https://***:***@h/x"},
      {"https://u:pa?ss@h/x?q=1", "https://***:***@h/x?q=1"},
      {"https://u:pa#ss@h/x", "https://***:***@h/x"},
      {"https://u:p/?#@w@h:8443/x?token=t", "https://***:***@h:8443/x?token=REDACTED"},
      {"https://u@x:p/w@h/x", "https://***:***@h/x"},
      {"//u:s3/cr?t@h/x", "//***:***@h/x"},
      {"http://u:p/w@[::1]:8080/x", "http://***:***@[::1]:8080/x"},
      // A host with a port keeps its "@" further on where it stands.
      {"http://h:8080/users/a@b.test?to=c@d", "http://h:8080/users/a@b.test?to=c@d"},
      {"http://u:p@h:8080/users/a@b.test", "http://***:***@h:8080/users/a@b.test"},
      {"http://[::1]:8080/a@b", "http://[::1]:8080/a@b"},
      {"http://h:abc/x", "http://h:abc/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(Redact, Text) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"nothing to hide", "nothing to hide"},
      {"GET \"http://u:p@h/x?token=t&a=1\": refused",
       "GET \"http://***:***@h/x?token=REDACTED&a=1\": refused"},
      {"connect postgres://admin:pa/ss@db/app failed", "connect postgres://***:***@db/app failed"},
      {"host=db password='a b' user=u", "host=db password=REDACTED user=u"},
      {"password='it\\'s' user=u", "password=REDACTED user=u"},
      {"token='never closed", "token=REDACTED"},
      {"(api_key = 123, page=2)", "(api_key = REDACTED, page=2)"},
      {"user[password]=x&monkey=y", "user[password]=REDACTED&monkey=y"},
      {"mytoken=1 notmonkey=2", "mytoken=REDACTED notmonkey=2"},
      {"go http://h/r?to=http://u:p@x/ now", "go http://***:***@x/ now"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactText(c.in), c.want) << c.in;
}

// Hostile sizes take time in proportion, and no stack.
TEST(Redact, LongInputs) {
  const std::string prefixes(1 << 20, 'x');
  EXPECT_TRUE(IsSecretName(prefixes + "key"));
  EXPECT_FALSE(IsSecretName(prefixes + "monkey"));
  std::string schemes;
  for (int i = 0; i < (1 << 18); ++i) schemes += "://";
  EXPECT_EQ(RedactText(schemes + "u:p@h"), "://***:***@h");
  EXPECT_EQ(RedactQuery(std::string(1 << 20, '&')), std::string(1 << 20, '&'));
}

}  // namespace
}  // namespace velquin::base
