// Test aid: a loopback stand-in for the team server's three sync routes that
// answers one route only once the test opens a gate, so a cycle can be kept
// at that request for as long as the test needs. The other routes answer at
// once: the probe with 200, a push as taken, a pull with one collection
// ("from-the-team") and the cursor 99. The held answer holds no server
// thread; a gate never opened drops the request after the harness's safety
// net. Any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tests/harness/test_servers.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::testing {

class HeldSyncServer {
 public:
  // `held`: the route whose answers wait for `release()`, e.g. "/api/v1/sync/pull".
  explicit HeldSyncServer(std::string held) : held_(std::move(held)) {
    for (const char* route : {"/api/v1/sync/status", "/api/v1/sync/push", "/api/v1/sync/pull"}) {
      server_.Handle(route, [this, route](const test::ServerRequest&) {
        test::ServerResponse r;
        if (std::string_view(route) == "/api/v1/sync/push") {
          r.body = R"({"success":true,"processed":1,"skipped":0})";
        } else if (std::string_view(route) == "/api/v1/sync/pull") {
          r.body = R"({"items":[{"item_type":"collection","item_id":"from-the-team",)"
                   R"("operation":"upsert","payload":{"name":"team","is_folder":false,)"
                   R"("sort_order":0,"version":1,"updated_at":50}}],"last_sync_timestamp":99})";
        } else {
          r.body = "{}";
        }
        if (held_ == route) {
          r.hold = release_;
          reached_.Open();
        }
        return r;
      });
    }
  }
  HeldSyncServer(const HeldSyncServer&) = delete;
  HeldSyncServer& operator=(const HeldSyncServer&) = delete;
  // Lets every held answer go, so nothing is left waiting when a test ends early.
  ~HeldSyncServer() { release(); }

  std::string url() const { return server_.URL(""); }
  // True once a request of the held route has arrived (false after the safety net).
  bool wait_reached() const { return reached_.Wait(); }
  bool reached() const { return reached_.IsOpen(); }
  // The held answers go, now and from then on.
  void release() { release_->Open(); }
  bool released() const { return release_->IsOpen(); }
  // Requests that arrived for `route`.
  size_t count(std::string_view route) const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.Path() == route ? 1 : 0;
    return n;
  }
  size_t total() const { return server_.RequestCount(); }

 private:
  std::string held_;
  std::shared_ptr<test::Gate> release_ = std::make_shared<test::Gate>();
  test::Gate reached_;
  test::TestHttpServer server_;  // last: its handlers go before the members they use
};

}  // namespace velquin::testing
