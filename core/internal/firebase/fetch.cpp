/*
 * Runs one blocking GET through libcurl and parses what a key cache needs from the answer.
 * FetchDocument passes the same stack-held Sink to both curl callbacks, so body and header gather
 * in one place while curl_easy_perform runs. An HTTP error status still comes back as a Document,
 * so the caller checks status first, then gives body to DecodeKeyDocument and cache_control to
 * MaxAge.
 */
#include "internal/firebase/fetch.hpp"

#include <charconv>

#include "base/ascii.hpp"
#include "base/http_out.hpp"
#include "base/json.hpp"
#include "base/redact.hpp"

namespace velquin::firebase {

namespace {

struct Sink {
  std::string body;
  std::string cache_control;
  int64_t limit = 0;
  bool too_large = false;
};

// Returning less than len makes curl abort the transfer with a write error; too_large records that
// the size was the cause. With a limit of 10 and 8 bytes stored, 2 more fit, but 3 more stop the
// transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->body.size() + len > static_cast<size_t>(sink->limit)) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Curl passes one header line per call, with its line ending and no terminating null, hence the
// explicit length and the trim. If Cache-Control is repeated, the last line wins.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) sink->cache_control.clear();  // a new answer (after 100 Continue)
  if (base::ascii::StartsWithFold(line, "cache-control:")) {
    sink->cache_control = std::string(trim(line.substr(14)));
  }
  return size * n;
}

}  // namespace

base::Result<Document> FetchDocument(const std::string& url, const FetchOptions& options) {
  const std::string shown = "GET \"" + base::RedactURL(url) + "\": ";
  base::http_out::Easy handle = base::http_out::NewEasy();
  if (!handle) return base::fail(shown + "curl_easy_init failed");
  CURL* h = handle.get();

  Sink sink;
  sink.limit = options.body_limit;
  char errbuf[CURL_ERROR_SIZE] = {};
  if (auto st = base::http_out::SetURL(h, url); !st) return base::fail(shown + st.error().text());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // A redirect is therefore returned as its own 3xx status, not as an error.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);

  const CURLcode rc = curl_easy_perform(h);
  // Tested before rc, because the abort from onBody also sets rc and its general write error would
  // hide the real reason.
  if (sink.too_large) {
    return base::fail(shown + "answer larger than " + std::to_string(sink.limit) + " bytes");
  }
  if (rc != CURLE_OK) {
    const std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return base::fail(shown + text, rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kTimeout
                                                                   : base::ErrorKind::kNone);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return Document{status, std::move(sink.body), std::move(sink.cache_control)};
}

// Walks the comma-separated directives: "public, max-age=600" splits at index 6, and the second
// piece, trimmed, yields 600. The first max-age decides, so a malformed one ends the search with
// nullopt.
std::optional<int64_t> MaxAge(std::string_view value) {
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view d = trim(value.substr(pos, comma - pos));
    if (base::ascii::StartsWithFold(d, "max-age=")) {
      std::string_view n = d.substr(8);
      if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
      int64_t v = 0;
      auto r = std::from_chars(n.data(), n.data() + n.size(), v);
      // The pointer test refuses trailing text such as "600s", and ec refuses empty or overflowing
      // numbers.
      if (r.ec == std::errc() && r.ptr == n.data() + n.size() && v >= 0) return v;
      return std::nullopt;
    }
    pos = comma + 1;
  }
  return std::nullopt;
}

// One entry that is not text fails the whole document. An empty object succeeds with an empty map,
// which the caller must handle.
base::Result<std::map<std::string, std::string>> DecodeKeyDocument(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail("key document is not a JSON object");
  std::map<std::string, std::string> keys;
  for (const auto& [kid, pem] : doc->items()) {
    if (!pem.is_string()) return base::fail("key document entry " + kid + " is not text");
    keys.emplace(kid, pem.get<std::string>());
  }
  return keys;
}

}  // namespace velquin::firebase
