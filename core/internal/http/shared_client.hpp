// A long-lived HTTP client whose connections and TLS sessions are pooled
// across calls, for the sidecar's own outward calls (the AI documentation
// service). Owned by whoever builds it (the router builds one per handler
// and keeps it for the life of the process). Thread-safe: calls may run at
// once; the shared pool is guarded by the curl share's locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velquin::httpclient {

class SharedClient {
 public:
  // `timeout` bounds each call whole: connecting, sending and reading.
  explicit SharedClient(std::chrono::milliseconds timeout);
  ~SharedClient();
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;

  struct Reply {
    int64_t status = 0;
    std::string body;
    bool truncated = false;  // the body was longer than the limit and was cut there
  };

  // One POST, http or https only, no proxy, no redirect followed. Fails when
  // no answer arrived; the text names the method and the (redacted) URL.
  base::Result<Reply> Post(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body, int64_t body_limit) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Share;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Share> share_;
};

}  // namespace velquin::httpclient
