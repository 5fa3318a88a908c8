// Websocket connections after the upgrade: a read loop that hands messages
// to the worker pool one at a time, a write queue that sends frames in order
// with a per-frame deadline, read deadlines, and a close reported once.
// The socket is only touched on its I/O loop; user calls post to it.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "internal/web/internal.hpp"

namespace velquin::web {

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// Bounds the wait for the peer's close frame; Start switches the library's own timeouts off, so
// nothing else would end it.
constexpr std::chrono::seconds kCloseHandshakeLimit{5};
// 16 << 20 is 16,777,216 bytes of payload still queued; a frame that is already being written no
// longer counts.
constexpr size_t kMaxSendBacklog = 16 << 20;

// One queued frame. The payload is the text or, for kClose, the reason; code is read for kClose
// alone.
struct Op {
  enum Kind { kText, kPing, kClose } kind;
  std::string payload;
  int code = 1000;
};

std::string ErrorText(const error_code& ec) {
  if (ec == net::error::eof || ec == websocket::error::closed) return "unexpected EOF";
  return ec.message();
}

class WsConn;

// The user's handle. Holds no executor or socket, so it may outlive the
// connection (and the engine): it then reports closed.
class WsShared final : public WebSocket {
 public:
  explicit WsShared(Server& srv) : srv_(srv) {}

  // Takes no lock, so it has to run before the handle reaches user code; Start calls it ahead of
  // the accept.
  void Bind(std::weak_ptr<WsConn> conn) { conn_ = std::move(conn); }

  bool SendText(std::string_view text) override {
    return Enqueue(Op{Op::kText, std::string(text)});
  }
  bool SendPing() override { return Enqueue(Op{Op::kPing, {}}); }
  // The frame goes behind the ones already queued, which are still sent. Enqueue then refuses
  // everything later, so a second Close has no effect.
  void Close(int code, std::string_view reason) override {
    // Control frames carry at most 123 bytes of reason.
    Enqueue(Op{Op::kClose, std::string(reason.substr(0, 123)), code});
  }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void SetReadDeadline(std::chrono::milliseconds from_now) override;
  void OnMessage(std::function<void(std::string_view, bool)> fn) override {
    std::lock_guard lock(mu_);
    on_message_ = std::move(fn);
  }
  void OnPong(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    on_pong_ = std::move(fn);
  }
  void OnClose(std::function<void(int, std::string)> fn) override;

  // Connection side.
  std::optional<Op> TakeOp() {
    std::lock_guard lock(mu_);
    if (ops_.empty()) return std::nullopt;
    Op op = std::move(ops_.front());
    ops_.pop_front();
    backlog_ -= op.payload.size();
    return op;
  }
  // Returns a copy so that the handler runs without mu_ held; it can then call SendText or Close,
  // which lock the same non-recursive mutex.
  std::function<void(std::string_view, bool)> MessageHandler() {
    std::lock_guard lock(mu_);
    return on_message_;
  }
  std::function<void()> PongHandler() {
    std::lock_guard lock(mu_);
    return on_pong_;
  }
  void Finished(int code, std::string reason);

 private:
  bool Enqueue(Op op);

  Server& srv_;
  mutable std::mutex mu_;
  // Weak because WsConn owns this object through shared_; a strong pointer back would keep both
  // alive forever.
  std::weak_ptr<WsConn> conn_;
  std::deque<Op> ops_;
  // Sum of the payload sizes in ops_. Where ops_ is cleared this stays as it was, which does no
  // harm: closed_ is set there too and Enqueue tests that first.
  size_t backlog_ = 0;
  bool closed_ = false;  // no more frames accepted
  bool done_ = false;    // the connection ended
  int close_code_ = 0;
  std::string close_reason_;
  std::function<void(std::string_view, bool)> on_message_;
  std::function<void()> on_pong_;
  std::function<void(int, std::string)> on_close_;
};

class WsConn final : public Tracked, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(Server& srv, tcp::socket socket, WebSocketOptions options,
         std::function<void(std::shared_ptr<WebSocket>)> on_open)
      : srv_(srv),
        ws_(std::move(socket)),
        exec_(ws_.get_executor()),
        read_timer_(exec_),
        write_timer_(exec_),
        options_(std::move(options)),
        on_open_(std::move(on_open)),
        shared_(std::make_shared<WsShared>(srv)) {}

  // Every handler this connection gives its I/O loop runs inside this: what
  // escapes one ends this connection alone, with one line in the log. The
  // wrapper keeps the connection alive, so the handler may use `this`.
  template <typename Fn>
  auto OnLoop(Fn fn) {
    // shared_from_this throws unless a shared_ptr already owns the connection, so OnLoop cannot be
    // used from the constructor.
    return [self = shared_from_this(), fn = std::move(fn)](auto&&... args) mutable {
      try {
        fn(std::forward<decltype(args)>(args)...);
      } catch (...) {
        try {
          self->srv_.Log("[Recovery] panic recovered: " + WhatOf(std::current_exception()) +
                         " (websocket)\n");
        } catch (...) {
          // Out of memory for the line: the close below matters more.
        }
        self->Finish(1006, "internal error");
      }
    };
  }

  const net::any_io_executor& executor() const { return exec_; }

  // Strand.
  void Start(uint64_t id, beast_http::request<beast_http::string_body> req) {
    id_ = id;
    shared_->Bind(weak_from_this());
    // No handshake limit, no idle limit and no keep-alive pings from the library; deadlines come
    // from read_timer_ and write_timer_.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        // The library names itself unless a value is set.
        [](websocket::response_type& res) { res.set(beast_http::field::server, "velquin"); }));
    ws_.read_message_max(options_.read_limit);
    // The callback is stored inside ws_, so it captures a plain this; a shared_ptr would be a
    // cycle. It runs within a read on the I/O loop, so a slow OnPong handler holds up that loop,
    // unlike OnMessage, which runs on the pool.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto fn = shared_->PongHandler()) Guard("OnPong", fn);
    });
    req_ = std::move(req);
    ws_.async_accept(req_, OnLoop([this](error_code ec) {
                       req_ = {};
                       if (ec) {
                         Finish(1006, ErrorText(ec));
                         return;
                       }
                       // Zero or less means no initial deadline. Incoming messages do not extend
                       // it: with 60 s the connection ends 60 s after the accept unless the user
                       // calls SetReadDeadline in time.
                       if (options_.read_timeout.count() > 0) {
                         SetReadDeadline(Clock::now() + options_.read_timeout);
                       }
                       // Reading starts after on_open_ has returned, so message handlers set there
                       // miss nothing. Frames sent from inside it stay queued, because Flush does
                       // nothing until opened_ is set; the Flush after ReadLoop sends them.
                       srv_.pool.Post([self = shared_from_this()] {
                         self->Guard("websocket open", [&] { self->on_open_(self->shared_); });
                         // Frees whatever the callback captured instead of holding it for the life
                         // of the connection.
                         self->on_open_ = nullptr;
                         net::post(self->exec_, self->OnLoop([self] {
                           self->ReadLoop();
                           self->Flush();
                         }));
                       });
                     }));
  }

  void CloseIfIdle() override {}
  void ForceClose() override { Fail("server shutting down"); }
  // Ends the connection without a close handshake; any thread.
  void Fail(std::string reason) {
    // Posting is required, not just convenient: Enqueue calls this with the handle's mutex held,
    // and Finish leads to WsShared::Finished, which locks it again. Run inline, it would deadlock.
    // PostFlush depends on the same thing through TakeOp.
    net::post(exec_, OnLoop([this, reason = std::move(reason)] { Finish(1006, reason); }));
  }

  // Any thread: the loop sends what is queued, or moves the read deadline.
  void PostFlush() {
    net::post(exec_, OnLoop([this] { Flush(); }));
  }
  void PostReadDeadline(Clock::time_point deadline) {
    net::post(exec_, OnLoop([this, deadline] { SetReadDeadline(deadline); }));
  }

  // Strand: starts the next queued frame once the previous one is out.
  void Flush() {
    // The stream allows one write at a time, so a Flush during a write does nothing; OnWritten
    // calls Flush again and picks up what was queued meanwhile.
    if (done_ || writing_ || !opened_) return;
    auto op = shared_->TakeOp();
    if (!op) return;
    writing_ = true;
    // The write uses the payload in place without copying it, so it must live in a member until
    // the handler runs.
    current_ = std::move(*op);
    // The default argument lets one handler serve both async_write, which passes a size, and the
    // ping, which does not.
    auto on_written = OnLoop([this](error_code ec, size_t = 0) { OnWritten(ec); });
    switch (current_.kind) {
      case Op::kText:
        ArmWriteTimer(options_.write_timeout);
        ws_.text(true);
        ws_.async_write(net::buffer(current_.payload), on_written);
        break;
      case Op::kPing:
        ArmWriteTimer(options_.write_timeout);
        ws_.async_ping({}, [on_written](error_code ec) mutable { on_written(ec); });
        break;
      // writing_ stays set until the handshake ends, so no frame can follow the close. The pending
      // read may see the peer's close first; whichever handler reaches Finish first reports it.
      case Op::kClose:
        // The close completes when the peer's close frame arrives.
        ArmWriteTimer(kCloseHandshakeLimit);
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(current_.code),
                                                current_.payload),
                        OnLoop([this](error_code ec) { OnClosed(ec); }));
        break;
    }
  }

  void SetReadDeadline(Clock::time_point deadline) {
    if (done_) return;
    // Cancelling cannot recall a wait that has expired and whose handler is already queued with no
    // error. If that handler carries 3 and a new deadline raises read_gen_ to 4, it sees the
    // mismatch and returns instead of ending the connection.
    ++read_gen_;
    // The value WsShared::SetReadDeadline passes for zero or negative durations: no deadline at
    // all.
    if (deadline == Clock::time_point::max()) {
      read_timer_.cancel();
      return;
    }
    read_timer_.expires_at(deadline);
    read_timer_.async_wait(OnLoop([this, gen = read_gen_](error_code ec) {
      if (ec || gen != read_gen_) return;
      Finish(1006, "i/o timeout");
    }));
  }

 private:
  // Runs user code and logs what it throws. Unlike OnLoop it leaves the connection open, so a
  // throwing open or pong handler does not end it.
  template <typename Fn>
  void Guard(std::string_view what, Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      srv_.Log("[Recovery] panic recovered: " + std::string(e.what()) + " (" + std::string(what) +
               ")\n");
    } catch (...) {
      srv_.Log("[Recovery] panic recovered: unknown exception (" + std::string(what) + ")\n");
    }
  }

  void ArmWriteTimer(std::chrono::milliseconds limit) {
    // Raised before the limit is checked, so an older wait is void even when the new frame has no
    // limit.
    ++write_gen_;
    if (limit.count() <= 0) return;
    write_timer_.expires_after(limit);
    write_timer_.async_wait(OnLoop([this, gen = write_gen_](error_code ec) {
      if (ec || gen != write_gen_) return;
      Finish(1006, "i/o timeout");
    }));
  }
  void CancelWriteTimer() {
    ++write_gen_;
    write_timer_.cancel();
  }

  // Entered once after the open callback and again after each message handler, so at most one read
  // is pending. On a finished connection the chain stops here and lets go of its reference.
  void ReadLoop() {
    opened_ = true;
    if (done_) return;
    ws_.async_read(rbuf_, OnLoop([this](error_code ec, size_t) { OnRead(ec); }));
  }

  void OnRead(error_code ec) {
    if (done_) return;
    if (ec == websocket::error::closed) {
      FinishWithPeerReason();
      return;
    }
    if (ec == websocket::error::message_too_big) {
      Finish(1006, "websocket: read limit exceeded");
      return;
    }
    if (ec) {
      Finish(1006, ErrorText(ec));
      return;
    }
    std::string msg = beast::buffers_to_string(rbuf_.data());
    // The read appends to rbuf_; without this the next message would begin with the bytes of this
    // one.
    rbuf_.consume(rbuf_.size());
    const bool is_text = ws_.got_text();
    // Taken when the message arrives, so a handler set later applies from the next message on.
    // With none set the message is dropped and reading goes on.
    auto fn = shared_->MessageHandler();
    // The next read waits for this message's handler: order is kept and a
    // slow handler slows its own client only.
    srv_.pool.Post([self = shared_from_this(), fn = std::move(fn), msg = std::move(msg), is_text] {
      bool failed = false;
      if (fn) {
        try {
          fn(msg, is_text);
        } catch (const std::exception& e) {
          self->srv_.Log("[Recovery] panic recovered: " + std::string(e.what()) +
                         " (websocket message)\n");
          failed = true;
        } catch (...) {
          self->srv_.Log("[Recovery] panic recovered: unknown exception (websocket message)\n");
          failed = true;
        }
      }
      // Queued behind frames already waiting, and without effect if the user has closed before.
      // Reading continues meanwhile, so the peer's close frame can still arrive.
      if (failed) self->shared_->Close(1011, "internal error");
      net::post(self->exec_, self->OnLoop([self] { self->ReadLoop(); }));
    });
  }

  void OnWritten(error_code ec) {
    writing_ = false;
    CancelWriteTimer();
    // Finish closes the socket, which completes a pending write with an error; that late result
    // must not be reported again.
    if (done_) return;
    if (ec) {
      Finish(1006, ErrorText(ec));
      return;
    }
    Flush();
  }

  void OnClosed(error_code ec) {
    writing_ = false;
    CancelWriteTimer();
    if (done_) return;
    if (ec) {
      Finish(1006, ErrorText(ec));
      return;
    }
    FinishWithPeerReason();
  }

  void FinishWithPeerReason() {
    const auto& r = ws_.reason();
    // 1005 is the standard code for a close frame that carried no status.
    int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
    Finish(code, std::string(r.reason.data(), r.reason.size()));
  }

  // The one way a connection ends, whatever the cause; runs on the loop. done_ is set first, so
  // the first code and reason win and the count and registration are undone once.
  void Finish(int code, std::string reason) {
    if (done_) return;
    done_ = true;
    ++read_gen_;
    read_timer_.cancel();
    CancelWriteTimer();
    // Errors are ignored because the peer may be gone already. Closing makes pending operations
    // complete, and their handlers then drop their references to the connection.
    error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    shared_->Finished(code, std::move(reason));
    srv_.AddActive(-1);
    srv_.Deregister(id_);
  }

  Server& srv_;
  websocket::stream<tcp::socket> ws_;
  // Built from ws_ and used to build the timers, so the order of these members matters.
  net::any_io_executor exec_;
  net::steady_timer read_timer_;
  net::steady_timer write_timer_;
  uint64_t read_gen_ = 0;
  uint64_t write_gen_ = 0;
  uint64_t id_ = 0;
  WebSocketOptions options_;
  std::function<void(std::shared_ptr<WebSocket>)> on_open_;
  std::shared_ptr<WsShared> shared_;
  beast_http::request<beast_http::string_body> req_;
  beast::flat_buffer rbuf_;
  Op current_{Op::kText, {}};
  bool opened_ = false;
  bool writing_ = false;
  bool done_ = false;
};

// True means queued, not sent. The lock is held across the push and the post, so frames from
// several threads go out in the order they were queued.
bool WsShared::Enqueue(Op op) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (op.kind == Op::kClose) closed_ = true;
  auto conn = conn_.lock();
  if (!conn) {
    closed_ = true;
    return false;
  }
  backlog_ += op.payload.size();
  // Exactly the limit is accepted. With 16,777,000 bytes queued, a text of 300 makes 16,777,300
  // and ends the whole connection rather than dropping that one frame.
  if (backlog_ > kMaxSendBacklog) {
    // A client that stops reading does not get to hold our memory.
    closed_ = true;
    ops_.clear();
    conn->Fail("websocket: send queue overflow");
    return false;
  }
  ops_.push_back(std::move(op));
  conn->PostFlush();
  return true;
}

void WsShared::SetReadDeadline(std::chrono::milliseconds from_now) {
  // Fixed here, before posting, so time spent waiting for the loop does not lengthen it.
  const auto deadline = from_now.count() > 0 ? Clock::now() + from_now : Clock::time_point::max();
  std::lock_guard lock(mu_);
  if (done_) return;
  if (auto conn = conn_.lock()) {
    conn->PostReadDeadline(deadline);
  }
}

// Before the end the handler is stored, replacing an earlier one, and later runs on the pool.
// After the end it runs at once on the caller's thread, outside the lock, with the saved code and
// reason.
void WsShared::OnClose(std::function<void(int, std::string)> fn) {
  if (!fn) return;
  int code = 0;
  std::string reason;
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      on_close_ = std::move(fn);
      return;
    }
    code = close_code_;
    reason = close_reason_;
  }
  fn(code, std::move(reason));
}

// Setting done_ and taking on_close_ under one lock settles a race with OnClose: the handler is
// either stored in time and taken here, or OnClose sees done_ and calls it itself.
void WsShared::Finished(int code, std::string reason) {
  std::function<void(int, std::string)> fn;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    closed_ = true;
    ops_.clear();
    close_code_ = code;
    close_reason_ = reason;
    fn = std::move(on_close_);
    // User handlers often capture the handle itself; dropping them breaks that cycle so the handle
    // can be freed.
    on_message_ = nullptr;
    on_pong_ = nullptr;
  }
  if (!fn) return;
  srv_.pool.Post([fn = std::move(fn), code, reason = std::move(reason), srv = &srv_] {
    try {
      fn(code, reason);
    } catch (const std::exception& e) {
      srv->Log("[Recovery] panic recovered: " + std::string(e.what()) + " (websocket close)\n");
    } catch (...) {
      srv->Log("[Recovery] panic recovered: unknown exception (websocket close)\n");
    }
  });
}

}  // namespace

void StartWebSocket(Server& srv, tcp::socket socket,
                    beast_http::request<beast_http::string_body> req, WebSocketOptions options,
                    std::function<void(std::shared_ptr<WebSocket>)> on_open) {
  auto conn =
      std::make_shared<WsConn>(srv, std::move(socket), std::move(options), std::move(on_open));
  // Counted and registered before Start, because Finish undoes both and needs the id that Register
  // returns.
  srv.AddActive(1);
  uint64_t id = srv.Register(conn);
  conn->Start(id, std::move(req));
}

}  // namespace velquin::web
