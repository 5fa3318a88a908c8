// The fallbacks of the caller accessors, read through a real engine on loopback.
#include "internal/caller/caller.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"

namespace velquin::caller {
namespace {

using nlohmann::json;

// `set` names the caller's kind ("key", "signed-in"), `uid` and `org` its
// fields; without `set` no step ran. The answer shows every accessor.
class Fixture {
 public:
  Fixture() {
    e_.SetLogWriter([](std::string_view) {});
    e_.Use([](web::Context& c) {
      if (auto kind = c.GetQuery("set")) {
        SetCaller(c, *kind == "key" ? AccessKeyCaller(c.Query("uid"), c.Query("org"))
                                    : SignedInCaller(c.Query("uid")));
      }
      c.Next();
    });
    e_.GET("/who", [](web::Context& c) {
      auto none = CallerOrNone(c);
      auto org = AccessKeyOrganization(c);
      c.JSON(200, json{{"none", none ? json(*none) : json(nullptr)},
                       {"desktop", CallerOrDesktopUser(c)},
                       {"query", CallerOrQueryUser(c)},
                       {"mock", CallerOrQueryOrMockUser(c)},
                       {"key_org", org ? json(*org) : json(nullptr)}});
    });
    srv_ = std::make_unique<web::testing::TestServer>(e_);
  }
  json who(const std::string& query) {
    auto r = test::Request(srv_->port(), "GET", "/who" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

 private:
  web::Engine e_;
  std::unique_ptr<web::testing::TestServer> srv_;
};

TEST(Caller, EachAccessorFallsBackAsItsNameSays) {
  Fixture f;
  const json null = nullptr;
  struct Case {
    std::string query;
    json none, desktop, query_user, mock, key_org;
  } cases[] = {
      // No step ran: the desktop.
      {"", null, kDesktopUserID, "", kMockUserID, null},
      {"?user_id=", null, kDesktopUserID, "", "", null},
      {"?user_id=u-7", null, kDesktopUserID, "u-7", "u-7", null},
      // A caller wins over the query.
      {"?set=signed-in&uid=u-1&user_id=u-7", "u-1", "u-1", "u-1", "u-1", null},
      // A caller with an empty id counts as none.
      {"?set=signed-in&uid=&user_id=u-7", null, kDesktopUserID, "u-7", "u-7", null},
      // Only a key has an organization, even an empty one.
      {"?set=signed-in&uid=u-1&org=o-1", "u-1", "u-1", "u-1", "u-1", null},
      {"?set=key&uid=u-2&org=o-1", "u-2", "u-2", "u-2", "u-2", "o-1"},
      {"?set=key&uid=u-2", "u-2", "u-2", "u-2", "u-2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json got = f.who(c.query);
    EXPECT_EQ(got["none"], c.none);
    EXPECT_EQ(got["desktop"], c.desktop);
    EXPECT_EQ(got["query"], c.query_user);
    EXPECT_EQ(got["mock"], c.mock);
    EXPECT_EQ(got["key_org"], c.key_org);
  }
}

}  // namespace
}  // namespace velquin::caller
