// GETs on one kept-alive libcurl handle, set up by the programs' own
// outgoing-HTTP helper: the client the serving benches time a route and its
// baseline route with, so that the client's share falls on both.
#pragma once

#include <string>

#include "base/http_out.hpp"

namespace velquin::bench {

class CurlGet {
 public:
  CurlGet() : h_(base::http_out::NewEasy()) {
    if (!h_) return;
    curl_easy_setopt(h_.get(), CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(h_.get(), CURLOPT_WRITEDATA, &body_);
  }
  CurlGet(const CurlGet&) = delete;
  CurlGet& operator=(const CurlGet&) = delete;

  // The answer's status; 0 when the request failed. Its body is body().
  long Get(const std::string& url) {
    body_.clear();
    if (!h_ || !base::http_out::SetURL(h_.get(), url)) return 0;
    if (curl_easy_perform(h_.get()) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(h_.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  static size_t keep(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  }

  base::http_out::Easy h_;
  std::string body_;
};

}  // namespace velquin::bench
