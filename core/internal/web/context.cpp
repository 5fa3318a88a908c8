// The request context and the text helpers it and the connection share.
#include <array>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "internal/web/internal.hpp"

namespace velquin::web {

namespace {

// Builds a request's answer while a chain of handlers runs, and holds the text helpers for
// queries, durations, dates and headers. Next drives the chain and Abort ends it. An answer is
// gathered in resp_body_, sent in pieces through a PieceWriter, turned into an event stream or
// upgraded to a WebSocket. These routes share mode_, written_ and committed_: beginning a body,
// stream or upgrade throws once an answer was started, and writes after a commit are dropped.
// SettlePieces folds a gathered piece body back into resp_body_.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Text helpers ---------------------------------------------------------------

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the input: for "%4", i is 0 and the size 2, so the whole
      // string is refused rather than the cut escape copied through.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Pairs that fail to decode are skipped and the rest kept, in order and with duplicates:
// "a=1&b=%zz&a=2" yields a=1 and a=2.
Params ParseQuery(std::string_view raw) {
  Params out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // A semicolon separator is ambiguous between parsers; such pairs are dropped.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    // The first '=' splits, so "a=b=c" has the value "b=c". Without one, the whole piece becomes
    // the key and the value is empty.
    size_t eq = piece.find('=');
    auto key = Unescape(piece.substr(0, eq), true);
    auto value =
        Unescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped.
std::string Fraction(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string out = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // to_string drops leading zeros, so they are put back: v=1050 with prec=3 leaves 50, padded to
    // "050" and trimmed to "05", giving "1.05".
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

// Below one second a single unit is used; from there on hours, minutes and seconds are joined.
// 90,500,000,000 ns becomes "1m30.5s", and a full hour "1h0m0s", since smaller units stay once a
// larger one is shown.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  std::string sign = n < 0 ? "-" : "";
  // Negating the lowest int64_t would overflow, so one is added before negating and given back in
  // unsigned arithmetic.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fraction(u, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + Fraction(u, 6) + "ms";
  uint64_t secs = u / 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  out += Fraction(u % 60000000000ULL, 9) + "s";
  return out;
}

std::string StatusText(int code) {
  auto sv = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  // Beast returns this marker for codes it doesn't know, so the number itself is shown instead.
  if (sv == "<unknown-status>") return "status code " + std::to_string(code);
  return std::string(sv);
}

std::string HttpDate() {
  // Formatted once a second per thread: every answer carries it.
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now == cached_at) return cached;
  std::tm tm{};
  gmtime_r(&now, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  cached_at = now;
  cached = buf;
  return cached;
}

namespace {

// The token bytes, as a table: every answer's every header name is checked.
constexpr std::array<bool, 256> kTokenByte = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  // The unsigned type matters: a byte above 127 in a signed char would index the table with a
  // negative number.
  for (unsigned char c : name) {
    if (!kTokenByte[c]) return false;
  }
  return true;
}

// Looks at the bytes alone: invalid UTF-8 or a control byte below 0x20 other than newline,
// carriage return, tab and form feed makes it binary. An empty body passes the loop and counts as
// text if the UTF-8 check accepts it.
std::string SniffContentType(std::string_view body) {
  if (!base::IsValidUTF8(body)) return "application/octet-stream";
  for (unsigned char c : body) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f')
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool BodyAllowedForStatus(int code) {
  return !((code >= 100 && code < 200) || code == 204 || code == 304);
}

// ---- ContextImpl ------------------------------------------------------------------

std::string ContextImpl::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

std::optional<std::string> ContextImpl::GetQuery(std::string_view key) const {
  // Parsed on the first call and kept, so requests that don't ask for a query value skip the work.
  // The first pair with a matching key wins.
  if (!query_cache_) query_cache_ = ParseQuery(raw_query_);
  for (const auto& [k, v] : *query_cache_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string ContextImpl::GetHeader(std::string_view name) const {
  auto it = req_headers_.find(name);
  return it == req_headers_.end() ? "" : it->second;
}

base::Result<std::string> ContextImpl::Body() {
  // The size is compared at the time of the call, so a limit set earlier in the chain applies even
  // to a body already held.
  if (body_too_large_ || static_cast<int64_t>(body_.size()) > body_limit_) {
    return base::fail("http: request body too large", base::ErrorKind::kTooLarge);
  }
  return body_;
}

void ContextImpl::SetBodyLimit(int64_t bytes) { body_limit_ = std::max<int64_t>(bytes, 0); }

void ContextImpl::Set(const std::string& key, std::any value) { keys_[key] = std::move(value); }

const std::any* ContextImpl::Get(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

namespace {
// Far above a real handler count, yet half the range away from overflow, because Next keeps
// incrementing the index after an abort.
constexpr int64_t kAbortIndex = INT64_MAX / 2;
}

// A handler may call this to run the rest of the chain inside itself. With three handlers, the
// first calling Next moves index_ through 1 and 2 to 3; back in the outer loop it becomes 4, so
// nothing runs twice.
void ContextImpl::Next() {
  ++index_;
  while (handlers_ && index_ < static_cast<int64_t>(handlers_->size())) {
    (*handlers_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

// The running handler isn't interrupted; the raised index just makes every enclosing Next loop
// stop at its next test.
void ContextImpl::Abort() { index_ = kAbortIndex; }
bool ContextImpl::IsAborted() const { return index_ >= kAbortIndex; }

void ContextImpl::Status(int code) {
  // Zero or a negative code keeps the current status, which lets callers such as Data pass 0 to
  // leave it alone.
  if (code <= 0) return;
  if (code < 100 || code > 999)
    throw std::invalid_argument("web: invalid status code " + std::to_string(code));
  // Like a sent status line: fixed once a body was written.
  if (written_ || committed_) return;
  status_ = code;
}

// Replaces all values under the name, and an empty value just removes them. Once the head has
// left, changes are silently ignored.
void ContextImpl::Header(std::string_view name, std::string_view value) {
  if (committed_ || (pieces_ && pieces_->sent())) return;
  const auto [from, to] = resp_headers_.equal_range(name);
  resp_headers_.erase(from, to);
  if (!value.empty()) resp_headers_.emplace(std::string(name), std::string(value));
}

void ContextImpl::AddHeader(std::string_view name, std::string_view value) {
  if (committed_ || (pieces_ && pieces_->sent())) return;
  resp_headers_.emplace(std::string(name), std::string(value));
}

std::string ContextImpl::ResponseHeader(std::string_view name) const {
  auto it = resp_headers_.find(name);
  return it == resp_headers_.end() ? "" : it->second;
}

void ContextImpl::Write(std::string_view bytes) {
  if (committed_) return;
  if (mode_ == Mode::kStream) {
    if (stream_) stream_->Write(bytes);
    return;
  }
  // Observers aren't called here: piece bytes reach them in Flush or SettlePieces, so calling them
  // now would show the same bytes twice.
  if (pieces_ && pieces_->active()) {
    pieces_->buffer().append(bytes);
    return;
  }
  written_ = true;
  resp_body_.append(bytes);
  for (auto& fn : observers_) fn(bytes);
}

void ContextImpl::WriteOwned(std::string bytes) {
  // Taking over the buffer works only for the first bytes of a plain answer; in the other cases
  // Write must append, route or drop them.
  if (committed_ || mode_ == Mode::kStream || !resp_body_.empty() || (pieces_ && pieces_->active()))
    return Write(bytes);
  written_ = true;
  resp_body_ = std::move(bytes);
  for (auto& fn : observers_) fn(resp_body_);
}

void ContextImpl::AddWriteObserver(std::function<void(std::string_view)> fn) {
  if (fn) observers_.push_back(std::move(fn));
}

// Returns false when the answer can no longer be taken back: committed, streaming or upgrading, or
// with a piece already sent. Otherwise the status returns to 200 and the given headers replace the
// old ones.
bool ContextImpl::ResetAnswer(Headers headers) {
  if (committed_ || mode_ != Mode::kNormal) return false;
  if (pieces_ && pieces_->active()) {
    if (pieces_->sent()) return false;  // Cancel would cut the answer
    pieces_->Cancel();
  }
  status_ = 200;
  resp_headers_ = std::move(headers);
  resp_body_.clear();
  written_ = false;
  return true;
}

void ContextImpl::AnswerInternalError() {
  // Cancel succeeds while no piece has been sent, and then an ordinary 500 can still be given.
  // Once one has left, the status can't be changed for the client.
  if (pieces_ && pieces_->active() && !pieces_->Cancel()) {
    status_ = 500;      // for the log: the head that left said otherwise
    committed_ = true;  // cut after the chain
    return;
  }
  if (mode_ == Mode::kStream) {
    // The stream's head may be out already; ending it is all that is left.
    if (stream_) stream_->Close();
  } else {
    mode_ = Mode::kNormal;
    ws_on_open_ = nullptr;
  }
  status_ = 500;
  // written_ and committed_ together freeze this empty 500, so later writes and header changes
  // have no effect.
  resp_body_.clear();
  written_ = true;
  committed_ = true;
}

BodyWriter& ContextImpl::BeginBody(int code, std::string_view content_type) {
  // pieces_ stays set even after a cancel, so a context can begin a piece body at most once.
  if (mode_ != Mode::kNormal || written_ || committed_ || pieces_) {
    throw std::logic_error("web: BeginBody after the answer was started");
  }
  Status(code);
  if (ResponseHeader("Content-Type").empty()) Header("Content-Type", content_type);
  written_ = true;
  // A worker may send while the chain runs; the I/O thread may not wait for
  // the loop it is running. A HEAD answer needs its length, and a body the
  // status forbids is never sent.
  const bool chunked = on_worker_ && exchange_ != nullptr && http_version_ >= 11 &&
                       method_ != "HEAD" && BodyAllowedForStatus(status_);
  pieces_ = std::make_unique<PieceWriter>(*this, chunked);
  // An eighth of slack above the piece size leaves room for an append that runs past it without
  // reallocating.
  if (chunked) pieces_->buffer().reserve(BodyWriter::kPieceBytes + (BodyWriter::kPieceBytes >> 3));
  return *pieces_;
}

BodyWriter& ContextImpl::BeginPacedBody(int code, std::string_view content_type,
                                        size_t unsent_limit,
                                        std::function<bool(BodyWriter&)> next) {
  // BeginBody comes first because it throws if an answer was started, in which case the maker
  // isn't stored.
  BodyWriter& w = BeginBody(code, content_type);
  paced_next_ = std::move(next);
  paced_limit_ = unsent_limit;
  return w;
}

bool ContextImpl::SettlePieces() {
  if (!pieces_ || !pieces_->active()) return false;
  // True means the pieces still own the answer: something was sent, the writer failed, or a paced
  // maker has yet to be driven. A chunked body with none of these is gathered below like an
  // unchunked one.
  if (pieces_->chunked() && (pieces_->sent() || pieces_->failed() || paced_next_)) return true;
  // Gathered whole: a paced answer is made to its end here.
  while (paced_next_ && !pieces_->failed() && paced_next_(*pieces_)) {
  }
  paced_next_ = nullptr;
  // Cancelled: the maker answered otherwise (an error, say).
  if (!pieces_->active()) return false;
  std::string& rest = pieces_->buffer();
  // Nothing was flushed from this body, so observers now see it whole, once, before it is moved
  // away.
  for (auto& fn : observers_) fn(rest);
  if (resp_body_.empty()) {
    resp_body_ = std::move(rest);
  } else {
    resp_body_.append(rest);
  }
  rest.clear();
  // Cancelling retires the writer but also clears written_, which is why it is set again right
  // after.
  pieces_->Cancel();
  written_ = true;
  return false;
}

bool PieceWriter::Flush(size_t min_bytes) {
  // False means that the connection is gone. A failed or cancelled writer, or too few bytes to
  // send, still gives true.
  if (gone_ || failed_ || cancelled_) return !gone_;
  if (!chunked_ || buf_.empty() || buf_.size() < min_bytes) return true;
  for (auto& fn : c_.observers_) fn(buf_);
  // Set before the send, whatever its outcome: from here Cancel can't take the answer back and
  // header changes are ignored.
  sent_ = true;
  if (!c_.exchange_->SendPiece(c_, buf_)) gone_ = true;
  buf_.clear();  // its room stays unless the connection took it over
  if (buf_.capacity() < min_bytes) buf_.reserve(min_bytes + (min_bytes >> 3));
  return !gone_;
}

// After a sent piece this marks the writer failed and returns false. Before that it discards the
// buffer and clears written_, so that another answer can be given; a second call changes nothing.
bool PieceWriter::Cancel() {
  if (sent_) {
    failed_ = true;
    return false;
  }
  if (!cancelled_) {
    cancelled_ = true;
    buf_.clear();
    c_.written_ = false;
  }
  return true;
}

void ContextImpl::Stream(std::function<void(std::shared_ptr<EventStream>)> on_open) {
  if (mode_ != Mode::kNormal || written_ || committed_) {
    throw std::logic_error("web: Stream after the answer was started");
  }
  // Works on a copy, leaving resp_headers_ as it was. Length and transfer coding set earlier can't
  // describe a body whose end is unknown.
  Headers headers = resp_headers_;
  headers.erase("Content-Length");
  headers.erase("Transfer-Encoding");
  if (!headers.contains("Content-Type")) headers.emplace("Content-Type", "text/event-stream");
  status_ = 200;
  mode_ = Mode::kStream;
  written_ = true;
  stream_ = exchange_->StartStream(std::move(headers));
  if (on_open) on_open(stream_);
}

namespace {

// Header values may be comma lists and repeat, so every entry is split: "keep-alive, Upgrade"
// matches the token "upgrade", as case is ignored.
bool HeaderHasToken(const Headers& h, const std::string& name, std::string_view token) {
  auto [lo, hi] = h.equal_range(name);
  for (auto it = lo; it != hi; ++it) {
    std::string_view v = it->second;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view t = base::TrimSpace(v.substr(0, comma));
      if (base::ascii::EqualFold(t, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

base::Status ContextImpl::UpgradeWebSocket(
    const WebSocketOptions& options, std::function<void(std::shared_ptr<WebSocket>)> on_open) {
  // Gives the client a full answer as well as returning the error, so a caller that gets a failure
  // has already answered.
  auto refuse = [this](int code, std::string reason) -> base::Status {
    Header("Sec-WebSocket-Version", "13");
    String(code, StatusText(code));
    return base::fail("websocket: " + reason);
  };
  // Checked before any refusal, since refuse writes a body and must not add to an answer already
  // begun.
  if (mode_ != Mode::kNormal || written_ || committed_) {
    throw std::logic_error("web: UpgradeWebSocket after the answer was started");
  }
  if (!HeaderHasToken(req_headers_, "Connection", "upgrade")) {
    return refuse(400,
                  "the client is not using the websocket protocol: 'upgrade' token not found in "
                  "'Connection' header");
  }
  if (!HeaderHasToken(req_headers_, "Upgrade", "websocket")) {
    return refuse(400,
                  "the client is not using the websocket protocol: 'websocket' token not found in "
                  "'Upgrade' header");
  }
  if (method_ != "GET") {
    return refuse(405, "the client is not using the websocket protocol: request method is not GET");
  }
  if (!HeaderHasToken(req_headers_, "Sec-WebSocket-Version", "13")) {
    return refuse(400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (options.check_origin && !options.check_origin(*this)) {
    return refuse(403, "request origin not allowed");
  }
  // The key is 16 bytes in base64, which is 24 characters with padding; the length alone is
  // tested.
  if (GetHeader("Sec-WebSocket-Key").size() != 24) {
    return refuse(400,
                  "not a websocket handshake: 'Sec-WebSocket-Key' header is missing or invalid");
  }
  // Only records the upgrade: on_open is stored, not called, and status 101 is not yet sent.
  mode_ = Mode::kUpgrade;
  status_ = 101;
  written_ = true;
  ws_options_ = options;
  ws_on_open_ = std::move(on_open);
  return {};
}

// ---- Context helpers ---------------------------------------------------------------

void Context::JSON(int code, const nlohmann::ordered_json& body) {
  Data(code, kJSONContentType, base::WriteJSON(body));
}

void Context::JSON(int code, const nlohmann::json& body) {
  Data(code, kJSONContentType, base::WriteJSON(body));
}

void Context::Data(int code, std::string_view content_type, std::string_view bytes) {
  Data(code, content_type, std::string(bytes));
}

void Context::Data(int code, std::string_view content_type, std::string&& bytes) {
  Status(code);
  // A Content-Type set earlier by a handler wins over the argument.
  if (ResponseHeader("Content-Type").empty()) Header("Content-Type", content_type);
  if (BodyAllowedForStatus(code)) {
    WriteOwned(std::move(bytes));
  } else {
    // Writing nothing still sets written_ on a plain answer, so a 204 counts as answered and its
    // status is fixed.
    Write({});
  }
}

void Context::String(int code, std::string_view text) {
  Data(code, "text/plain; charset=utf-8", text);
}

}  // namespace velquin::web
