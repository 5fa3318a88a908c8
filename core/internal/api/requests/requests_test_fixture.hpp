// Shared fixture of the request handler and runner tests: a fresh database
// (a SQLite file, or a PostgreSQL database of the test run's cluster), the
// handlers on a real loopback server, and a loopback target server. One
// fixture per test; the target server is shared by the binary and
// thread-safe.
//
// RequestsTest runs on SQLite. RequestsEngineTest runs its tests once per
// engine; route behaviour that touches the stores goes there.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/log.hpp"
#include "internal/api/requests/request_routes.hpp"
#include "internal/database/database.hpp"
#include "internal/database/test_database.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"

namespace velquin::api {

class RequestsTest : public ::testing::Test {
 protected:
  virtual std::string_view engine() const { return database::kSQLite; }

  void SetUp() override {
    auto st = database::testing::OpenFreshDatabase(mgr_, engine(), tmp_, "rq");
    ASSERT_TRUE(st) << st.error().text();
    collections_ = repository::NewCollectionRepository(mgr_);
    handler_ = NewRequestHandlerV2(mgr_);
    runner_ = NewRunnerHandler(mgr_);
    engine_.SetLogWriter([](std::string_view) {});
    auto& v1 = engine_.Group("/api/v1");
    registerRequestRoutes(v1.Group(""), *handler_);
    registerRunnerRoutes(v1.Group(""), *runner_);
    srv_ = std::make_unique<web::testing::TestServer>(engine_);
  }

  static test::TestHttpServer& target() {
    static test::TestHttpServer s;
    return s;
  }

  struct Answer {
    int status;
    std::string body;
    base::ordered_json json() const { return base::ordered_json::parse(body); }
  };

  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    test::HeaderList headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = test::Request(srv_->port(), method, path, headers, body);
    return {r.status, r.body};
  }
  Answer call(const std::string& method, const std::string& path, const base::ordered_json& body) {
    return call(method, path, body.dump());
  }

  std::string newCollection(std::optional<std::string> parent = std::nullopt) {
    models::CollectionInput in;
    in.Name = "API";
    in.ParentID = parent;
    auto col = collections_->Create("u1", in);
    EXPECT_TRUE(col) << col.error().text();
    return col ? col->ID : "";
  }

  // Stores a request through the route; `fields` are merged into a minimal body.
  std::string newRequest(const std::string& collectionID, base::ordered_json fields) {
    base::ordered_json body = {{"collection_id", collectionID}, {"name", "r"}, {"method", "GET"}};
    body.update(fields);
    auto a = call("POST", "/api/v1/requests?user_id=u1", body);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.status == 201 ? a.json()["id"].get<std::string>() : "";
  }

  // History is read through its route only: rows of an execution may still
  // be on their way to the store when the execution's answer arrives, and
  // the list waits for them.
  base::ordered_json history() {
    auto a = call("GET", "/api/v1/history");
    EXPECT_EQ(a.status, 200) << a.body;
    auto list = base::ordered_json::parse(a.body, nullptr, false);
    EXPECT_TRUE(list.is_array()) << a.body;
    return list.is_array() ? list : base::ordered_json::array();
  }

  test::TempDir tmp_;
  database::Manager mgr_;
  std::unique_ptr<repository::CollectionRepository> collections_;
  std::unique_ptr<RequestHandlerV2> handler_;
  std::unique_ptr<RunnerHandler> runner_;
  web::Engine engine_;
  std::unique_ptr<web::testing::TestServer> srv_;
};

class RequestsEngineTest : public RequestsTest,
                           public ::testing::WithParamInterface<std::string_view> {
 protected:
  std::string_view engine() const override { return GetParam(); }
};

inline std::string engineName(const ::testing::TestParamInfo<std::string_view>& info) {
  return info.param == database::kPostgres ? "Postgres" : "SQLite";
}

}  // namespace velquin::api
