// The engine: default steps, request dispatch, serving and shutdown.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>

#include "base/redact.hpp"
#include "base/time.hpp"
#include "internal/web/internal.hpp"

namespace velquin::web {

namespace {

// A bound on the pool, whatever the load: beyond a few dozen threads a
// thousand callers gain no throughput, only memory and scheduling cost, and
// the health routes and the accept loop run on the I/O threads regardless.
constexpr size_t kMaxWorkers = 48;
// A handler that blocks (an outgoing request, a locked database) holds its
// worker; the pool adds one after this long with the queue stuck.
constexpr std::chrono::microseconds kWorkerGrowAfter{1000};
constexpr std::chrono::seconds kWorkerIdleReap{30};

std::string LogStamp() {
  // "YYYY/MM/DD - hh:mm:ss"
  std::string s = base::LocalLogStamp();
  if (auto sp = s.find(' '); sp != std::string::npos) s.replace(sp, 1, " - ");
  return s;
}

std::string LoggedPath(const Server& s, const ContextImpl& c) {
  std::string p = s.log_path_redactor ? s.log_path_redactor(c.Path()) : c.Path();
  if (!c.RawQuery().empty()) {
    p.push_back('?');
    p.append(base::RedactQuery(c.RawQuery()));
  }
  return p;
}

std::string Pad(std::string s, size_t width, bool left) {
  // Widths count characters, not bytes ("µs").
  size_t chars = 0;
  for (unsigned char ch : s) chars += (ch & 0xC0) != 0x80;
  if (chars >= width) return s;
  std::string fill(width - chars, ' ');
  return left ? s + fill : fill + s;
}

}  // namespace

std::string WhatOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string AddressText(net::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return addr.to_string();
}

std::string Server::ClientAddress(const std::string& peer, const Headers& headers) const {
  if (!trusted_proxy || !trusted_proxy(peer)) return peer;
  // Each proxy appends the address it was reached from, so the hops read
  // left to right, later header lines further right. Only what the trusted
  // proxies appended counts: walking in from the right, the first hop that
  // is not trusted is the client, and what lies left of it is the client's
  // own word, never looked at.
  std::vector<std::string_view> hops;
  const auto [first, last] = headers.equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    const std::string_view line = it->second;
    size_t pos = 0;
    for (;;) {
      const size_t comma = line.find(',', pos);
      hops.push_back(base::TrimSpace(line.substr(pos, comma - pos)));
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  std::string leftmost = peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    boost::system::error_code ec;
    const auto addr = net::ip::make_address(std::string(*it), ec);
    if (ec) return peer;  // no proxy wrote this: the header says nothing sure
    std::string text = AddressText(addr);
    if (!trusted_proxy(text)) return text;
    leftmost = std::move(text);
  }
  return leftmost;
}

// As many workers as cores start at once: more would only contend.
Server::Server()
    : pool(std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16), kMaxWorkers,
           kWorkerGrowAfter, kWorkerIdleReap),
      log_sink(base::log::StdoutSink()) {
  pool.SetFaultReporter([this](const std::string& what) {
    Log("[Recovery] panic recovered: " + what + " (worker)\n");
  });
}

Server::~Server() = default;

void Server::Log(std::string_view text) {
  // Paths and error texts come from peers: the log's line rule applies here
  // too. Callers end their text with the line's own end.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::string line = base::log::Line(text);
  if (line.size() <= kAtomicLogLine) {
    std::shared_lock lock(log_mu);
    if (log_sink) log_sink(line);
    return;
  }
  std::unique_lock lock(log_mu);
  if (log_sink) log_sink(line);
}

uint64_t Server::Register(std::shared_ptr<Tracked> t) {
  std::lock_guard lock(mu);
  uint64_t id = next_id++;
  registry.emplace(id, std::move(t));
  return id;
}

void Server::Deregister(uint64_t id) {
  std::shared_ptr<Tracked> keep;  // released outside the lock
  std::lock_guard lock(mu);
  if (auto it = registry.find(id); it != registry.end()) {
    keep = std::move(it->second);
    registry.erase(it);
  }
  cv.notify_all();
}

void Server::AddActive(int delta) {
  std::lock_guard lock(mu);
  active += delta;
  if (active == 0) cv.notify_all();
}

bool Server::ShuttingDown() const {
  std::lock_guard lock(mu);
  return shutdown_started;
}

const std::vector<RouteInfo>& Engine::Routes() const { return impl_->routes; }

void Engine::RunInline(std::string_view method, std::string_view path) {
  impl_->inline_routes.insert(std::string(method) + " " + std::string(path));
}

void Engine::RunInlineWhen(std::string_view pattern, std::function<bool(Context&)> probe) {
  impl_->inline_probes[std::string(pattern)] = std::move(probe);
}

void Server::Route(ContextImpl& c) {
  if (auto m = trees.Match(c.method_, c.path_)) {
    c.handlers_ = std::move(m->handlers);
    c.full_path_ = std::move(m->full_path);
    c.params_ = std::move(m->params);
  } else {
    c.handlers_ = not_found_chain;
  }
}

bool Server::ProbeAllowsInline(ContextImpl& c) {
  if (c.handlers_ == not_found_chain) return false;
  auto it = inline_probes.find(c.full_path_);
  if (it == inline_probes.end()) return false;
  try {
    return it->second(c);
  } catch (...) {
    return false;  // the chain, on a worker, meets the fault under recovery
  }
}

void Server::RunChain(ContextImpl& c) {
  if (!c.handlers_) Route(c);
  c.index_ = -1;
  try {
    c.Next();
  } catch (...) {
    // Only when a step before recovery throws.
    Log("[Recovery] panic recovered: " + WhatOf(std::current_exception()) + "\n");
    c.AnswerInternalError();
  }
}

void Server::StartAccept() {
  auto& loop = *iocs[next_ioc++ % iocs.size()];
  acceptor->async_accept(loop, [this](boost::system::error_code ec, tcp::socket socket) {
    if (!ec) {
      out_of_descriptors = false;
      if (ShuttingDown()) {
        socket.close(ec);
        return;
      }
      try {
        StartConnection(*this, std::move(socket));
      } catch (...) {
        // That connection is gone with its socket; the next one is taken.
        Log("[Recovery] panic recovered: " + WhatOf(std::current_exception()) + " (accept)\n");
      }
      StartAccept();
      return;
    }
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    const bool no_fds = ec == net::error::no_descriptors ||
                        ec == boost::system::errc::too_many_files_open_in_system;
    const bool transient = no_fds || ec == net::error::no_buffer_space ||
                           ec == net::error::no_memory || ec == net::error::connection_aborted ||
                           ec == net::error::connection_reset;
    // Once per burst: the retries below would otherwise write a line every pause.
    if (no_fds && !out_of_descriptors) {
      out_of_descriptors = true;
      Log("[WEB] " + LogStamp() + " | accept: out of file descriptors (" + ec.message() +
          "); open connections are still served, new ones wait until some close\n");
    }
    if (!transient) {
      std::lock_guard lock(mu);
      serve_error = base::Error("accept: " + ec.message());
      cv.notify_all();
      return;
    }
    // Out of descriptors or buffers: back off instead of spinning.
    auto timer = std::make_shared<net::steady_timer>(acceptor->get_executor(),
                                                     std::chrono::milliseconds(50));
    timer->async_wait([this, timer](boost::system::error_code) {
      if (!ShuttingDown()) StartAccept();
    });
  });
}

void Server::RunLoop(net::io_context& loop) {
  // A handler's fault is caught where it runs; this is for one that escapes
  // from inside a library's operation. The loop goes on with the others.
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      Log("[Recovery] panic recovered: " + WhatOf(std::current_exception()) + " (I/O loop)\n");
    }
  }
}

void Server::StopIO() {
  // Let closes already posted run, within reason, before the loop stops.
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(2), [this] { return registry.empty(); });
  }
  works.clear();
  for (auto& loop : iocs) loop->stop();
  for (auto& t : io_threads) t.join();
  io_threads.clear();
}

// ---- Engine -----------------------------------------------------------------

Engine::Engine() : RouterGroup(this, "/", {}), impl_(std::make_unique<Impl>()) {
  Server* impl = impl_.get();
  // Request log.
  Use([impl](Context& ctx) {
    auto& c = static_cast<ContextImpl&>(ctx);
    const auto start = Clock::now();
    const std::string path = LoggedPath(*impl, c);
    c.Next();
    auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    if (latency > std::chrono::minutes(1))
      latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
    impl->Log("[WEB] " + LogStamp() + " | " + Pad(std::to_string(c.StatusCode()), 3, false) +
              " | " + Pad(FormatDuration(latency), 13, false) + " | " +
              Pad(c.ClientIP(), 15, false) + " | " + Pad(c.Method(), 7, true) + "  \"" + path +
              "\"\n");
  });
  // Recovery.
  Use([impl](Context& ctx) {
    auto& c = static_cast<ContextImpl&>(ctx);
    try {
      c.Next();
    } catch (...) {
      impl->Log("[Recovery] panic recovered: " + WhatOf(std::current_exception()) + "\n");
      // The method is the client's: a line never begins with it.
      impl->Log("[Recovery] " + c.Method() + " " + LoggedPath(*impl, c) + " HTTP/1." +
                std::to_string(c.http_version_ % 10) + "\n");
      c.AnswerInternalError();
      c.Abort();
    }
  });
}

Engine::~Engine() {
  bool need_shutdown = false;
  {
    std::lock_guard lock(impl_->mu);
    need_shutdown = impl_->serving && !impl_->shutdown_started;
  }
  if (need_shutdown) (void)Shutdown(std::chrono::milliseconds(0));
  impl_->StopIO();
  impl_->pool.Stop();
}

void Engine::SetLogWriter(base::log::Sink sink) {
  std::unique_lock lock(impl_->log_mu);
  impl_->log_sink = std::move(sink);
}

void Engine::SetLogPathRedactor(std::function<std::string(std::string_view)> redact) {
  impl_->log_path_redactor = std::move(redact);
}

void Engine::SetTrustedProxies(std::function<bool(std::string_view)> trusted) {
  impl_->trusted_proxy = std::move(trusted);
}

base::Status Engine::Serve(int listen_fd, const ServerOptions& options) {
  Server& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.shutdown_started || s.serving) {
      ::close(listen_fd);
      return base::fail("http: Server closed", base::ErrorKind::kClosed);
    }
    s.serving = true;
    s.options = options;
  }
  auto chain = std::make_shared<Chain>(middleware_);
  chain->push_back([](Context& c) {
    if (c.Written()) return;  // a middleware answered already
    c.Status(404);
    c.Header("Content-Type", "text/plain");
    c.Write("404 page not found");
  });
  s.not_found_chain = std::move(chain);

  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd);
    return base::fail("http: listener is not a socket");
  }
  boost::system::error_code ec;
  const int threads = std::max(1, options.io_threads);
  while (s.iocs.size() < static_cast<size_t>(threads)) {
    s.iocs.push_back(std::make_unique<net::io_context>(1));
  }
  s.acceptor.emplace(*s.iocs.front());
  s.acceptor->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listen_fd, ec);
  if (ec) {
    ::close(listen_fd);
    return base::fail("http: " + ec.message());
  }
  s.acceptor->non_blocking(true, ec);
  for (auto& loop : s.iocs) s.works.push_back(net::make_work_guard(*loop));
  net::post(s.acceptor->get_executor(), [&s] { s.StartAccept(); });
  for (auto& loop : s.iocs) s.io_threads.emplace_back([&s, l = loop.get()] { s.RunLoop(*l); });

  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&s] { return s.shutdown_started || s.serve_error.has_value(); });
  if (!s.shutdown_started && s.serve_error) return base::fail(*s.serve_error);
  return base::fail("http: Server closed", base::ErrorKind::kClosed);
}

base::Status Engine::Shutdown(std::chrono::milliseconds grace) {
  Server& s = *impl_;
  const auto deadline = Clock::now() + grace;
  std::vector<std::shared_ptr<Tracked>> conns;
  {
    std::lock_guard lock(s.mu);
    s.shutdown_started = true;
    s.cv.notify_all();
    if (!s.serving) return {};
    for (auto& [id, t] : s.registry) conns.push_back(t);
  }
  if (s.acceptor) {
    net::post(s.acceptor->get_executor(), [&s] {
      boost::system::error_code ec;
      s.acceptor->close(ec);
    });
  }
  for (auto& t : conns) t->CloseIfIdle();
  conns.clear();

  std::unique_lock lock(s.mu);
  if (s.cv.wait_until(lock, deadline, [&s] { return s.active == 0; })) return {};
  for (auto& [id, t] : s.registry) conns.push_back(t);
  lock.unlock();
  for (auto& t : conns) t->ForceClose();
  return base::fail("context deadline exceeded", base::ErrorKind::kTimeout);
}

}  // namespace velquin::web
