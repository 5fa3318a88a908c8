// The HTTP executor: sends one prepared workbench request over libcurl and
// returns a flat response record on every path, failures included. Owned by
// the httpclient package. A Client holds its fixed options and a connection
// pool that its copies share; Execute may run on many threads at once. A call
// shares nothing with another but idle connections of the pool, each kept for
// one scheme, host, port, pinned address and TLS setting (pool.hpp). It reads
// no setting of its own: all come in its options.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/http/guard.hpp"
#include "internal/http/pool.hpp"

namespace velquin::httpclient {

struct FormDataItem {
  std::string Key{};
  std::string Value{};
  std::string Type{};  // "file" marks a file part
  bool Enabled = false;
  std::string FileName{};
  std::string FileContent{};   // standard base64
  std::string FileMimeType{};  // "" means application/octet-stream
};

// One request as it goes out: variables and authentication are in already,
// and nothing here is substituted again.
struct RequestConfig {
  std::string Method;  // "" means GET
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::string BodyType;  // "form-data" with FormData sends a multipart form
  std::vector<FormDataItem> FormData;
  int64_t TimeoutMs = 0;  // <= 0: 30 s; at most kMaxTimeout
  bool FollowRedirects = false;
  int64_t MaxRedirects = 0;  // <= 0: 10 requests
  bool VerifySSL = true;
  std::string HTTPVersion;  // "2" offers HTTP/2 over TLS; anything else is HTTP/1.1
  bool EncodeURL = false;
};

struct Response {
  int64_t StatusCode = 0;
  std::string StatusText;                      // "404 Not Found"
  std::map<std::string, std::string> Headers;  // canonical name -> first value
  std::string Body;
  int64_t ResponseTime = 0;  // whole milliseconds
  int64_t Size = 0;
  std::string Error;  // the text shown to the user; "" on success
};

// `status` carries the cause on failure; `response.Error` the user's text.
struct ExecuteResult {
  Response response;
  base::Status status;
};

inline constexpr int64_t kDefaultResponseBodyBytes = 10 << 20;

// How a Client works, fixed for its life: the settings that start-up reads
// (config/executor.hpp) and what tests inject.
struct ClientOptions {
  // The private-target guard's lookup and address rule; empty means the
  // system resolver and isPrivateOrReservedIP. Tests inject both so that no
  // private or outside address is ever contacted.
  Resolver resolver{};
  std::function<bool(const IPAddress&)> is_blocked{};
  // The private-target guard: every connection goes to an address it checked.
  bool block_private_targets = false;
  // The longest response body read; a longer one ends the call.
  int64_t max_response_body_bytes = kDefaultResponseBodyBytes;
  // Extra trust anchors (PEM file) for TLS verification; "" means the system store.
  std::string ca_file{};
  // How many connections stay open between calls, and for how long.
  PoolLimits pool{};
};

class Client {
 public:
  Client();
  explicit Client(ClientOptions options);

  ExecuteResult Execute(const RequestConfig& config) const;

  // Connections open and idle in the pool now.
  size_t IdleConnections() const { return pool_->IdleCount(); }

 private:
  ClientOptions options_;
  std::shared_ptr<ConnectionPool> pool_;
};

// Each hyphen-separated word capitalised; a name with a byte that header
// names do not allow comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The longest time-out a call takes; larger values are clamped to it (the
// deadline arithmetic would overflow long before a caller could wait).
inline constexpr std::chrono::milliseconds kMaxTimeout{24LL * 60 * 60 * 1000};

// The total time-out a call uses.
std::chrono::milliseconds EffectiveTimeout(int64_t timeout_ms);

}  // namespace velquin::httpclient
