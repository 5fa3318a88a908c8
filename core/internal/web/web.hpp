// Our HTTP server framework over Boost.Beast: an engine with global
// middleware, route groups, one route tree per method, a request context,
// JSON answers, server-sent event streams and websocket upgrades.
//
// Threads: connections are driven asynchronously by a small I/O thread pool,
// so an idle keep-alive connection, an open event stream or an open websocket
// holds no thread. Each request's middleware chain and handler run on a
// separate, growing pool of worker threads, so a handler that blocks (a
// database wait, an outgoing request of 30 s) never stalls other connections.
// A Context belongs to one request and is used by one thread at a time. The
// route table is built before serving and read-only afterwards. EventStream
// and WebSocket objects are thread-safe: Send may be called from any thread.
// Memory: once an exchange whose request body and answer moved more than
// 1 MiB has ended, what it left free is handed back to the system a moment
// later (base/memory.hpp), so no handler needs to ask for it.
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace velquin::web {

class Context;
using HandlerFunc = std::function<void(Context&)>;

// Header names compare without regard to letter case.
using CaseInsensitiveLess = base::ascii::LessFold;
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// ---- Server-sent events -------------------------------------------------

// An open text/event-stream answer. The status line and headers leave with
// the first event written. Every Send is flushed at once.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Writes "event:<name>\ndata:<data>\n\n". Returns false once the client is gone.
  virtual bool Send(std::string_view event, std::string_view data) = 0;
  // Raw bytes, for streams of another shape.
  virtual bool Write(std::string_view bytes) = 0;
  // Runs once when the client goes away or the server shuts down (at once if
  // that already happened). The stream is then closed.
  virtual void OnClose(std::function<void()> fn) = 0;
  virtual bool Closed() const = 0;
  // Ends the answer from our side.
  virtual void Close() = 0;
};

// ---- Websockets -----------------------------------------------------------

struct WebSocketOptions {
  size_t read_limit = 0;                          // largest message accepted; 0: no limit
  std::chrono::milliseconds read_timeout{0};      // 0: none; renewed by SetReadDeadline
  std::chrono::milliseconds write_timeout{0};     // per frame written; 0: none
  // The origin test; absent accepts every origin.
  std::function<bool(const Context&)> check_origin;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues a text frame; false when the connection is closed.
  virtual bool SendText(std::string_view text) = 0;
  virtual bool SendPing() = 0;
  // Close frame with a code and reason; the connection closes afterwards.
  virtual void Close(int code = 1000, std::string_view reason = {}) = 0;
  virtual bool Closed() const = 0;
  // Read deadline from now; a read past it ends the connection.
  virtual void SetReadDeadline(std::chrono::milliseconds from_now) = 0;
  // Handlers; set them in the on_open callback, before the first read.
  virtual void OnMessage(std::function<void(std::string_view message, bool is_text)> fn) = 0;
  virtual void OnPong(std::function<void()> fn) = 0;
  // Runs once when the connection ends: code and reason of the peer's close
  // frame, or 1006 with the error text for a broken or timed-out connection.
  virtual void OnClose(std::function<void(int code, std::string reason)> fn) = 0;
};

// ---- Answers written in pieces ----------------------------------------------

// The body of an answer too large to hold whole (a long list), written while
// it is made. The handler appends to Buffer() and calls Flush now and then;
// over HTTP/1.1 each flush leaves as a chunk (the answer then carries
// "Transfer-Encoding: chunked" instead of a length), sent while the handler
// writes on, so writing and sending overlap. HTTP/1.0, HEAD and answers run
// on the I/O thread gather the pieces and leave as one body with its length.
// Used by one thread at a time until the chain returns: the handler's, or a
// thread it hands the writer to and waits for.
class BodyWriter {
 public:
  // What a flush waits for before it sends: big enough that the per-chunk
  // cost vanishes, small enough to stay in the caches.
  static constexpr size_t kPieceBytes = 128 << 10;

  virtual ~BodyWriter() = default;
  // The text the next flush hands over.
  std::string& Buffer() { return buf_; }
  // Hands Buffer's bytes over once they are at least `min_bytes` long.
  // False once the client is gone: the rest need not be written.
  virtual bool Flush(size_t min_bytes = kPieceBytes) = 0;
  // Drops the answer when nothing of it has left yet: true, and the handler
  // answers as if it had never begun (an error, say). False once pieces have
  // left: the connection is then cut after the chain, so the client sees an
  // answer that ended early rather than one that looks whole.
  virtual bool Cancel() = 0;
  // From now on a flush over HTTP/1.1 waits while more than `bytes` of
  // earlier pieces are still unwritten (a client reading slower than the
  // handler writes), so the answer is never held whole; the wait holds the
  // handler's thread, and a client that takes nothing for a minute counts as
  // gone. 0, the default, never waits: a slow client then holds memory
  // rather than a thread.
  void LimitUnsent(size_t bytes) { unsent_limit_ = bytes; }
  size_t UnsentLimit() const { return unsent_limit_; }

 protected:
  std::string buf_;
  size_t unsent_limit_ = 0;
};

// ---- Request context --------------------------------------------------------

// The content type of every JSON answer.
inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

class Context {
 public:
  virtual ~Context() = default;

  // Request.
  virtual const std::string& Method() const = 0;
  virtual const std::string& Path() const = 0;         // URL path, without the query
  virtual const std::string& RawQuery() const = 0;     // text after "?", undecoded
  virtual const std::string& FullPath() const = 0;     // the matched route's pattern, "" when none
  virtual std::string Param(std::string_view name) const = 0;  // ":name" / "*name" value (catch-all keeps its "/")
  virtual std::optional<std::string> GetQuery(std::string_view key) const = 0;  // first value, decoded
  std::string Query(std::string_view key) const { return GetQuery(key).value_or(""); }
  virtual std::string GetHeader(std::string_view name) const = 0;   // "" when absent
  virtual const Headers& RequestHeaders() const = 0;
  // The connecting address, or the client a trusted proxy names
  // (Engine::SetTrustedProxies).
  virtual std::string ClientIP() const = 0;
  virtual std::string UserAgent() const { return GetHeader("User-Agent"); }
  virtual bool IsTLS() const = 0;
  virtual const std::string& Host() const = 0;
  // True once the client has closed its side of the connection (or the
  // connection is gone): a long handler stops early rather than work for no
  // one. A client that only half-closes counts as gone too. Never waits; any
  // thread of the request.
  virtual bool ClientGone() const = 0;
  // The chain runs on the I/O thread (Engine::RunInline, RunInlineWhen): a
  // step must not wait for anything.
  virtual bool RunsInline() const { return false; }

  // Body. Fails with "http: request body too large" (kind kTooLarge) past the
  // request's limit, which BodyLimit gives.
  virtual base::Result<std::string> Body() = 0;
  virtual void SetBodyLimit(int64_t bytes) = 0;
  virtual int64_t BodyLimit() const = 0;

  // Values set by middleware for later steps.
  virtual void Set(const std::string& key, std::any value) = 0;
  virtual const std::any* Get(const std::string& key) const = 0;

  // Flow.
  virtual void Next() = 0;
  virtual void Abort() = 0;
  virtual bool IsAborted() const = 0;
  void AbortWithStatus(int code) {
    Status(code);
    Abort();
  }
  void AbortWithStatusJSON(int code, const nlohmann::ordered_json& body) {
    JSON(code, body);
    Abort();
  }

  // Response. The answer is sent when the chain returns; headers may be set
  // until then.
  virtual void Status(int code) = 0;
  virtual int StatusCode() const = 0;   // 200 until set
  virtual void Header(std::string_view name, std::string_view value) = 0;  // set (replace); empty value deletes
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  virtual std::string ResponseHeader(std::string_view name) const = 0;
  virtual const Headers& ResponseHeaders() const = 0;
  virtual bool Written() const = 0;     // a body was written or a stream/upgrade started
  virtual void Write(std::string_view bytes) = 0;  // appends to the body
  // The same, taking the bytes over rather than copying them when the body
  // is still empty (large answers).
  virtual void WriteOwned(std::string bytes) = 0;
  // Sees every body byte written after it is installed (the error logger's copy).
  virtual void AddWriteObserver(std::function<void(std::string_view)> fn) = 0;
  // Starts the answer over, with status 200, `headers` and no body, when
  // nothing of it has left (no piece sent, no stream or websocket begun, no
  // answer of recovery's): true. False otherwise, and nothing changes. A step
  // that learns after the chain that the request could not be served (the
  // database turned it away) answers with it whatever the handler wrote.
  virtual bool ResetAnswer(Headers headers) = 0;

  // JSON with the sidecar's text rules (base/json.hpp); content type
  // kJSONContentType.
  void JSON(int code, const nlohmann::ordered_json& body);
  void JSON(int code, const nlohmann::json& body);
  void Data(int code, std::string_view content_type, std::string_view bytes);
  void Data(int code, std::string_view content_type, std::string&& bytes);
  void String(int code, std::string_view text);  // text/plain; charset=utf-8

  // Starts an answer with `code`, the headers set so far and `content_type`
  // (unless one is set), whose body the returned writer takes in pieces.
  // Headers set after the first piece has left are not sent. The writer
  // lives until the chain returns, when its last piece ends the answer.
  virtual BodyWriter& BeginBody(int code, std::string_view content_type) = 0;
  // The same for an answer made a piece at a time after the chain has
  // returned, holding no thread while its client is slow: what the handler
  // wrote to the writer leaves first; then `next`, on a worker, appends the
  // next piece to Buffer() and answers true while more follow, false after
  // the last. It is called again, on some worker, only once the client has
  // taken all but `unsent_limit` bytes of what was sent, so a slow client
  // holds its connection and those bytes alone; one that takes nothing for a
  // minute, or leaves, ends the answer, and `next` is dropped without being
  // called again. `next` calls Cancel on a failure: the answer is then cut
  // (or, when nothing has left, answered 500). HTTP/1.0 and HEAD answers are
  // made whole, on the handler's worker, after the chain.
  virtual BodyWriter& BeginPacedBody(int code, std::string_view content_type,
                                     size_t unsent_limit,
                                     std::function<bool(BodyWriter&)> next) = 0;
  // Starts a text/event-stream answer with status 200 and the stream headers
  // set so far; `on_open` runs on the worker thread before the chain returns
  // and usually subscribes and hands the stream to the publisher. The
  // connection is held without a thread until the stream closes.
  virtual void Stream(std::function<void(std::shared_ptr<EventStream>)> on_open) = 0;

  // Upgrades to a websocket once the chain has returned. Fails (answering
  // 400 or 403 with a plain text) when the request is no websocket handshake
  // or the origin test refuses it; the error is returned for logging.
  virtual base::Status UpgradeWebSocket(const WebSocketOptions& options,
                                        std::function<void(std::shared_ptr<WebSocket>)> on_open) = 0;
};

// ---- Binding ---------------------------------------------------------------

// Reads the body as JSON. Errors carry the reader's message (or the body
// limit's), ready for a 400 answer.
base::Result<nlohmann::ordered_json> BindJSON(Context& c);

// "Key: '<Record>.<Field>' Error:Field validation for '<Field>' failed on the
// 'required' tag", one line per missing field, joined by "\n".
std::string RequiredFieldsMessage(std::string_view record, std::span<const std::string> fields);

// ---- Routing -----------------------------------------------------------------

class Engine;

// A registered route: its method and its pattern, group prefix included.
struct RouteInfo {
  std::string Method;
  std::string Path;
};

class RouterGroup {
 public:
  RouterGroup& Use(HandlerFunc middleware);
  // A sub-group: prefix joined to this group's, middleware after this group's.
  RouterGroup& Group(std::string_view relative_path);

  void Handle(std::string_view method, std::string_view path, std::vector<HandlerFunc> handlers);
  void GET(std::string_view path, HandlerFunc h) { Handle("GET", path, {std::move(h)}); }
  void POST(std::string_view path, HandlerFunc h) { Handle("POST", path, {std::move(h)}); }
  void PUT(std::string_view path, HandlerFunc h) { Handle("PUT", path, {std::move(h)}); }
  void DELETE(std::string_view path, HandlerFunc h) { Handle("DELETE", path, {std::move(h)}); }
  void PATCH(std::string_view path, HandlerFunc h) { Handle("PATCH", path, {std::move(h)}); }
  // Every method of the framework's list (GET, POST, PUT, PATCH, HEAD, OPTIONS,
  // DELETE, CONNECT, TRACE).
  void Any(std::string_view path, HandlerFunc h);

  const std::string& BasePath() const { return prefix_; }

 private:
  friend class Engine;
  RouterGroup(Engine* engine, std::string prefix, std::vector<HandlerFunc> middleware)
      : engine_(engine), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
  Engine* engine_;
  std::string prefix_;
  std::vector<HandlerFunc> middleware_;
  std::vector<std::unique_ptr<RouterGroup>> children_;
};

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};   // whole request; never cuts a handler or stream
  std::chrono::milliseconds idle_timeout{120000};  // between requests of a kept-alive connection
  size_t max_header_bytes = 1 << 20;
  int64_t max_body_bytes = 20 << 20;  // read cap; a larger body fails Body() with the limit error
  int io_threads = 2;
};

class Engine : public RouterGroup {
 public:
  // The framework's two default steps come first: the request log (one line
  // per request to the log writer, the values of secret query names redacted
  // as base/redact.hpp says) and recovery (an exception escaping the chain
  // answers 500 with no body and is logged).
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Where the request log and recovery reports go (default: standard output).
  // The sink is called from several I/O and worker threads at once for lines
  // of up to 4,096 bytes, one whole line a call, and alone for longer ones; it
  // must keep each call's line whole (one write(2) does).
  void SetLogWriter(base::log::Sink sink);
  // Rewrites a request path before the request log or a recovery report shows
  // it, for routes whose path carries a secret. Call before Serve.
  void SetLogPathRedactor(std::function<std::string(std::string_view path)> redact);
  // The proxies whose X-Forwarded-For names the client (none by default):
  // `trusted` is asked about an address in its usual text form ("10.0.0.1",
  // "2001:db8::1") and must not block. On a connection from a trusted proxy
  // ClientIP is the right-most address of the header that is not itself
  // trusted, or the left-most when all are; a header that is absent or holds
  // anything but bare addresses leaves the connecting address. Call before
  // Serve.
  void SetTrustedProxies(std::function<bool(std::string_view address)> trusted);

  // Marks a static route whose whole chain, middleware included, never blocks
  // (no database, no outgoing call, no waiting): it runs on the I/O thread
  // without the hand-off to a worker. Call before Serve.
  void RunInline(std::string_view method, std::string_view path);
  // The same for a route's requests that `probe` accepts, every method. The
  // probe runs on the I/O thread after routing (params are set), before any
  // step; it must not block, and says whether this request's whole chain
  // will finish without blocking. It may leave values (Set) for the handler.
  // Requests it refuses go to a worker as usual. `pattern` is the route as
  // registered, prefix included. Call before Serve.
  void RunInlineWhen(std::string_view pattern, std::function<bool(Context&)> probe);

  // Serves on an already bound, listening socket until Shutdown. Returns the
  // error kClosed ("http: Server closed") after a shutdown, another error when
  // serving fails.
  base::Status Serve(int listen_fd, const ServerOptions& options);

  // Stops accepting, closes idle connections and waits for active requests,
  // streams and websockets up to the grace; then closes everything. Fails
  // with "context deadline exceeded" when the grace ran out.
  base::Status Shutdown(std::chrono::milliseconds grace);

  // Every route registered so far, in the order of registration. Not to be
  // called while routes are still being added from another thread.
  const std::vector<RouteInfo>& Routes() const;

 private:
  friend class RouterGroup;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velquin::web
