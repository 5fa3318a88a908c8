// The one way both programs set up an outgoing HTTP request over libcurl: the
// library's global set-up, an easy handle carrying the security baseline
// (http and https only, redirects included; never a proxy taken from the
// environment; no signals), URLs and header lines refused when they carry a
// control byte, and the reason-phrase table. Each caller keeps what is its own
// (time-outs, redirects, body limits, error texts) on top of this set-up.
//
// Thread safety: GlobalInit may be called from any thread, any number of
// times (the set-up runs once). The other functions are pure or touch only
// the handle or list they are given, which belongs to one thread at a time.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velquin::base::http_out {

// libcurl's global set-up, once for the process; every call answers whether
// that one set-up succeeded.
bool GlobalInit();

struct EasyFree {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

enum class Schemes {
  kHttpAndHttps,
  kHttpsOnly,  // and no redirect to plain http either
};

// The baseline on a handle; a handle that was reset (curl_easy_reset) gets it
// again before its next request.
void ApplyBaseline(CURL* h, Schemes schemes = Schemes::kHttpAndHttps);

// A new handle with the baseline, after GlobalInit; empty when the global
// set-up failed or libcurl gives no handle.
Easy NewEasy(Schemes schemes = Schemes::kHttpAndHttps);

// Sets the request URL; a URL with a control byte (CR, LF, NUL, ...) is
// refused with "URL holds a control byte" and not set.
base::Status SetURL(CURL* h, const std::string& url);

// RFC 9110 token: the characters methods and header names may use.
bool IsToken(std::string_view s);
// No control byte but horizontal tab (CR, LF and NUL above all).
bool IsValidHeaderValue(std::string_view s);
// A short text quoted for an error message, control bytes escaped.
std::string QuoteForError(std::string_view s);

// A curl string list (request headers, connect-to entries) whose entries
// hold no control byte but tab, so that no entry can forge another header.
class CurlList {
 public:
  CurlList() = default;
  CurlList(CurlList&&) noexcept = default;
  CurlList& operator=(CurlList&&) noexcept = default;

  // The header "name: value" ("name;" when the value is empty: curl drops a
  // header with nothing after its colon). Fails with "invalid header field
  // name \"...\"" or "invalid header field value for \"name\"".
  base::Status AddHeader(std::string_view name, std::string_view value);
  // A line written out already ("Name: value"; "Name:" leaves out curl's own
  // header of that name). Fails with "invalid header line \"...\"".
  base::Status AddLine(std::string_view line);

  curl_slist* get() const { return list_.get(); }

 private:
  struct Free {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, Free> list_;
};

// Which callers' phrases a lookup reads: the three sets differ in a few
// spellings (203, 413, 414, 416) and in which codes they name, and each is
// already shown to users as it is.
enum class PhraseSet : unsigned {
  kExecutor = 1,     // the executor's status text for an answer without one (HTTP/2)
  kHealthProbe = 2,  // the shell's sidecar health probe
  kSyncClient = 4,   // the shell's sync client
};

// The standard reason phrase of `code` in `set`; "" when the set has none.
std::string_view ReasonPhrase(long code, PhraseSet set);

}  // namespace velquin::base::http_out
