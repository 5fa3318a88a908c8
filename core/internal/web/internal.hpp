// Internals of the web framework shared by its .cpp files: the route trees,
// the worker pool, the request context and the engine's state. Owned by the
// web package; nothing outside core/internal/web includes this.
// Threads: Trees are built before serving and read-only afterwards.
// WorkerPool is thread-safe. A ContextImpl is used by one thread at a time
// (the I/O loop routing it, the worker running its chain and composing the
// answer, then the loop again for a stream or upgrade). Engine::Impl
// (a Server) guards its connection registry and counters with `mu`.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "internal/web/web.hpp"

namespace velquin::web {

namespace net = boost::asio;
namespace beast_http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

using Chain = std::vector<HandlerFunc>;
using Params = std::vector<std::pair<std::string, std::string>>;

// ---- Route trees ------------------------------------------------------------

struct RouteMatch {
  std::shared_ptr<const Chain> handlers;
  std::string full_path;
  Params params;
};

// One tree per method; nodes are path segments.
class Trees {
 public:
  Trees();
  ~Trees();
  // Throws std::logic_error for a malformed pattern or one that conflicts
  // with a registered route.
  void Add(std::string_view method, const std::string& pattern,
           std::shared_ptr<const Chain> handlers);
  std::optional<RouteMatch> Match(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> roots_;
};

// Joins a group prefix and a relative path the way routes are written:
// cleaned, with the relative path's trailing slash kept.
std::string JoinPaths(std::string_view absolute, std::string_view relative);

// ---- Worker pool --------------------------------------------------------------

// Runs request chains and callbacks. Up to `core_threads` workers start at
// once as tasks arrive. A worker whose task has run longer than `grow_after`
// and that has slept in the kernel for a whole `grow_after` without waking
// (waiting on a peer, a lock or a timer, not merely waiting for a CPU or
// queueing briefly at a lock), or whose task has run 50 times as long, counts
// as stuck; one waiting its turn at a resource few callers share (marked by
// base::TurnWait: the database connection) never does, since another thread
// would only queue behind it. While tasks wait, a supervisor keeps
// `core_threads` workers that are not stuck (up to `max_threads` in all). So
// short tasks run on few threads that do not contend, blocking tasks never
// hold up the others for long, and a crowd at the database adds no threads.
// A worker ends after `idle_reap` without work.
class WorkerPool {
 public:
  WorkerPool(size_t core_threads, size_t max_threads, std::chrono::microseconds grow_after,
             std::chrono::milliseconds idle_reap);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A task posted after Stop is dropped. Tasks catch their own faults; what
  // escapes one goes to the reporter set here (before any task is posted).
  void Post(std::function<void()> task);
  void SetFaultReporter(std::function<void(const std::string&)> report) {
    on_fault_ = std::move(report);
  }
  // Runs what is queued, then joins every worker. Not from a worker thread.
  void Stop();
  size_t Threads() const;

 private:
  struct Task {
    std::chrono::steady_clock::time_point queued;
    std::function<void()> fn;
  };
  struct Worker {
    std::thread thread;
    int tid = 0;  // 0 until the thread runs
    // Raised while the task waits its turn at the database (base::TurnWait).
    std::atomic<int> turn_waits{0};
    // When the worker's current task started; max() while it has none.
    std::chrono::steady_clock::time_point busy_since = std::chrono::steady_clock::time_point::max();
  };
  using WorkerList = std::list<Worker>;

  // The supervisor's last look at a sleeping worker (its own state alone).
  struct Sample {
    std::chrono::steady_clock::time_point since;  // the task's start
    uint64_t slices = 0;
  };

  void Run(WorkerList::iterator self);
  void Supervise();
  void spawnLocked();

  std::function<void(const std::string&)> on_fault_;
  const size_t core_threads_;
  const size_t max_threads_;
  const std::chrono::microseconds grow_after_;
  const std::chrono::milliseconds idle_reap_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::condition_variable grow_cv_;
  std::deque<Task> queue_;
  // queue_.size(), for spinning workers to watch without the lock.
  std::atomic<size_t> queued_{0};
  size_t idle_ = 0;
  size_t spinning_ = 0;
  bool stopping_ = false;
  bool supervisor_parked_ = false;
  std::thread supervisor_;
  WorkerList workers_;
  std::unordered_map<int, Sample> samples_;  // by thread id; the supervisor's alone
  // Threads of workers that ended, joined by the next Post or Stop.
  std::vector<std::thread> exited_;
};

// ---- Text helpers -------------------------------------------------------------

// %XX decoding; `plus_is_space` for query text. nullopt for a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);
// Query pairs in order; pairs with bad escapes are skipped.
Params ParseQuery(std::string_view raw);
// Durations written like "1.234567ms", "850ns", "2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Reason phrase for a status code.
std::string StatusText(int code);
// IMF-fixdate of now, for the Date header.
std::string HttpDate();
bool ValidHeaderName(std::string_view name);
// Content-Type for a body written without one.
std::string SniffContentType(std::string_view body);
bool BodyAllowedForStatus(int code);
// The text of a caught exception, for the log.
std::string WhatOf(std::exception_ptr e);

// ---- Request context ------------------------------------------------------------

class ContextImpl;

// What a context needs from the connection carrying it.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Worker thread, during the chain.
  virtual std::shared_ptr<EventStream> StartStream(Headers headers) = 0;
  // Worker thread, during the chain of an answer in pieces: sends one chunk
  // of `bytes` (after the answer's head, the first time), as much as the
  // socket takes at once, and queues the rest for the I/O loop, taking
  // `bytes` over then. Never waits. False once the client is gone.
  virtual bool SendPiece(ContextImpl& c, std::string& bytes) = 0;
  // Any thread, during the chain: the peer has closed its side, or the
  // connection is closed. Never waits.
  virtual bool PeerClosed() = 0;
};

// The writer behind Context::BeginBody.
class PieceWriter final : public BodyWriter {
 public:
  // `chunked`: pieces leave as chunks; otherwise they are gathered into the
  // context's body and leave whole.
  PieceWriter(ContextImpl& c, bool chunked) : c_(c), chunked_(chunked) {}
  bool Flush(size_t min_bytes) override;
  bool Cancel() override;

  // Neither cancelled nor gathered into the context's body.
  bool active() const { return !cancelled_; }
  bool chunked() const { return chunked_; }
  // Some piece (and so the head) has left.
  bool sent() const { return sent_; }
  // The answer cannot end well: the connection is cut after the chain.
  bool failed() const { return failed_; }
  void Fail() { failed_ = true; }
  std::string& buffer() { return buf_; }

 private:
  ContextImpl& c_;
  const bool chunked_;
  bool sent_ = false;
  bool failed_ = false;
  bool gone_ = false;
  bool cancelled_ = false;
};

class ContextImpl final : public Context {
 public:
  enum class Mode { kNormal, kStream, kUpgrade };

  ContextImpl() = default;

  const std::string& Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  const std::string& RawQuery() const override { return raw_query_; }
  const std::string& FullPath() const override { return full_path_; }
  std::string Param(std::string_view name) const override;
  std::optional<std::string> GetQuery(std::string_view key) const override;
  std::string GetHeader(std::string_view name) const override;
  const Headers& RequestHeaders() const override { return req_headers_; }
  std::string ClientIP() const override { return client_ip_; }
  bool IsTLS() const override { return false; }
  const std::string& Host() const override { return host_; }
  bool ClientGone() const override { return exchange_ != nullptr && exchange_->PeerClosed(); }
  bool RunsInline() const override { return !on_worker_; }

  base::Result<std::string> Body() override;
  void SetBodyLimit(int64_t bytes) override;
  int64_t BodyLimit() const override { return body_limit_; }

  void Set(const std::string& key, std::any value) override;
  const std::any* Get(const std::string& key) const override;

  void Next() override;
  void Abort() override;
  bool IsAborted() const override;

  void Status(int code) override;
  int StatusCode() const override { return status_; }
  void Header(std::string_view name, std::string_view value) override;
  void AddHeader(std::string_view name, std::string_view value) override;
  std::string ResponseHeader(std::string_view name) const override;
  const Headers& ResponseHeaders() const override { return resp_headers_; }
  bool Written() const override { return written_; }
  void Write(std::string_view bytes) override;
  void WriteOwned(std::string bytes) override;
  void AddWriteObserver(std::function<void(std::string_view)> fn) override;
  bool ResetAnswer(Headers headers) override;

  BodyWriter& BeginBody(int code, std::string_view content_type) override;
  BodyWriter& BeginPacedBody(int code, std::string_view content_type, size_t unsent_limit,
                             std::function<bool(BodyWriter&)> next) override;
  void Stream(std::function<void(std::shared_ptr<EventStream>)> on_open) override;
  base::Status UpgradeWebSocket(const WebSocketOptions& options,
                                std::function<void(std::shared_ptr<WebSocket>)> on_open) override;

  // Recovery's answer: 500, no body, earlier headers kept; later steps can
  // no longer change the status or body. An answer whose pieces have begun
  // to leave is cut instead.
  void AnswerInternalError();
  // After the chain: an answer in pieces of which nothing has left becomes
  // an ordinary body (sent with its length; a paced one is made whole here
  // first); true when pieces remain to be ended on the wire, or a paced
  // answer to be made and sent.
  bool SettlePieces();

  // Request, filled by the connection before the chain runs.
  std::string method_;
  std::string path_;
  std::string raw_query_;
  std::string full_path_;
  std::string host_;
  std::string client_ip_;
  int http_version_ = 11;
  Headers req_headers_;
  Params params_;
  std::string body_;
  bool body_too_large_ = false;  // the body passed the server's read cap
  int64_t body_limit_ = 0;
  Exchange* exchange_ = nullptr;
  // The chain runs on a worker, which may send an answer in pieces itself.
  bool on_worker_ = false;
  beast_http::request<beast_http::string_body> beast_request_;  // kept for the websocket handshake

  // Flow.
  std::shared_ptr<const Chain> handlers_;
  int64_t index_ = -1;

  // Response.
  int status_ = 200;
  Headers resp_headers_;
  std::string resp_body_;
  bool written_ = false;
  bool committed_ = false;  // answered by recovery
  std::vector<std::function<void(std::string_view)>> observers_;
  std::unique_ptr<PieceWriter> pieces_;  // set by BeginBody
  // A paced answer's maker and what may wait unwritten before it is asked
  // for more; the maker runs on one worker at a time.
  std::function<bool(BodyWriter&)> paced_next_;
  size_t paced_limit_ = 0;
  Mode mode_ = Mode::kNormal;
  std::shared_ptr<EventStream> stream_;
  WebSocketOptions ws_options_;
  std::function<void(std::shared_ptr<WebSocket>)> ws_on_open_;

 private:
  std::map<std::string, std::any> keys_;
  mutable std::optional<Params> query_cache_;
};

// ---- Engine state -----------------------------------------------------------------

// A connection (HTTP or websocket) the engine can close at shutdown.
class Tracked {
 public:
  virtual ~Tracked() = default;
  // Both post to the connection's I/O loop; callable from any thread.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
};

// The serving state behind an Engine; connections hold a reference to it.
struct Server {
  Server();
  ~Server();

  // Matches the route (once; RunChain does it when nobody did before).
  void Route(ContextImpl& c);
  // I/O thread, after Route: whether the route's probe lets this request's
  // chain run here. A probe that throws says no.
  bool ProbeAllowsInline(ContextImpl& c);
  // Worker thread (or the I/O thread for an inline chain): runs the chain.
  void RunChain(ContextImpl& c);
  // One line to the log writer, under base::log::Line's rule.
  void Log(std::string_view line);

  // Registry. Register returns the id Deregister takes.
  uint64_t Register(std::shared_ptr<Tracked> t);
  void Deregister(uint64_t id);
  // Active connections hold shutdown back; idle ones are closed at once.
  void AddActive(int delta);
  bool ShuttingDown() const;

  void StartAccept();
  // An I/O thread's body: runs the loop until it is stopped, whatever a
  // handler throws.
  void RunLoop(net::io_context& loop);
  void StopIO();

  // One loop per I/O thread, each connection on one of them, so a
  // connection's handlers never run at once and need no strand. Declared
  // first: destroyed last, after everything that may hold sockets.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  Trees trees;
  // Every registered route in the order of registration.
  std::vector<RouteInfo> routes;
  ServerOptions options;
  WorkerPool pool;
  std::shared_ptr<const Chain> not_found_chain;
  // "METHOD path" of static routes whose chains never block; fixed before serving.
  std::unordered_set<std::string> inline_routes;
  // Route pattern -> the probe deciding which of its requests run inline;
  // fixed before serving.
  std::unordered_map<std::string, std::function<bool(Context&)>> inline_probes;

  // Lines up to kAtomicLogLine bytes reach the sink under a shared hold, side
  // by side: one write of a whole line of that size is never split or
  // interleaved, on a pipe or a file. Longer lines, and a change of sink, take
  // it alone, so the request log does not make the I/O threads queue.
  static constexpr size_t kAtomicLogLine = 4096;
  std::shared_mutex log_mu;
  base::log::Sink log_sink;
  // Fixed before serving; empty shows paths as they are.
  std::function<std::string(std::string_view)> log_path_redactor;
  // Fixed before serving; empty trusts no proxy.
  std::function<bool(std::string_view)> trusted_proxy;
  // The request's client: `peer`, or the one a trusted proxy names.
  std::string ClientAddress(const std::string& peer, const Headers& headers) const;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool shutdown_started = false;
  std::optional<base::Error> serve_error;
  int active = 0;
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Tracked>> registry;

  std::optional<tcp::acceptor> acceptor;
  size_t next_ioc = 0;  // touched only by the acceptor's loop
  // Accepting fails for lack of descriptors, and that was logged; cleared by
  // the next accept. Touched only by the acceptor's loop.
  bool out_of_descriptors = false;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> works;
  std::vector<std::thread> io_threads;
};

struct Engine::Impl : Server {};

// An address in the form ClientIP gives it: an IPv4-mapped IPv6 address as
// the IPv4 address it stands for.
std::string AddressText(net::ip::address addr);

// Starts serving an accepted socket (connection.cpp).
void StartConnection(Server& srv, tcp::socket socket);

// Takes over an upgraded socket (websocket.cpp). Runs on the socket's I/O loop.
void StartWebSocket(Server& srv, tcp::socket socket,
                    beast_http::request<beast_http::string_body> req, WebSocketOptions options,
                    std::function<void(std::shared_ptr<WebSocket>)> on_open);

}  // namespace velquin::web
