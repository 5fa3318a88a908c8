// Test aid: one desktop as a team member runs it, without a window: a real
// sidecar on its own SQLite file, driven through its HTTP API, and the shell's
// own sync service on that same file, signed in to a team server with a
// bearer token (the server's development token unless another is given).
// Used by one test thread; the sidecar's output is drained on a thread of its
// own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "desktop/src/store/connection.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/sync/service.hpp"
#include "desktop/src/testing/team_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/velquin_process.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::testing {

// The clients' limit of a connection and of a probe: a safety net, never
// reached by an answer that comes.
inline constexpr long kHttpLimit =
    std::chrono::duration_cast<std::chrono::seconds>(test::kSafetyNet).count();

// The shell's client settings but for the safety net as the limit of a
// connection and of a probe.
inline sync::HttpOptions test_http() {
  sync::HttpOptions http;
  http.timeout_secs = kHttpLimit;
  return http;
}

// Waits until the wall clock's second has moved on from the one it is in.
inline void wait_for_the_next_second() {
  const std::time_t now = std::time(nullptr);
  if (!test::WaitUntil([&] { return std::time(nullptr) != now; })) {
    throw std::runtime_error("the wall clock stood still");
  }
}

// A text as an SQL literal (the tests' own ids and names only).
inline std::string q(const std::string& s) { return "'" + s + "'"; }

// The query the interface adds to the calls that take a user.
inline const std::string kUser = std::string("?user_id=") + kTeamUser;

class Desktop {
 public:
  explicit Desktop(const std::string& server_url, const std::string& token = TeamServer::token(),
                   sync::HttpOptions http = test_http())
      : sidecar_(home_.path()) {
    port_ = sidecar_.wait_for_port();
    if (port_ <= 0) throw std::runtime_error("the desktop sidecar did not start");
    drain_ = std::thread([this] {
      while (sidecar_.next_line()) {
      }
    });
    file_ = home_.path() + "/com.velquin.app/com.velquin.app.db";
    auto first = store::Connection::open(home_.file("shell.db"));
    if (!first) throw std::runtime_error(first.error().text());
    store_ = std::make_shared<store::LocalStore>(std::move(*first));
    {
      auto held = store_->lock();
      if (auto st = store::open_database(held, file_); !st)
        throw std::runtime_error(st.error().text());
    }
    service_ =
        sync::new_sync_service(store_, sync::SyncConfig{server_url, 60, 100}, std::move(http));
    auto st = service_.state->lock();
    st->enabled = true;
    st->client.set_token(token);
  }
  ~Desktop() {
    sidecar_.stop();
    if (drain_.joinable()) drain_.join();
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  base::Status cycle() { return sync::run_sync_cycle(service_); }
  sync::SyncService& service() { return service_; }
  const store::LocalStore& store() { return *store_; }
  void set_server(const std::string& url) {
    auto st = service_.state->lock();
    st->client.base_url = url;
  }

  // Calls the sidecar's API; the answer's JSON (null when it is none).
  nlohmann::json api(const std::string& method, const std::string& path,
                     const nlohmann::json& body = nullptr) {
    test::HeaderList h;
    if (!body.is_null()) h.emplace_back("Content-Type", "application/json");
    auto r = test::Request(port_, method, path, h, body.is_null() ? "" : body.dump());
    EXPECT_LT(r.status, 300) << method << " " << path << ": " << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }
  std::string create(const std::string& path, const nlohmann::json& body) {
    auto j = api("POST", path, body);
    for (const char* k :
         {"data", "collection", "request", "environment", "project", "task", "comment"}) {
      if (j.is_object() && j.contains(k) && j[k].is_object()) j = j[k];
    }
    EXPECT_TRUE(j.is_object() && j.contains("id")) << j.dump();
    return j.value("id", "");
  }

  // The first column of the first row as text; "<none>" without a row.
  std::string scalar(const std::string& sql) {
    auto held = store_->lock();
    std::string out = "<none>";
    auto st = held.conn().query(sql, {}, [&](const store::Row& row) -> base::Status {
      auto v = row.opt_text(0);
      if (v) {
        out = v->value_or("<null>");
      } else if (auto n = row.opt_i64(0)) {
        out = *n ? std::to_string(**n) : "<null>";
      }
      return base::fail("first row");
    });
    return out;
  }
  void exec(const std::string& sql) {
    auto held = store_->lock();
    auto st = held.conn().execute_batch(sql);
    ASSERT_TRUE(st) << st.error().text();
  }
  std::string cursor() {
    return scalar("SELECT value FROM sync_metadata WHERE key = 'last_sync_timestamp'");
  }
  std::string pending() {
    return scalar("SELECT COUNT(*) FROM sync_queue WHERE status = 'pending'");
  }

 private:
  test::TempDir home_;
  VelquinProcess sidecar_;
  int port_ = -1;
  std::thread drain_;
  std::string file_;
  std::shared_ptr<store::LocalStore> store_;
  sync::SyncService service_;
};

}  // namespace velquin::testing
