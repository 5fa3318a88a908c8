/*
 * Sends POST requests through curl, with a new easy handle for each call and one curl share behind
 * them that keeps connections, DNS answers and TLS sessions between calls. The constructor sets up
 * the share and Post attaches it to its handle, while the reply body flows through on_body into a
 * Sink on Post's stack. Curl's result code, the status and the Sink's truncated flag together
 * decide between a Reply and an error.
 */
#include "internal/http/shared_client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "base/http_out.hpp"
#include "internal/http/wire.hpp"

namespace velquin::httpclient {

struct SharedClient::Share {
  CURLSH* handle = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own number for it, so work on DNS
  // entries does not wait for the connection pool.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The access mode is ignored, so readers exclude each other too; the mutex stays held until
    // curl calls unlock for the same kind.
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[data].unlock();
  }
};

namespace {

struct Sink {
  std::string body;
  int64_t limit = 0;
  bool truncated = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  const auto room = static_cast<size_t>(sink->limit) - sink->body.size();
  // With a limit of 10 and 8 bytes held, a chunk of 5 adds 2 and sets truncated. Returning 0 makes
  // curl stop with CURLE_WRITE_ERROR, which Post recognises by that flag. A body of exactly the
  // limit is not truncated.
  if (len > room) {
    sink->body.append(data, room);
    sink->truncated = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

SharedClient::SharedClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), share_(std::make_unique<Share>()) {
  base::http_out::GlobalInit();
  share_->handle = curl_share_init();
  if (share_->handle != nullptr) {
    curl_share_setopt(share_->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_->handle, CURLSHOPT_USERDATA, share_.get());
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

SharedClient::~SharedClient() {
  // Runs before share_ is destroyed, because curl takes the locks in Share during cleanup.
  if (share_->handle != nullptr) curl_share_cleanup(share_->handle);
}

base::Result<SharedClient::Reply> SharedClient::Post(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view body, int64_t body_limit) const {
  auto target = validateTargetURL(url);
  if (!target) return base::fail(target.error());
  const std::string shown = "POST \"" + target->Redacted() + "\": ";

  base::http_out::Easy handle = base::http_out::NewEasy();
  if (!handle) return base::fail(shown + "curl_easy_init failed");
  CURL* h = handle.get();

  base::http_out::CurlList list;
  for (const auto& [name, value] : headers) {
    // A key with a line break would forge headers: refuse rather than send.
    if (auto st = list.AddHeader(name, value); !st) return base::fail(shown + st.error().text());
  }
  // A header name with nothing after the colon stops curl from adding its own Expect: 100-continue
  // and waiting for the interim answer.
  if (auto st = list.AddLine("Expect:"); !st) return base::fail(shown + st.error().text());

  Sink sink;
  sink.limit = body_limit;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string wire = target->WireString();
  if (auto st = base::http_out::SetURL(h, wire); !st) return base::fail(shown + st.error().text());
  curl_easy_setopt(h, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  // The size is given because a string_view need not end in a NUL. Curl does not copy POSTFIELDS,
  // so the caller's bytes must stay valid until the transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    const std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // Status is still 0 when no status line was read, and only then is the call an error; a
    // timeout halfway through a 200 body returns the part received.
    if (status == 0) {
      return base::fail(shown + text, rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kTimeout
                                                                     : base::ErrorKind::kNone);
    }
    sink.truncated = true;  // the answer came but its body broke off
  }
  return Reply{status, std::move(sink.body), sink.truncated};
}

}  // namespace velquin::httpclient
