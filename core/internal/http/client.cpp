#include "internal/http/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/http_out.hpp"
#include "internal/http/wire.hpp"
#include "internal/requestprep/url.hpp"

namespace velquin::httpclient {

using requestprep::URL;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A request that must not be sent twice takes a kept connection only when it
// was in use this recently: an older one is likelier to be closed by the
// server just as the request goes out, and such a request is not resent.
constexpr auto kUnsafeReuseWindow = std::chrono::seconds(2);
constexpr const char* kUserAgent = "PostmanRuntime/7.32.3";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_redirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool domain_or_subdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find(':') != std::string::npos) return false;  // an IPv6 literal has no parent domain
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// Headers that carry credentials: kept only while every hop stays on the
// first host or below it.
bool sensitive_header(std::string_view canonical) {
  return canonical == "Authorization" || canonical == "Www-Authenticate" || canonical == "Cookie" ||
         canonical == "Cookie2" || canonical == "Proxy-Authorization";
}

std::string port_of(const URL& u) {
  const std::string& h = u.host;
  size_t from = 0;
  if (!h.empty() && h.front() == '[') from = h.find(']');
  if (auto colon = h.rfind(':');
      colon != std::string::npos && from != std::string::npos && colon > from) {
    std::string p = h.substr(colon + 1);
    if (!p.empty()) return p;
  }
  return u.scheme == "https" ? "443" : "80";
}

// Streaming gzip decoding into a bounded buffer; later members of a
// multi-member stream are decoded too.
class Gunzip {
 public:
  enum class Step { kOk, kCorrupt, kTooLarge };
  Gunzip() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~Gunzip() {
    if (ok_) inflateEnd(&zs_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  Step Feed(const char* data, size_t n, std::string& out, int64_t limit) {
    if (!ok_) return Step::kCorrupt;
    started_ = started_ || n > 0;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(n);
    char buf[16384];
    for (;;) {
      if (ended_) {
        if (zs_.avail_in == 0) return Step::kOk;
        inflateReset(&zs_);
        ended_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const size_t produced = sizeof buf - zs_.avail_out;
      if (static_cast<int64_t>(out.size() + produced) > limit) return Step::kTooLarge;
      out.append(buf, produced);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR) return Step::kOk;  // wants more input
      if (rc != Z_OK) {
        error_ = zs_.msg != nullptr ? zs_.msg : "invalid data";
        return Step::kCorrupt;
      }
      if (zs_.avail_in == 0 && zs_.avail_out != 0) return Step::kOk;
    }
  }
  // A stream that began but did not reach its end was cut off.
  bool Truncated() const { return started_ && !ended_; }
  const std::string& error() const { return error_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
  bool started_ = false;
  bool ended_ = false;
  std::string error_;
};

// What the curl callbacks learn about one request of the chain.
struct Hop {
  int64_t limit = 0;
  bool follow = false;
  bool auto_gzip = false;
  std::optional<IPAddress> pinned;

  int status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, wire order
  bool head_done = false;                                    // a final response's head is complete
  bool discard_body = false;  // a redirect we follow: its body is not read
  std::unique_ptr<Gunzip> gunzip;
  std::string body;
  bool too_large = false;
  std::string gzip_error;
  bool socket_refused = false;
  // Sends of this hop's request: curl sends again, on a fresh connection,
  // when a kept connection closes before any answer byte.
  int attempts = 0;
  bool replayable = false;  // safe to send twice (GET, HEAD, OPTIONS, TRACE)
  bool resend_refused = false;

  std::string First(std::string_view canonical) const {
    for (const auto& [k, v] : headers) {
      if (k == canonical) return v;
    }
    return "";
  }
  bool Has(std::string_view canonical) const {
    for (const auto& h : headers) {
      if (h.first == canonical) return true;
    }
    return false;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (hop->head_done) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    hop->headers.clear();
    hop->status = 0;
    auto sp = line.find(' ');
    std::string_view version = line.substr(0, sp);
    std::string_view rest =
        sp == std::string_view::npos ? std::string_view() : trim(line.substr(sp + 1));
    std::string_view code = rest.substr(0, rest.find(' '));
    std::from_chars(code.data(), code.data() + code.size(), hop->status);
    if (version.starts_with("HTTP/1")) {
      hop->status_text = std::string(rest);
    } else {
      hop->status_text = std::to_string(hop->status) + " " + standardStatusText(hop->status);
    }
    return len;
  }
  if (trim(line).empty()) {
    if (hop->status >= 200) {
      hop->head_done = true;
      hop->discard_body =
          hop->follow && is_redirect(hop->status) && !hop->First("Location").empty();
      if (hop->auto_gzip && base::ascii::EqualFold(hop->First("Content-Encoding"), "gzip")) {
        hop->gunzip = std::make_unique<Gunzip>();
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  hop->headers.emplace_back(CanonicalHeaderKey(trim(line.substr(0, colon))),
                            std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * n;
  if (hop->discard_body) return 0;  // ends the transfer; the redirect is followed
  if (hop->gunzip) {
    switch (hop->gunzip->Feed(data, len, hop->body, hop->limit)) {
      case Gunzip::Step::kOk:
        return len;
      case Gunzip::Step::kTooLarge:
        hop->too_large = true;
        return 0;
      case Gunzip::Step::kCorrupt:
        hop->gzip_error = "gzip: " + hop->gunzip->error();
        return 0;
    }
  }
  if (static_cast<int64_t>(hop->body.size() + len) > hop->limit) {
    hop->too_large = true;
    return 0;
  }
  hop->body.append(data, len);
  return len;
}

// Opens only sockets to the address the guard checked.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* hop = static_cast<Hop*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (hop->pinned) {
    auto ip = IPAddress::FromSockaddr(&addr->addr);
    if (!ip || !(*ip == *hop->pinned)) {
      hop->socket_refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Runs before every send, on a new or a kept connection alike: the
// connection must lead to the address the guard checked, and a request that
// may already have reached the server is not sent again.
int before_send(void* user, char* primary_ip, char*, int, int) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->pinned) {
    auto ip = IPAddress::Parse(primary_ip != nullptr ? primary_ip : "");
    if (!ip || !(*ip == *hop->pinned)) {
      hop->socket_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  if (++hop->attempts > 1 && (!hop->replayable || hop->attempts > 2)) {
    hop->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

bool replayable_method(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

long whole_seconds(std::chrono::milliseconds d) {
  return std::max(1L,
                  static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}
using base::http_out::CurlList;

}  // namespace

base::Status checkTargetURL(const URL& u) {
  if (u.scheme != "http" && u.scheme != "https") {
    return base::fail("only http and https URLs are allowed", base::ErrorKind::kInvalidInput);
  }
  if (u.Hostname().empty())
    return base::fail("request URL must include a hostname", base::ErrorKind::kInvalidInput);
  return {};
}

base::Result<URL> validateTargetURL(std::string_view text) {
  auto u = requestprep::ParseURL(text);
  if (!u)
    return base::fail("invalid request URL: " + u.error().text(), base::ErrorKind::kInvalidInput);
  if (auto ok = checkTargetURL(*u); !ok) return base::fail(ok.error());
  return u;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

milliseconds EffectiveTimeout(int64_t timeout_ms) {
  if (timeout_ms <= 0) return milliseconds(30000);
  return std::min(milliseconds(timeout_ms), kMaxTimeout);
}

namespace {

// One call of Execute: the request as every hop sends it, and where the chain
// of hops stands. Lives on the calling thread's stack for the one call.
class Call {
 public:
  Call(const RequestConfig& config, const ClientOptions& options, ConnectionPool& pool)
      : config_(config), options_(options), pool_(pool) {}

  // The executor's own substitution pass, the URL check, the body and the
  // header set. A failure comes back as the call's result.
  std::optional<ExecuteResult> Prepare();
  // Sends the request to `current_` once. Returns the call's result, or
  // nothing when the answer is a redirect that is to be followed.
  std::optional<ExecuteResult> SendHop(Hop& hop);
  // Moves `current_` to the redirect's target with the method, body and
  // credentials the next hop carries; a refused redirect is the result.
  std::optional<ExecuteResult> FollowRedirect(const Hop& hop);

 private:
  // The hop's header lines: the call's headers less what this hop leaves
  // behind, and the lines that keep curl from adding its own.
  base::Result<CurlList> HeaderLines(Hop& hop, bool with_body, bool head) const;
  // The hop's outcome once curl is done: the call's result, or nothing for
  // a redirect to follow.
  std::optional<ExecuteResult> ReadAnswer(Hop& hop, CURLcode rc, const char* errbuf) const;
  int64_t Elapsed() const {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start_).count();
  }
  ExecuteResult Failed(const std::string& detail,
                       base::ErrorKind kind = base::ErrorKind::kNone) const {
    base::Error cause(method_ + " \"" + current_.Redacted() + "\": " + detail, kind);
    ExecuteResult out;
    out.response.Error = "Request failed: " + cause.text();
    out.response.ResponseTime = Elapsed();
    out.status = base::fail(cause);
    return out;
  }

  const RequestConfig& config_;
  const ClientOptions& options_;
  ConnectionPool& pool_;

  Clock::time_point start_{};
  Clock::time_point deadline_{};
  bool guard_ = false;
  int64_t max_requests_ = 0;
  int64_t limit_ = 0;
  std::string method_;
  std::string_view body_;  // the config's body, or the form built from its parts
  std::string form_body_;
  std::map<std::string, std::string> headers_;  // canonical names: defaults, then the user's
  std::optional<std::string> host_override_;

  URL current_;
  std::string hop_method_;
  bool carry_body_ = true;
  bool carry_credentials_ = true;
  int64_t requests_ = 0;
};

std::optional<ExecuteResult> Call::Prepare() {
  body_ = config_.Body;
  start_ = Clock::now();
  auto target = validateTargetURL(config_.URL);
  if (!target) {
    ExecuteResult out;
    out.response.Error = target.error().text();
    out.status = base::fail(target.error());
    return out;
  }

  guard_ = options_.block_private_targets;
  deadline_ = start_ + EffectiveTimeout(config_.TimeoutMs);
  max_requests_ = config_.MaxRedirects > 0 ? config_.MaxRedirects : 10;
  limit_ = options_.max_response_body_bytes > 0 ? options_.max_response_body_bytes
                                                : kDefaultResponseBodyBytes;

  if (config_.EncodeURL && !target->raw_query.empty()) {
    target->raw_query = requestprep::EncodeQuery(requestprep::ParseQuery(target->raw_query));
  }

  std::optional<std::string> form_type;
  if (config_.BodyType == "form-data" && !config_.FormData.empty()) {
    auto form = buildMultipart(config_.FormData);
    if (!form) {
      ExecuteResult out;
      out.response.Error = form.error().user_text;
      out.status = base::fail(form.error().cause);
      return out;
    }
    form_body_ = std::move(form->body);
    body_ = form_body_;
    form_type = std::move(form->content_type);
  }

  method_ = config_.Method.empty() ? "GET" : config_.Method;
  current_ = *target;
  hop_method_ = method_;
  if (!IsToken(method_)) return Failed("invalid method " + QuoteForError(method_));

  // Default headers first; user headers replace them.
  if (form_type) {
    headers_["Content-Type"] = *form_type;
  } else if (config_.BodyType == "x-www-form-urlencoded") {
    // Servers parse such a body only by its type; a user Content-Type still wins.
    headers_["Content-Type"] = "application/x-www-form-urlencoded";
  }
  headers_["User-Agent"] = kUserAgent;
  headers_["Accept"] = "*/*";
  headers_["Connection"] = "keep-alive";
  for (const auto& [raw_name, value] : config_.Headers) {
    const std::string name = CanonicalHeaderKey(raw_name);
    if (!IsToken(name)) return Failed("invalid header field name " + QuoteForError(raw_name));
    if (!IsValidHeaderValue(value))
      return Failed("invalid header field value for " + QuoteForError(name));
    if (form_type && name == "Content-Type") continue;
    if (name == "Host") {
      if (!value.empty()) host_override_ = value;
      continue;
    }
    // Framing belongs to the client; a user value would contradict the body.
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    headers_[name] = value;
  }
  return std::nullopt;
}

std::optional<ExecuteResult> Call::SendHop(Hop& hop) {
  ++requests_;
  const auto remaining = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
  if (remaining.count() <= 0) {
    return Failed("timed out after " + std::to_string(Elapsed()) + " milliseconds",
                  base::ErrorKind::kTimeout);
  }

  hop.limit = limit_;
  hop.follow = config_.FollowRedirects;
  CurlList connect_to;
  if (guard_) {
    auto dial = secureDialContext(current_.Hostname(), port_of(current_), options_.resolver,
                                  options_.is_blocked, remaining);
    if (!dial) return Failed(dial.error().text(), dial.error().kind());
    hop.pinned = dial->address;
    // Every connection of this hop goes to the checked address: no second
    // lookup that could answer differently.
    const std::string addr =
        dial->address.v6 ? "[" + dial->address.String() + "]" : dial->address.String();
    if (auto st = connect_to.AddLine("::" + addr + ":" + std::to_string(dial->port)); !st)
      return Failed(st.error().text());
  }

  // A kept handle holds connections of this key only: to this scheme, host
  // and port, through this pinned address, with these TLS settings.
  const PoolKey key{current_.scheme,   base::ascii::ToLower(current_.Hostname()),
                    port_of(current_), hop.pinned ? hop.pinned->String() : "",
                    config_.VerifySSL, config_.HTTPVersion == "2",
                    options_.ca_file};
  const auto lease = pool_.Acquire(key);
  if (lease.handle == nullptr) {
    ExecuteResult out;
    out.response.Error = "Failed to create request: curl_easy_init failed";
    out.status = base::fail("curl_easy_init failed");
    return out;
  }
  CURL* h = lease.handle;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  // Back to the pool on every way out of this hop, options cleared (they
  // point into this hop's buffers); the connection stays open.
  struct GiveBack {
    ConnectionPool& pool;
    const PoolKey& key;
    CURL* handle;
    ~GiveBack() {
      curl_easy_reset(handle);
      pool.Release(key, handle);
    }
  } give_back{pool_, key, h};
  hop.replayable = replayable_method(hop_method_);

  const std::string wire_url = current_.WireString();
  base::http_out::ApplyBaseline(h);  // again on every hop: the handle was reset
  if (auto st = base::http_out::SetURL(h, wire_url); !st) return Failed(st.error().text());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   config_.HTTPVersion == "2" ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, config_.VerifySSL ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, config_.VerifySSL ? 2L : 0L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // gzip is decoded here, bounded
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, before_send);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &hop);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, whole_seconds(options_.pool.max_idle_time));
  curl_easy_setopt(h, CURLOPT_MAXLIFETIME_CONN, whole_seconds(options_.pool.max_lifetime));
  if (!hop.replayable && lease.idle_since != ConnectionPool::Clock::time_point{} &&
      ConnectionPool::Clock::now() - lease.idle_since > kUnsafeReuseWindow) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (guard_) {
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  }

  const bool head = hop_method_ == "HEAD";
  const bool with_body =
      carry_body_ && !head &&
      (!body_.empty() || hop_method_ == "POST" || hop_method_ == "PUT" || hop_method_ == "PATCH");
  if (head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop_method_.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (hop_method_ != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop_method_.c_str());
  }

  const auto lines = HeaderLines(hop, with_body, head);
  if (!lines) return Failed(lines.error().text());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines->get());

  const CURLcode rc = curl_easy_perform(h);
  return ReadAnswer(hop, rc, errbuf);
}

base::Result<CurlList> Call::HeaderLines(Hop& hop, bool with_body, bool head) const {
  CurlList lines;
  bool has_type = false, has_expect = false, has_encoding = false, has_range = false;
  for (const auto& [name, value] : headers_) {
    if (!carry_credentials_ && sensitive_header(name)) continue;
    if (name == "Content-Type") {
      if (!carry_body_) continue;  // the body stayed behind at a 301/302/303
      has_type = true;
    }
    has_expect = has_expect || name == "Expect";
    has_encoding = has_encoding || name == "Accept-Encoding";
    has_range = has_range || name == "Range";
    if (auto st = lines.AddHeader(name, value); !st) return base::fail(st.error());
  }
  if (host_override_) {
    if (auto st = lines.AddHeader("Host", *host_override_); !st) return base::fail(st.error());
  }
  std::vector<std::string_view> fixed;
  if (with_body && !has_type) fixed.push_back("Content-Type:");  // curl would add a form type
  if (!has_expect) fixed.push_back("Expect:");
  if (!has_encoding && !has_range && !head) {
    hop.auto_gzip = true;
    fixed.push_back("Accept-Encoding: gzip");
  }
  for (std::string_view line : fixed) {
    if (auto st = lines.AddLine(line); !st) return base::fail(st.error());
  }
  return lines;
}

std::optional<ExecuteResult> Call::ReadAnswer(Hop& hop, CURLcode rc, const char* errbuf) const {
  auto curl_text = [&] {
    return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  };

  ExecuteResult out;
  Response& resp = out.response;
  if (hop.too_large) {
    resp.StatusCode = hop.status;
    resp.StatusText = hop.status_text;
    resp.ResponseTime = Elapsed();
    resp.Error = "Response body exceeds " + std::to_string(limit_) + " bytes";
    out.status = base::fail("response body exceeds configured limit");
    return out;
  }
  if (!hop.head_done) {
    if (hop.socket_refused)
      return Failed("connection to an address the guard did not check was refused");
    if (hop.resend_refused) {
      return Failed(
          "the server closed the connection without an answer; the request is not sent "
          "again, as it may have reached the server");
    }
    return Failed(curl_text(), rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kTimeout
                                                              : base::ErrorKind::kNone);
  }
  if (hop.discard_body) return std::nullopt;  // a redirect to follow

  std::string read_error;
  if (!hop.gzip_error.empty()) {
    read_error = hop.gzip_error;
  } else if (rc != CURLE_OK) {
    read_error = curl_text();
  } else if (hop.gunzip && hop.gunzip->Truncated()) {
    read_error = "unexpected EOF";
  }
  if (!read_error.empty()) {
    resp.StatusCode = hop.status;
    resp.StatusText = hop.status_text;
    resp.ResponseTime = Elapsed();
    resp.Error = "Failed to read response body: " + read_error;
    out.status = base::fail(read_error, rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kTimeout
                                                                       : base::ErrorKind::kNone);
    return out;
  }
  resp.StatusCode = hop.status;
  resp.StatusText = hop.status_text;
  for (auto& [name, value] : hop.headers) resp.Headers.try_emplace(name, value);
  if (hop.gunzip) {
    resp.Headers.erase("Content-Encoding");
    resp.Headers.erase("Content-Length");
  }
  resp.Body = std::move(hop.body);
  resp.Size = static_cast<int64_t>(resp.Body.size());
  resp.ResponseTime = Elapsed();
  out.status = {};
  return out;
}

std::optional<ExecuteResult> Call::FollowRedirect(const Hop& hop) {
  if (requests_ >= max_requests_)
    return Failed("stopped after " + std::to_string(max_requests_) + " redirects");
  const std::string location = hop.First("Location");
  auto ref = requestprep::ParseURL(location);
  if (!ref) {
    return Failed("failed to parse Location header " + QuoteForError(location) + ": " +
                  ref.error().text());
  }
  URL next = requestprep::ResolveReference(current_, *ref);
  next.fragment.reset();
  if (auto ok = checkTargetURL(next); !ok) return Failed("redirect refused: " + ok.error().text());
  if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
    if (hop_method_ != "GET" && hop_method_ != "HEAD") hop_method_ = "GET";
    carry_body_ = false;
  }
  if (!domain_or_subdomain(base::ascii::ToLower(next.Hostname()),
                           base::ascii::ToLower(current_.Hostname())))
    carry_credentials_ = false;
  // A Host override names the first host; it survives only a same-host path.
  if (ref->IsAbs() || ref->has_authority) host_override_.reset();
  current_ = std::move(next);
  return std::nullopt;
}

}  // namespace

Client::Client() : Client(ClientOptions{}) {}

Client::Client(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<ConnectionPool>(options_.pool)) {
  if (!options_.resolver) options_.resolver = SystemResolver();
  if (!options_.is_blocked) options_.is_blocked = isPrivateOrReservedIP;
  base::http_out::GlobalInit();
}

ExecuteResult Client::Execute(const RequestConfig& config) const {
  Call call(config, options_, *pool_);
  if (auto failed = call.Prepare()) return std::move(*failed);
  while (true) {
    Hop hop;
    if (auto done = call.SendHop(hop)) return std::move(*done);
    if (auto refused = call.FollowRedirect(hop)) return std::move(*refused);
  }
}

}  // namespace velquin::httpclient
