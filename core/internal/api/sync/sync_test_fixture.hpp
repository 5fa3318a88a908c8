// The sync package's test server: a fresh database of the run's PostgreSQL
// cluster with the migrations applied and a few users and organizations,
// the sync routes on a real engine on loopback, once behind a small
// middleware that puts the header X-Test-User into the context (as
// authentication would) and once bare under /open (as desktop mode binds
// them). Used by one test thread; the server runs on its own threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/api/sync/sync.hpp"
#include "internal/caller/caller.hpp"
#include "internal/database/database.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/postgres.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::sync::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// Alice and Bob are active members of org-1; Bob and Carol of org-3; Carol's
// org-1 membership is only invited. Alice signs in with a provider id; Dave,
// in no organization, has a provider id that is Bob's server id.
inline constexpr const char* kSeed = R"sql(
INSERT INTO users (id, email, firebase_uid) VALUES
  ('u-alice', 'alice@example.com', 'fb-alice'),
  ('u-bob', 'bob@example.com', NULL),
  ('u-carol', 'carol@example.com', NULL),
  ('u-dave', 'dave@example.com', 'u-bob');
INSERT INTO organizations (id, name, slug, owner_id) VALUES
  ('org-1', 'One', 'one', 'u-alice'),
  ('org-3', 'Three', 'three', 'u-bob');
INSERT INTO organization_members (id, organization_id, user_id, role, status) VALUES
  ('m1', 'org-1', 'u-alice', 'owner', 'active'),
  ('m2', 'org-1', 'u-bob', 'member', 'active'),
  ('m3', 'org-3', 'u-bob', 'owner', 'active'),
  ('m4', 'org-3', 'u-carol', 'member', 'active'),
  ('m5', 'org-1', 'u-carol', 'member', 'invited');
)sql";


struct Setup {
  HubOptions hub = {};
  // Extra routes on the same engine, next to the sync routes.
  std::function<void(web::Engine&, SyncHandlers&)> routes = nullptr;
  // False drops organization_members: a database without organizations.
  bool organizations = true;
};

class SyncServer {
 public:
  explicit SyncServer(Setup setup = {}) {
    cfg_ = {"postgres", "", test::CreatePostgresDatabase("sync"), false};
    auto db = database::InitDatabase(cfg_);
    if (!db) throw std::runtime_error(db.error().text());
    if (auto st = database::RunEmbeddedMigrations(**db, cfg_.Type); !st) {
      throw std::runtime_error(st.error().text());
    }
    if (auto st = (*db)->Exec(kSeed); !st) throw std::runtime_error(st.error().text());
    if (!setup.organizations) {
      if (auto st = (*db)->Exec("DROP TABLE organization_members CASCADE"); !st) {
        throw std::runtime_error(st.error().text());
      }
    }
    mgr_.SetDB(*db, cfg_);
    handlers_ = NewSyncHandlers(mgr_, setup.hub);
    engine_.SetLogWriter([](std::string_view) {});
    web::RouterGroup& authed = engine_.Group("/api/v1");
    authed.Use([](web::Context& c) {
      if (auto user = c.GetHeader("X-Test-User"); !user.empty())
        caller::SetCaller(c, caller::SignedInCaller(user));
      c.Next();
    });
    registerSyncRoutes(authed, authed.Group(""), *handlers_);
    web::RouterGroup& open = engine_.Group("/open");
    registerSyncRoutes(open, open.Group(""), *handlers_);
    if (setup.routes) setup.routes(engine_, *handlers_);
    srv_ = std::make_unique<web::testing::TestServer>(engine_);
  }
  ~SyncServer() {
    (void)srv_->Shutdown(5s);
    handlers_.reset();
  }

  int port() const { return srv_->port(); }
  Hub& hub() { return *handlers_->hub; }
  database::Manager& db() { return mgr_; }
  const std::string& url() const { return cfg_.PostgresURL; }

  test::HttpResponse call(const std::string& method, const std::string& path,
                          const std::string& user, const std::string& body = "") {
    test::HeaderList headers;
    if (!user.empty()) headers.emplace_back("X-Test-User", user);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return test::Request(port(), method, path, headers, body);
  }

  // The push answer of a 200; fails the test otherwise.
  // The push's answer with its counts; the items it names as skipped are
  // checked against the count and kept for `lastSkipped`.
  json push(const std::string& user, const json& items) {
    auto r = call("POST", "/api/v1/sync/push", user, json{{"items", items}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? counts(json::parse(r.body)) : json();
  }
  json counts(json answer) {
    lastSkipped_ = answer.value("skipped_items", json());
    EXPECT_TRUE(lastSkipped_.is_array()) << answer.dump();
    EXPECT_EQ(json(lastSkipped_.size()), answer.value("skipped", json())) << answer.dump();
    for (const auto& s : lastSkipped_) {
      for (const char* key : {"index", "item_type", "item_id", "reason"}) {
        EXPECT_TRUE(s.contains(key)) << s.dump();
      }
    }
    answer.erase("skipped_items");
    return answer;
  }
  const json& lastSkipped() const { return lastSkipped_; }

  json pull(const std::string& user, const std::string& since = "0") {
    auto r = call("GET", "/api/v1/sync/pull?since=" + since, user);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }

  void exec(const std::string& sql, const base::sql::Args& args = {}) {
    auto r = mgr_.Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // The first column of the first row as text; "<none>" without a row.
  std::string scalar(const std::string& sql, const base::sql::Args& args = {}) {
    auto r = mgr_.QueryRow(sql, args);
    if (!r)
      return r.error().is(base::ErrorKind::kNoRows) ? "<none>" : "<error " + r.error().text() + ">";
    return (*r)[0].is_null() ? "<null>" : (*r)[0].AsText();
  }

 private:
  database::Config cfg_;
  database::Manager mgr_;
  std::unique_ptr<SyncHandlers> handlers_;
  web::Engine engine_;
  std::unique_ptr<web::testing::TestServer> srv_;
  json lastSkipped_;
};

}  // namespace velquin::sync::testing
