// One HTTP/1.1 connection: reads requests with their deadlines, hands each
// to the worker pool, writes the buffered answer or the answer in pieces,
// and carries event streams.
// The connection's I/O loop, which one thread runs, owns it; a worker that
// has run a request's chain may write that request's answer to the socket
// itself (see Connection below), and otherwise only posts to the loop.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>

#include <sys/ioctl.h>

#include "base/ascii.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "internal/web/internal.hpp"

namespace velquin::web {

namespace {

namespace beast = boost::beast;
using boost::system::error_code;

constexpr std::chrono::seconds kLinger{3};
// An exchange that moved more than this (its request's body and its answer)
// leaves much memory free once it ends: it is handed back to the system.
constexpr size_t kReleaseAfterBytes = 1 << 20;
// A stream whose client stops reading is dropped past this much queued data.
constexpr size_t kMaxStreamBacklog = 16 << 20;

// Where the first byte at or after `from` lies that would end a header line
// early (CR, LF or NUL); the value's size when there is none.
size_t LineBreakerAt(std::string_view value, size_t from) {
  size_t end = value.size();
  for (const char b : {'\r', '\n', '\0'}) {
    if (const void* p = std::memchr(value.data() + from, b, end - from)) {
      end = static_cast<size_t>(static_cast<const char*>(p) - value.data());
    }
  }
  return end;
}

void AppendHeaders(std::string& out, const Headers& headers) {
  size_t size = out.size();
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  out.reserve(size);
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderName(name)) continue;
    out += name;
    out += ": ";
    // A byte that would end the line early goes out as a blank; the runs
    // between such bytes are copied whole.
    for (size_t from = 0;;) {
      const size_t end = LineBreakerAt(value, from);
      out.append(value, from, end - from);
      if (end == value.size()) break;
      out.push_back(' ');
      from = end + 1;
    }
    out += "\r\n";
  }
}

bool IsHttpParseError(const error_code& ec) {
  return ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category();
}

bool HasCloseToken(std::string_view v) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view t = base::TrimSpace(v.substr(0, comma));
    if (base::ascii::EqualFold(t, "close")) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

struct Target {
  std::string path;
  std::string raw_query;
  std::string host;  // from an absolute-form target
};

std::optional<Target> ParseTarget(std::string_view t) {
  Target out;
  if (t == "*") {
    out.path = "*";
    return out;
  }
  if (t.empty()) return std::nullopt;
  if (t.front() != '/') {
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::string_view s = t.substr(0, scheme);
    if (!base::ascii::EqualFold(s, "http") && !base::ascii::EqualFold(s, "https")) {
      return std::nullopt;
    }
    t.remove_prefix(scheme + 3);
    size_t end = t.find_first_of("/?");
    out.host = std::string(t.substr(0, end));
    t = end == std::string_view::npos ? std::string_view{} : t.substr(end);
  }
  size_t q = t.find('?');
  auto path = Unescape(t.substr(0, q), false);
  if (!path) return std::nullopt;
  out.path = path->empty() ? "/" : std::move(*path);
  if (q != std::string_view::npos) out.raw_query = std::string(t.substr(q + 1));
  return out;
}

Clock::time_point Deadline(Clock::time_point base, std::chrono::milliseconds d) {
  return d.count() > 0 ? base + d : Clock::time_point::max();
}

// The library keeps a field's name and value lengths in 16 bits and throws
// for a longer one; this parser refuses such a field as it refuses a header
// over the limit, in the header and in a chunked body's trailer alike.
class RequestParser final : public beast_http::request_parser<beast_http::string_body> {
 public:
  static constexpr size_t kMaxFieldBytes = 65533;

 private:
  void on_field_impl(beast_http::field name, beast::string_view name_string,
                     beast::string_view value, error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = beast_http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

class Connection;

// The user's handle on an event stream. Holds no executor or socket, so it
// may outlive the connection (and the engine): it then reports closed.
class StreamShared final : public EventStream {
 public:
  StreamShared(Server& srv, std::weak_ptr<Connection> conn, std::string head, bool chunked,
               bool no_body)
      : srv_(srv),
        conn_(std::move(conn)),
        head_(std::move(head)),
        chunked_(chunked),
        no_body_(no_body) {}

  bool Send(std::string_view event, std::string_view data) override {
    std::string frame;
    if (!event.empty()) {
      frame += "event:";
      for (char ch : event) {
        if (ch == '\n')
          frame += "\\n";
        else if (ch == '\r')
          frame += "\\r";
        else
          frame.push_back(ch);
      }
      frame += "\n";
    }
    frame += "data:";
    for (char ch : data) {
      if (ch == '\n')
        frame += "\ndata:";
      else if (ch == '\r')
        frame += "\\r";
      else
        frame.push_back(ch);
    }
    frame += "\n\n";
    return Enqueue(frame, false);
  }
  bool Write(std::string_view bytes) override { return Enqueue(bytes, false); }
  void OnClose(std::function<void()> fn) override;
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closing_ || closed_;
  }
  void Close() override { Enqueue({}, true); }

  // Strand side. `finished`: our side ended the stream and all is taken.
  std::string TakePending(bool& finished) {
    std::lock_guard lock(mu_);
    flush_posted_ = false;
    std::string out;
    out.swap(pending_);
    finished = closing_ && out.empty();
    return out;
  }
  // Runs the close callbacks once, on the worker pool.
  void MarkClosed();

 private:
  bool Enqueue(std::string_view bytes, bool last);

  Server& srv_;
  mutable std::mutex mu_;
  std::weak_ptr<Connection> conn_;
  std::string head_;
  const bool chunked_;
  const bool no_body_;
  bool head_queued_ = false;
  std::string pending_;
  bool flush_posted_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::vector<std::function<void()>> on_close_;
};

// Who owns what, and when:
//
// The loop owns the connection: every field, the parser and buffers, the
// timer and every asio operation on the socket. One request is in hand at a
// time; the next is not parsed (its bytes, if pipelined, wait in `buf_` or in
// the kernel) until the answer to this one has been written whole. So answers
// leave in request order and never interleave.
//
// Dispatch hands the request's context to a worker (kHandling). From then
// until the loop runs the continuation the worker posts, the loop starts no
// operation on the socket: no read is pending and the timer is off. The
// worker reads only what the loop fixed before the hand-off (version,
// keep-alive, HEAD, body-too-large) and, for an ordinary answer, writes it to
// the socket itself with non-blocking sends (no asio operation, no waiting):
// the answer reaches the client without waiting for the loop to wake. What
// does not fit in the socket's buffer (a slow reader, a large answer) goes to
// the loop with the continuation, which writes the rest asynchronously and
// then reads the next request.
//
// The one thing the loop may do to the socket meanwhile is close it (a forced
// close at shutdown; a stream's close never applies to an ordinary answer).
// `send_mu_` makes that close and the worker's sends exclusive, and
// `sock_open_` tells the worker the socket is gone, so it never writes to a
// closed descriptor, or to one the system has since given to another
// connection. A client that disconnects makes the send fail; the continuation
// then closes the connection. The worker's task keeps the connection alive,
// and it counts as active until the continuation ran, so a graceful shutdown
// waits for the answer and one whose grace runs out closes it as above.
// Streams and upgrades do not take this path: their continuation runs on the
// loop as before.
//
// An answer in pieces (Context::BeginBody) bends the rule about the loop in
// one place: while the chain still runs, the worker queues chunks under
// `send_mu_` and the loop writes them (see SendChunk), so writing and
// sending overlap. The worker never sends such an answer itself, so the
// socket still has one writer and the chunks leave in order; the loop still
// starts no read until the answer has ended, and a forced close stops the
// chunks the worker queues after it.
class Connection final : public Tracked,
                         public Exchange,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& srv, tcp::socket socket)
      : srv_(srv),
        sock_(std::move(socket)),
        exec_(sock_.get_executor()),
        timer_(exec_),
        accepted_(Clock::now()),
        // Room for the largest header plus one read: a request line, header
        // or chunk line that never ends cannot grow it further.
        buf_(std::max<size_t>(srv.options.max_header_bytes, 4096) + 65536) {}

  // Every handler this connection gives its I/O loop runs inside this: what
  // escapes one ends this connection alone, with one line in the log, and
  // the loop goes on serving the others. The wrapper keeps the connection
  // alive, so the handler may use `this`.
  template <typename Fn>
  auto Guard(Fn fn) {
    return [self = shared_from_this(), fn = std::move(fn)](auto&&... args) mutable {
      try {
        fn(std::forward<decltype(args)>(args)...);
      } catch (...) {
        self->Fault(std::current_exception(), true);
      }
    };
  }

  const net::any_io_executor& executor() const { return exec_; }

  void CloseIfIdle() override {
    net::post(exec_, Guard([this] {
                if (phase_ == Phase::kIdle || phase_ == Phase::kLingering) Close();
              }));
  }
  void ForceClose() override {
    net::post(exec_, Guard([this] { Close(); }));
  }
  // Any thread: has the loop write what the stream queued.
  void PostFlush() {
    net::post(exec_, Guard([this] { FlushStream(); }));
  }

  std::shared_ptr<EventStream> StartStream(Headers headers) override {
    const bool chunked = version_ >= 11;
    std::string head = "HTTP/1.1 200 OK\r\n";
    if (!headers.contains("Date")) headers.emplace("Date", HttpDate());
    headers.erase("Transfer-Encoding");
    headers.erase("Content-Length");
    if (chunked) {
      // A stream's own "Connection: keep-alive" is kept: the connection does stay open.
      headers.emplace("Transfer-Encoding", "chunked");
    } else {
      headers.erase("Connection");
      headers.emplace("Connection", "close");
    }
    AppendHeaders(head, headers);
    head += "\r\n";
    auto s =
        std::make_shared<StreamShared>(srv_, weak_from_this(), std::move(head), chunked, is_head_);
    std::lock_guard lock(stream_mu_);
    stream_ = s;
    return s;
  }

  bool SendPiece(ContextImpl& c, std::string& bytes) override { return SendChunk(c, bytes, false); }

  // The loop reads nothing while a request is in hand, so the socket is
  // polled: an end of input (or a reset) already waiting there means the
  // client has left.
  bool PeerClosed() override {
    std::lock_guard lock(send_mu_);
    if (!sock_open_ || pieces_stalled_) return true;
    pollfd p{sock_.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  // Strand: writes what the stream has queued.
  void FlushStream() {
    std::shared_ptr<StreamShared> s = CurrentStream();
    if (phase_ == Phase::kClosed || !s || stream_writing_) return;
    bool finished = false;
    std::string out = s->TakePending(finished);
    if (out.empty()) {
      if (finished && phase_ == Phase::kStreaming) {
        s->MarkClosed();  // ended and written: no need to wait for the peer
        Linger();
      }
      return;
    }
    stream_writing_ = true;
    stream_out_ = std::move(out);
    net::async_write(sock_, net::buffer(stream_out_), Guard([this](error_code ec, size_t) {
                       stream_writing_ = false;
                       if (ec) {
                         Close();
                         return;
                       }
                       FlushStream();
                     }));
  }

  void Start(uint64_t id) {
    id_ = id;
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) client_ip_ = AddressText(ep.address());
    WaitRequest();
  }

 private:
  enum class Phase { kIdle, kReading, kHandling, kWriting, kStreaming, kLingering, kClosed };

  std::shared_ptr<StreamShared> CurrentStream() {
    std::lock_guard lock(stream_mu_);
    return stream_;
  }

  // The read deadline is a field; the timer only has to fire by it. A wait
  // already due sooner is kept and, when it fires early, waits on for the
  // rest, so a kept-alive connection whose requests come whole moves no
  // timer per request (each move costs the loop a system call). Only a wait
  // for the client arms it: a request parsed from what was read needs none.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  void ArmTimer(Clock::time_point deadline) {
    deadline_ = deadline;
    ArmTimer();
  }
  void ArmTimer() {
    if (deadline_ == Clock::time_point::max()) return;
    if (timer_waiting_ && timer_.expiry() <= deadline_) return;
    timer_.expires_at(deadline_);
    timer_waiting_ = true;
    timer_.async_wait(Guard([this, wait = ++timer_wait_](error_code ec) {
      if (wait != timer_wait_) return;  // a later wait took this one's place
      timer_waiting_ = false;
      if (ec || phase_ == Phase::kClosed || deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < deadline_) {
        ArmTimer();
        return;
      }
      if (PacedClientReads()) {
        ArmTimer(Clock::now() + kPieceStall);
        return;
      }
      // A read past its deadline, or a client that took nothing of a paced
      // answer for kPieceStall: drop the connection.
      Close();
    }));
  }
  // No deadline while the answer is made; the wait may stay, and lapses.
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }
  // No deadline and no wait left holding the connection.
  void CancelTimer() {
    ClearDeadline();
    if (!timer_waiting_) return;
    ++timer_wait_;
    timer_waiting_ = false;
    timer_.cancel();
  }

  void SetInactive() {
    if (!active_) return;
    active_ = false;
    srv_.AddActive(-1);
  }

  void WaitRequest() {
    phase_ = Phase::kIdle;
    SetInactive();
    if (srv_.ShuttingDown()) {
      Close();
      return;
    }
    if (buf_.size() > 0) {
      BeginRequest();
      return;
    }
    const auto& o = srv_.options;
    Clock::time_point deadline;
    if (first_) {
      deadline = Deadline(
          accepted_, o.read_header_timeout.count() > 0 ? o.read_header_timeout : o.read_timeout);
    } else {
      deadline =
          Deadline(Clock::now(), o.idle_timeout.count() > 0 ? o.idle_timeout : o.read_timeout);
    }
    ArmTimer(deadline);
    sock_.async_read_some(buf_.prepare(4096), Guard([this](error_code ec, size_t n) {
                            buf_.commit(n);
                            if (phase_ == Phase::kClosed) return;
                            if (ec) {
                              Close();
                              return;
                            }
                            BeginRequest();
                          }));
  }

  void BeginRequest() {
    if (!TryActivate()) {
      Close();
      return;
    }
    phase_ = Phase::kReading;
    const auto base = first_ ? accepted_ : Clock::now();
    const auto& o = srv_.options;
    header_deadline_ =
        std::min(Deadline(base, o.read_header_timeout), Deadline(base, o.read_timeout));
    request_deadline_ = Deadline(base, o.read_timeout);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    body_too_large_ = false;
    SetDeadline(header_deadline_);
    reading_body_ = false;
    Parse();
  }

  // Feeds the parser what `buf_` holds and reads more until it has the
  // header (or, while reading the body, the whole request), then goes on to
  // OnHeader or OnBody. The library's read operation does the same, but a
  // fault in its parser would be thrown past every handler of ours.
  void Parse() {
    for (;;) {
      if (reading_body_ ? parser_->is_done() : parser_->is_header_done()) return Parsed({});
      if (buf_.size() == 0) break;
      error_code ec;
      const size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == beast_http::error::need_more || (!ec && used == 0)) break;
      if (ec) return Parsed(ec);
    }
    const size_t room = std::min<size_t>(buf_.max_size() - buf_.size(), 65536);
    if (room == 0) return Parsed(beast_http::error::buffer_overflow);
    ArmTimer();
    sock_.async_read_some(buf_.prepare(room), Guard([this](error_code ec, size_t n) {
                            buf_.commit(n);
                            if (phase_ == Phase::kClosed) return;
                            if (ec == net::error::eof) {
                              if (!parser_->got_some())
                                return Parsed(beast_http::error::end_of_stream);
                              ec = {};
                              parser_->put_eof(ec);
                              return Parsed(ec);
                            }
                            if (ec) return Parsed(ec);
                            Parse();
                          }));
  }

  void Parsed(error_code ec) {
    if (reading_body_) {
      OnBody(ec);
    } else {
      OnHeader(ec);
    }
  }

  bool TryActivate() {
    std::lock_guard lock(srv_.mu);
    if (srv_.shutdown_started) return false;
    ++srv_.active;
    active_ = true;
    return true;
  }

  void OnHeader(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      OnReadError(ec);
      return;
    }
    auto& req = parser_->get();
    version_ = req.version();
    is_head_ = req.method() == beast_http::verb::head;
    auto target = ParseTarget(req.target());
    if (!target || version_ < 10 || version_ > 19) {
      AnswerErrorAndClose(400, "Bad Request");
      return;
    }
    size_t hosts = req.count(beast_http::field::host);
    if (hosts > 1 || (hosts == 0 && version_ >= 11 && target->host.empty())) {
      AnswerErrorAndClose(400, hosts > 1 ? "Bad Request: too many Host headers"
                                         : "Bad Request: missing required Host header");
      return;
    }
    target_ = std::move(*target);
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    const int64_t cap = std::max<int64_t>(srv_.options.max_body_bytes, 0);
    auto length = parser_->content_length();
    if (length && *length > static_cast<uint64_t>(cap)) {
      // Not read: the chain still runs and Body() reports the limit.
      body_too_large_ = true;
      Dispatch();
      return;
    }
    parser_->body_limit(static_cast<uint64_t>(cap));
    const std::string_view expect = base::TrimSpace(req[beast_http::field::expect]);
    if (version_ >= 11 && base::ascii::EqualFold(expect, "100-continue")) {
      out_head_ = "HTTP/1.1 100 Continue\r\n\r\n";
      ArmTimer();
      net::async_write(sock_, net::buffer(out_head_), Guard([this](error_code ec, size_t) {
                         if (phase_ == Phase::kClosed) return;
                         if (ec) {
                           Close();
                           return;
                         }
                         ReadBody();
                       }));
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    SetDeadline(request_deadline_);
    reading_body_ = true;
    Parse();
  }

  void OnBody(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec == beast_http::error::body_limit) {
      body_too_large_ = true;
      Dispatch();
      return;
    }
    if (ec) {
      OnReadError(ec);
      return;
    }
    Dispatch();
  }

  void OnReadError(const error_code& ec) {
    if (ec == beast_http::error::header_limit) {
      AnswerErrorAndClose(431, "Request Header Fields Too Large");
    } else if (IsHttpParseError(ec) && ec != beast_http::error::end_of_stream &&
               ec != beast_http::error::partial_message && ec != beast_http::error::short_read) {
      AnswerErrorAndClose(400, "Bad Request");
    } else {
      Close();
    }
  }

  void Dispatch() {
    ClearDeadline();
    phase_ = Phase::kHandling;
    auto c = std::make_shared<ContextImpl>();
    auto& req = parser_->get();
    c->method_ = std::string(req.method_string());
    c->http_version_ = version_;
    for (const auto& f : req)
      c->req_headers_.emplace(std::string(f.name_string()), std::string(f.value()));
    c->host_ = target_.host.empty() ? std::string(req[beast_http::field::host]) : target_.host;
    c->path_ = std::move(target_.path);
    c->raw_query_ = std::move(target_.raw_query);
    c->client_ip_ = srv_.ClientAddress(client_ip_, c->req_headers_);
    c->body_too_large_ = body_too_large_;
    c->body_limit_ = srv_.options.max_body_bytes;
    if (!body_too_large_) c->body_ = std::move(req.body());
    exchange_bytes_ = c->body_.size();
    c->exchange_ = this;
    keep_alive_ = req.keep_alive();
    req.body().clear();
    c->beast_request_ = parser_->release();
    parser_.reset();

    if (!srv_.inline_routes.empty() && srv_.inline_routes.contains(c->method_ + " " + c->path_)) {
      // A chain that never blocks runs here: no hand-off to a worker and back.
      srv_.RunChain(*c);
      AfterChain(*c);
      return;
    }
    if (!srv_.inline_probes.empty()) {
      srv_.Route(*c);
      if (srv_.ProbeAllowsInline(*c)) {
        srv_.RunChain(*c);
        AfterChain(*c);
        return;
      }
    }
    c->on_worker_ = true;
    pieces_head_sent_ = false;
    pieces_finished_ = false;
    pieces_stalled_ = false;
    piece_queued_bytes_ = 0;
    piece_loop_idle_ = true;
    piece_out_off_ = 0;
    paced_parked_.reset();
    srv_.pool.Post([self = shared_from_this(), c] {
      try {
        // A client that left while its request waited for a worker has
        // nobody to answer: the request is not run.
        if (self->PeerClosed()) {
          self->srv_.Log("[WEB] a request was not run: its client left while it waited for a worker\n");
          net::post(self->exec_, self->Guard([self] { self->Close(); }));
          return;
        }
        self->srv_.RunChain(*c);
        if (c->mode_ != ContextImpl::Mode::kNormal) {
          net::post(self->exec_, self->Guard([self, c] { self->AfterChain(*c); }));
          return;
        }
        self->AnswerFromWorker(c);
      } catch (...) {
        self->Fault(std::current_exception(), false);
      }
    });
  }

  // Worker thread, after the chain: sends what the socket takes now and
  // leaves the rest, and the next request, to the loop.
  void AnswerFromWorker(const std::shared_ptr<ContextImpl>& ctx) {
    ContextImpl& c = *ctx;
    if (c.SettlePieces()) {
      if (c.paced_next_) {
        PaceStep(ctx);
      } else {
        FinishPieces(c);
      }
      return;
    }
    Outgoing out = Compose(c);
    error_code ec;
    size_t sent = 0;
    {
      std::lock_guard lock(send_mu_);
      if (sock_open_) {
        sent = SendNow({out.head, out.body}, ec);
      } else {
        ec = net::error::operation_aborted;
      }
    }
    net::post(exec_, Guard([this, out = std::move(out), sent, ec]() mutable {
                WriteRest(std::move(out), sent, ec);
              }));
  }

  void AfterChain(ContextImpl& c) {
    if (phase_ == Phase::kClosed) return;
    if (c.mode_ == ContextImpl::Mode::kStream) {
      phase_ = Phase::kStreaming;
      ReadDiscard();
      FlushStream();
      return;
    }
    if (c.mode_ == ContextImpl::Mode::kUpgrade && c.ws_on_open_) {
      // The websocket registers itself (and counts as active) before this
      // connection lets go, so shutdown never sees a gap.
      CancelTimer();
      phase_ = Phase::kClosed;
      {
        std::lock_guard lock(send_mu_);
        sock_open_ = false;
      }
      StartWebSocket(srv_, std::move(sock_), std::move(c.beast_request_), c.ws_options_,
                     std::move(c.ws_on_open_));
      SetInactive();
      srv_.Deregister(id_);
      return;
    }
    WriteResponse(c);
  }

  // An answer ready for the wire.
  struct Outgoing {
    std::string head;
    std::string body;
    bool keep = false;
    size_t size() const { return head.size() + body.size(); }
  };

  // Any thread: reads the answer from the context and only those fields of
  // the connection that stay fixed while a request is in hand.
  Outgoing Compose(ContextImpl& c, bool chunked = false) {
    if (!chunked) c.SettlePieces();  // never pieces off a worker
    Outgoing out;
    const int code = c.status_;
    Headers& h = c.resp_headers_;
    out.keep = keep_alive_ && !body_too_large_ && !srv_.ShuttingDown();
    for (auto [lo, hi] = h.equal_range("Connection"); lo != hi; ++lo) {
      if (HasCloseToken(lo->second)) out.keep = false;
    }
    h.erase("Connection");
    h.erase("Content-Length");
    h.erase("Transfer-Encoding");
    if (chunked) {
      h.emplace("Transfer-Encoding", "chunked");
    } else {
      out.body = std::move(c.resp_body_);
      exchange_bytes_ += out.body.size();
    }
    if (chunked) {
      // BeginBody set the content type, and chunks carry no length.
    } else if (!BodyAllowedForStatus(code)) {
      out.body.clear();
    } else {
      if (!out.body.empty() || !is_head_)
        h.emplace("Content-Length", std::to_string(out.body.size()));
      if (!out.body.empty() && !h.contains("Content-Type"))
        h.emplace("Content-Type", SniffContentType(out.body));
    }
    if (!h.contains("Date")) h.emplace("Date", HttpDate());
    if (!out.keep) {
      h.emplace("Connection", "close");
    } else if (version_ == 10) {
      h.emplace("Connection", "keep-alive");
    }
    out.head = "HTTP/1.1 " + std::to_string(code) + " " + StatusText(code) + "\r\n";
    AppendHeaders(out.head, h);
    out.head += "\r\n";
    if (is_head_) out.body.clear();
    return out;
  }

  // Under send_mu_ with the socket open: as much of `parts`, one after the
  // other, as the socket takes without waiting. A full buffer is no error.
  size_t SendNow(std::initializer_list<std::string_view> parts, error_code& ec) {
    const int fd = sock_.native_handle();
    size_t total = 0;
    for (auto p : parts) total += p.size();
    size_t done = 0;
    while (done < total) {
      std::array<iovec, 4> iov{};
      size_t n = 0;
      size_t skip = done;
      for (auto p : parts) {
        if (skip >= p.size()) {
          skip -= p.size();
          continue;
        }
        if (n == iov.size()) break;
        iov[n++] = {const_cast<char*>(p.data()) + skip, p.size() - skip};
        skip = 0;
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n;
      const ssize_t w = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
          ec = error_code(errno, boost::system::system_category());
        break;
      }
    }
    return done;
  }

  // ---- Answers in pieces ----
  //
  // The worker queues each chunk and the loop writes them, in order, on its
  // own thread: writing the next piece and sending the last one overlap.
  // The worker never waits, so a client that stops reading holds the
  // connection, never a thread, unless the handler limited what may wait
  // unwritten (BodyWriter::LimitUnsent): past that limit the worker waits for
  // the client to take some, and a client that takes nothing for
  // kPieceStall counts as gone and its connection is cut. One that leaves
  // makes the next chunk report it gone. Written buffers go back to the
  // worker for its next piece. Piece state is under send_mu_, except what
  // Dispatch resets before the worker starts and the loop's own write.
  static constexpr std::chrono::seconds kPieceStall{60};

  // Worker: one chunk of `bytes` (the head first, the end after it when
  // `last`); `bytes` comes back empty, with room for the next piece.
  bool SendChunk(ContextImpl& c, std::string& bytes, bool last) {
    std::string lead;
    if (!pieces_head_sent_) {
      Outgoing head = Compose(c, true);
      lead = std::move(head.head);
      pieces_keep_ = head.keep;
      pieces_head_sent_ = true;
    }
    if (!bytes.empty()) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      lead += size;
    }
    std::string tail = bytes.empty() ? "" : "\r\n";
    if (last) tail += "0\r\n\r\n";
    std::unique_lock lock(send_mu_);
    const size_t limit = c.pieces_->UnsentLimit();
    if (limit != 0) {
      // Only a client that takes nothing for the whole stall time counts as
      // gone: each byte it takes starts the time again.
      uint64_t seen = piece_progress_;
      long kernel = KernelUnsentLocked();
      auto deadline = Clock::now() + kPieceStall;
      while (sock_open_ && !pieces_stalled_ && piece_queued_bytes_ > limit) {
        const bool timed_out = piece_room_.wait_until(lock, deadline) == std::cv_status::timeout;
        if (piece_progress_ != seen) {
          seen = piece_progress_;
          kernel = KernelUnsentLocked();
          deadline = Clock::now() + kPieceStall;
        } else if (timed_out) {
          if (KernelMovedLocked(kernel)) {
            deadline = Clock::now() + kPieceStall;
          } else {
            pieces_stalled_ = true;  // FinishPieces cuts the connection
          }
        }
      }
    }
    if (!sock_open_ || pieces_stalled_) return false;
    piece_queued_bytes_ += lead.size() + bytes.size() + tail.size();
    exchange_bytes_ += bytes.size();
    QueuePieceLocked(std::move(lead));
    QueuePieceLocked(std::move(bytes));
    QueuePieceLocked(std::move(tail));
    bytes.clear();
    if (!piece_spare_.empty()) {
      bytes.swap(piece_spare_.back());
      piece_spare_.pop_back();
    }
    if (last) pieces_finished_ = true;
    if (piece_loop_idle_) {
      piece_loop_idle_ = false;
      net::post(exec_, Guard([this] { DrainPieces(); }));
    }
    return true;
  }

  // Under send_mu_: what the kernel holds of the answer that the client has
  // not taken yet, or -1 when it cannot tell. A client reading slowly may
  // take for minutes what lies in a large send buffer before the loop's
  // write can move again; this is how its reading is seen meanwhile.
  long KernelUnsentLocked() {
#ifdef TIOCOUTQ
    int n = 0;
    if (sock_open_ && ::ioctl(sock_.native_handle(), TIOCOUTQ, &n) == 0) return n;
#endif
    return -1;
  }
  // Under send_mu_: whether the client took bytes from the kernel since it
  // held `kernel`, which then becomes what it holds now.
  bool KernelMovedLocked(long& kernel) {
    const long now = KernelUnsentLocked();
    if (now < 0 || now == kernel) return false;
    kernel = now;
    return true;
  }

  void QueuePieceLocked(std::string bytes) {
    if (!bytes.empty()) piece_queue_.push_back(std::move(bytes));
  }

  // Worker, after the chain: the last chunk and the end, or the cut of an
  // answer that went wrong after pieces had left.
  void FinishPieces(ContextImpl& c) {
    std::string& rest = c.pieces_->buffer();
    if (!c.pieces_->failed()) {
      for (auto& fn : c.observers_) fn(rest);
      if (SendChunk(c, rest, true)) return;  // the loop ends the exchange
    }
    net::post(exec_, Guard([this] { Close(); }));
  }

  // Loop: writes the queued chunks as the socket takes them. Every byte it
  // takes counts at once, however little a write moved, so a worker waiting
  // for room, or a paced answer, goes on as soon as the client has read some.
  // The answer's end ends the exchange.
  void DrainPieces() {
    if (phase_ == Phase::kClosed) return;
    bool finished = false;
    {
      std::lock_guard lock(send_mu_);
      for (auto& p : piece_queue_) piece_out_.push_back(std::move(p));
      piece_queue_.clear();
      if (piece_out_.empty()) {
        if (pieces_finished_) {
          finished = true;
          piece_spare_.clear();
        } else {
          piece_loop_idle_ = true;
        }
      }
    }
    if (piece_out_.empty()) {
      if (finished) {
        phase_ = Phase::kWriting;
        AfterWrite(pieces_keep_);
      }
      return;
    }
    piece_bufs_.clear();
    size_t skip = piece_out_off_;
    for (const auto& p : piece_out_) {
      piece_bufs_.push_back(net::buffer(p) + skip);
      skip = 0;
    }
    sock_.async_write_some(piece_bufs_, Guard([this](error_code ec, size_t n) {
                             if (phase_ == Phase::kClosed) return;
                             if (ec) {
                               Close();
                               return;
                             }
                             TookPieces(n);
                             DrainPieces();
                           }));
  }

  // Loop, at a deadline: a parked paced answer whose client has taken some
  // of what the kernel holds since its stall time began is not stalled.
  bool PacedClientReads() {
    std::lock_guard lock(send_mu_);
    return paced_parked_ && KernelMovedLocked(paced_kernel_);
  }

  // Loop: the client took `n` more bytes of the answer in pieces.
  void TookPieces(size_t n) {
    const size_t took = n;
    std::shared_ptr<ContextImpl> resume;
    {
      std::lock_guard lock(send_mu_);
      piece_queued_bytes_ -= std::min(piece_queued_bytes_, n);
      if (n > 0) ++piece_progress_;
      while (n > 0 && !piece_out_.empty()) {
        std::string& front = piece_out_.front();
        const size_t left = front.size() - piece_out_off_;
        if (n < left) {
          piece_out_off_ += n;
          break;
        }
        n -= left;
        piece_out_off_ = 0;
        if (piece_spare_.size() < 2 && front.capacity() >= BodyWriter::kPieceBytes) {
          front.clear();
          piece_spare_.push_back(std::move(front));
        }
        piece_out_.pop_front();
      }
      piece_room_.notify_all();
      if (paced_parked_ && piece_queued_bytes_ <= paced_parked_->paced_limit_) {
        resume = std::move(paced_parked_);
        paced_parked_.reset();
      } else if (paced_parked_ && took > 0) {
        paced_kernel_ = KernelUnsentLocked();
        SetDeadline(Clock::now() + kPieceStall);
      }
    }
    if (resume) {
      ClearDeadline();
      srv_.pool.Post([self = shared_from_this(), resume] {
        try {
          self->PaceStep(resume);
        } catch (...) {
          self->Fault(std::current_exception(), false);
        }
      });
    } else if (deadline_ != Clock::time_point::max()) {
      ArmTimer();
    }
  }

  // Worker: the pieces of a paced answer (Context::BeginPacedBody), made and
  // sent while the client keeps up. Once more than the answer's limit waits
  // unwritten the step ends, holding no thread; the loop starts the next step
  // when the client has taken enough (TookPieces), and cuts a client that
  // takes nothing for kPieceStall meanwhile.
  void PaceStep(const std::shared_ptr<ContextImpl>& c) {
    PieceWriter& w = *c->pieces_;
    for (;;) {
      // Pieces leave once they are worth a chunk, so an answer that stays
      // small leaves whole, and one that fails early is still an answer.
      if (!w.Flush(BodyWriter::kPieceBytes)) return;  // gone: the loop closes it
      if (w.failed()) break;
      {
        std::lock_guard lock(send_mu_);
        if (!sock_open_) return;
        if (piece_queued_bytes_ > c->paced_limit_) {
          paced_parked_ = c;
          net::post(exec_, Guard([this] {
                      std::lock_guard held(send_mu_);
                      if (paced_parked_) {
                        paced_kernel_ = KernelUnsentLocked();
                        deadline_ = Clock::now() + kPieceStall;
                        ArmTimer();
                      }
                    }));
          return;
        }
      }
      const bool more = c->paced_next_(w);
      if (!w.active()) {
        // Nothing had left and the maker answered otherwise (an error).
        c->paced_next_ = nullptr;
        AnswerFromWorker(c);
        return;
      }
      if (w.failed()) break;
      if (!more) {
        c->paced_next_ = nullptr;
        FinishPieces(*c);
        return;
      }
    }
    // What went wrong after pieces had left: the client sees an answer that
    // ended early, never one that looks whole.
    c->paced_next_ = nullptr;
    net::post(exec_, Guard([this] { Close(); }));
  }

  // Loop: the answer a worker began to send; `sent` bytes are gone.
  void WriteRest(Outgoing out, size_t sent, error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      Close();
      return;
    }
    phase_ = Phase::kWriting;
    if (sent >= out.size()) {
      AfterWrite(out.keep);
      return;
    }
    if (sent < out.head.size()) {
      out_head_ = out.head.substr(sent);
      out_body_ = std::move(out.body);
    } else {
      out_head_.clear();
      out_body_ = out.body.substr(sent - out.head.size());
    }
    WriteOut(out.keep);
  }

  void WriteResponse(ContextImpl& c) {
    phase_ = Phase::kWriting;
    Outgoing out = Compose(c);
    out_head_ = std::move(out.head);
    out_body_ = std::move(out.body);
    WriteOut(out.keep);
  }

  void WriteOut(bool keep) {
    std::array<net::const_buffer, 2> bufs{net::buffer(out_head_), net::buffer(out_body_)};
    net::async_write(sock_, bufs, Guard([this, keep](error_code ec, size_t) {
                       if (phase_ == Phase::kClosed) return;
                       if (ec) {
                         Close();
                         return;
                       }
                       AfterWrite(keep);
                     }));
  }

  void AfterWrite(bool keep) {
    out_body_.clear();
    out_body_.shrink_to_fit();
    EndExchange();
    if (keep) {
      first_ = false;
      WaitRequest();
    } else {
      Linger();
    }
  }

  void AnswerErrorAndClose(int code, std::string_view text) {
    phase_ = Phase::kWriting;
    CancelTimer();
    std::string body = std::to_string(code) + " " + std::string(text);
    out_head_ = "HTTP/1.1 " + std::to_string(code) + " " + StatusText(code) +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
    net::async_write(sock_, net::buffer(out_head_), Guard([this](error_code ec, size_t) {
                       if (phase_ == Phase::kClosed) return;
                       if (ec) {
                         Close();
                         return;
                       }
                       Linger();
                     }));
  }

  // Closing with unread input would reset the connection and could destroy
  // the answer in flight: send FIN, then drain until the peer closes.
  void Linger() {
    phase_ = Phase::kLingering;
    SetInactive();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    ArmTimer(Clock::now() + kLinger);
    if (!reading_) ReadDiscard();
  }

  void ReadDiscard() {
    reading_ = true;
    sock_.async_read_some(net::buffer(discard_), Guard([this](error_code ec, size_t) {
                            reading_ = false;
                            if (phase_ == Phase::kClosed) return;
                            if (ec) {
                              Close();  // for a stream: the client is gone
                              return;
                            }
                            ReadDiscard();
                          }));
  }

  // What escaped a handler: one line in the log, and this connection ends.
  // On a worker the loop is asked to close it, as for any answer there.
  void Fault(std::exception_ptr e, bool on_loop) {
    try {
      srv_.Log("[Recovery] panic recovered: " + WhatOf(e) + " (connection)\n");
    } catch (...) {
      // Out of memory for the line: the close below matters more.
    }
    if (on_loop) {
      Close();
      return;
    }
    try {
      net::post(exec_, Guard([this] { Close(); }));
    } catch (...) {
      // Nothing left to reach the loop with; its deadline still closes it.
    }
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    SetInactive();
    CancelTimer();
    {
      std::lock_guard lock(send_mu_);  // never under a worker's send
      sock_open_ = false;
      error_code ec;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
    }
    piece_room_.notify_all();  // a worker waiting to queue a piece learns it is gone
    std::shared_ptr<ContextImpl> parked;  // a paced answer's maker ends with its client
    {
      std::lock_guard lock(send_mu_);
      parked = std::move(paced_parked_);
      paced_parked_.reset();
    }
    parked.reset();
    if (auto s = CurrentStream()) s->MarkClosed();
    EndExchange();
    srv_.Deregister(id_);
  }

  // The one place where the memory a large exchange leaves free goes back
  // to the system, a moment later (base/memory.hpp), whatever its handler.
  void EndExchange() {
    if (exchange_bytes_.exchange(0) >= kReleaseAfterBytes) base::ReleaseFreeMemorySoon();
  }

  Server& srv_;
  tcp::socket sock_;
  net::any_io_executor exec_;
  net::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timer_waiting_ = false;  // a wait is due at timer_.expiry()
  uint64_t timer_wait_ = 0;     // the current wait's number
  uint64_t id_ = 0;
  Phase phase_ = Phase::kIdle;
  bool active_ = false;
  bool first_ = true;
  bool reading_ = false;
  const Clock::time_point accepted_;
  Clock::time_point header_deadline_;
  Clock::time_point request_deadline_;
  std::string client_ip_;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  bool reading_body_ = false;  // Parse's goal: the whole request, not just its header
  Target target_;
  int version_ = 11;
  bool is_head_ = false;
  bool keep_alive_ = false;
  bool body_too_large_ = false;
  std::string out_head_;
  std::string out_body_;
  // Body bytes of the request in hand and of its answer so far: set by the
  // loop before the hand-off, added to by the worker as it sends.
  std::atomic<size_t> exchange_bytes_{0};
  // Guards the socket's descriptor between a worker's send and the loop's
  // close; `sock_open_` is written under it, by the loop only.
  std::mutex send_mu_;
  bool sock_open_ = true;
  // An answer in pieces (see SendChunk).
  bool pieces_head_sent_ = false;       // the worker's alone
  bool pieces_keep_ = false;            // set with the head, read by the loop after it
  bool pieces_finished_ = false;        // the last chunk is queued
  bool piece_loop_idle_ = true;         // the loop waits for chunks
  bool pieces_stalled_ = false;         // the client took nothing for kPieceStall
  size_t piece_queued_bytes_ = 0;       // queued or being written
  std::condition_variable piece_room_;  // under send_mu_: queued bytes fell, or the socket closed
  uint64_t piece_progress_ = 0;         // writes that took bytes, to tell a slow client from none
  std::vector<std::string> piece_queue_;
  std::deque<std::string> piece_out_;     // the loop's, being written
  size_t piece_out_off_ = 0;              // bytes of piece_out_'s first already written
  std::vector<std::string> piece_spare_;  // written buffers for the worker's next pieces
  std::vector<net::const_buffer> piece_bufs_;
  // A paced answer waiting for its client to take what it sent, and what
  // the kernel held of it when its stall time began.
  std::shared_ptr<ContextImpl> paced_parked_;
  long paced_kernel_ = -1;
  std::mutex stream_mu_;
  std::shared_ptr<StreamShared> stream_;
  bool stream_writing_ = false;
  std::string stream_out_;
  std::array<char, 1024> discard_{};
};

bool StreamShared::Enqueue(std::string_view bytes, bool last) {
  std::lock_guard lock(mu_);
  if (closing_ || closed_) return false;
  if (!head_queued_) {
    pending_ += head_;
    head_queued_ = true;
  }
  if (!bytes.empty() && !no_body_) {
    if (chunked_) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      pending_ += size;
      pending_.append(bytes);
      pending_ += "\r\n";
    } else {
      pending_.append(bytes);
    }
  }
  if (last) {
    if (chunked_ && !no_body_) pending_ += "0\r\n\r\n";
    closing_ = true;
  }
  auto conn = conn_.lock();
  if (!conn) {
    closed_ = true;
    return false;
  }
  if (pending_.size() > kMaxStreamBacklog) {
    closing_ = true;
    pending_.clear();
    conn->ForceClose();
    return false;
  }
  if (!flush_posted_) {
    flush_posted_ = true;
    conn->PostFlush();
  }
  return true;
}

void StreamShared::OnClose(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void StreamShared::MarkClosed() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    fns.swap(on_close_);
  }
  for (auto& fn : fns) {
    srv_.pool.Post([fn = std::move(fn), srv = &srv_] {
      try {
        fn();
      } catch (const std::exception& e) {
        srv->Log(std::string("[Recovery] panic recovered: ") + e.what() + "\n");
      } catch (...) {
        srv->Log("[Recovery] panic recovered: unknown exception\n");
      }
    });
  }
}

}  // namespace

void StartConnection(Server& srv, tcp::socket socket) {
  auto conn = std::make_shared<Connection>(srv, std::move(socket));
  uint64_t id = srv.Register(conn);
  net::post(conn->executor(), conn->Guard([conn = conn.get(), id] { conn->Start(id); }));
}

}  // namespace velquin::web
