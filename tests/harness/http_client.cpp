/*
 * Blocking clients over one loopback TCP connection each, for plain HTTP, event streams and
 * websockets. Each client's State owns its own io_context, socket and read buffer, and after the
 * connect each network step is an asynchronous operation that Await drives to completion on the
 * calling thread. Await closes the socket when time runs out, so a timed-out wait costs the
 * connection. HTTP traffic goes through BuildRequest on the way out and ToResponse on the way
 * back; bytes read past one answer stay in the buffer for the next. The event-stream client parses
 * body bytes into a text backlog and cuts events from it.
 */
#include "tests/harness/http_client.hpp"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

#include "base/ascii.hpp"

namespace velquin::test {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

using base::ascii::EqualFold;

// Runs one asynchronous operation to its end; past the time-out the socket
// is closed, which ends the operation.
template <typename Initiate>
error_code Await(net::io_context& ioc, tcp::socket& sock, std::chrono::milliseconds timeout,
                 Initiate&& init) {
  // Stays empty until the handler runs, which tells "not finished" from "finished without error".
  std::optional<error_code> result;
  // The trailing pack swallows extra handler arguments, such as a byte count, so one lambda fits
  // reads, writes and handshakes.
  init([&result](error_code ec, auto&&...) { result = ec; });
  // An io_context that ran out of work stays stopped, so without the restart a second Await on it
  // would return at once and run nothing.
  ioc.restart();
  ioc.run_for(timeout);
  if (result) return *result;
  error_code ignored;
  sock.close(ignored);
  // The handler refers to result and to the caller's locals. Running until the cancelled operation
  // has delivered its handler keeps it from firing in a later Await, after those are gone.
  ioc.restart();
  ioc.run();
  return net::error::timed_out;
}

// Connects synchronously, outside Await and its time-out. The socket stays bound to ioc, which
// must outlive it.
tcp::socket Connect(net::io_context& ioc, int port) {
  tcp::socket sock(ioc);
  error_code ec;
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
               ec);
  if (ec) throw std::runtime_error("connect: " + ec.message());
  return sock;
}

http::request<http::string_body> BuildRequest(int port, const std::string& method,
                                              const std::string& target, const HeaderList& headers,
                                              const std::string& body) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, "Host")) has_host = true;
    // insert keeps repeated names as separate header lines, where set would leave only the last.
    req.insert(k, v);
  }
  if (!has_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // prepare_payload writes the Content-Length. A POST, PUT or PATCH with an empty body goes
  // through here too and announces a length of 0, while a GET without a body carries no length.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    req.prepare_payload();
  }
  return req;
}

// Moves the body out of res, so res must not be read for it afterwards. Repeated headers are kept,
// in the order received.
HttpResponse ToResponse(http::response<http::string_body>& res) {
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  out.keep_alive = res.keep_alive();
  return out;
}

}  // namespace

// An absent header and one with an empty value both give ""; HasHeader tells them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// ---- HttpConnection -----------------------------------------------------------

struct HttpConnection::State {
  explicit State(int p) : port(p), sock(ioc) {}
  int port;
  // Declared before the socket, which is built from it and must be destroyed first.
  net::io_context ioc;
  tcp::socket sock;
  beast::flat_buffer buf;
  int connects = 0;
  void EnsureOpen() {
    if (sock.is_open()) return;
    sock = Connect(ioc, port);
    // Bytes left over from the old connection would otherwise be parsed as the start of the new
    // one's first answer.
    buf.clear();
    // Reached only after a successful connect, since Connect throws on failure. The constructor's
    // own connection counts, so two requests over one kept-alive connection leave it at 1.
    ++connects;
  }
};

HttpConnection::HttpConnection(int port) : s_(std::make_unique<State>(port)) { s_->EnsureOpen(); }
HttpConnection::~HttpConnection() = default;

int HttpConnection::connects() const { return s_->connects; }

HttpResponse HttpConnection::Request(const std::string& method, const std::string& target,
                                     const HeaderList& headers, const std::string& body,
                                     std::chrono::milliseconds timeout) {
  s_->EnsureOpen();
  auto req = BuildRequest(s_->port, method, target, headers, body);
  error_code ec = Await(s_->ioc, s_->sock, timeout,
                        [&](auto handler) { http::async_write(s_->sock, req, handler); });
  if (ec) throw std::runtime_error("write: " + ec.message());
  return ReadAnswer(method == "HEAD", timeout);
}

HttpResponse HttpConnection::ReadResponse(std::chrono::milliseconds timeout) {
  return ReadAnswer(false, timeout);
}

HttpResponse HttpConnection::ReadAnswer(bool head, std::chrono::milliseconds timeout) {
  // A parser serves one message, so each answer gets a new one, while buf carries any bytes
  // already read beyond it.
  http::response_parser<http::string_body> parser;
  // Lifts Beast's default limit on body size, so large answers can be read.
  parser.body_limit(boost::none);
  // An answer to HEAD may carry a Content-Length with no body after it; without skip the read
  // would wait for bytes that never come.
  if (head) parser.skip(true);
  error_code ec = Await(s_->ioc, s_->sock, timeout, [&](auto handler) {
    http::async_read(s_->sock, s_->buf, parser, handler);
  });
  if (ec) {
    s_->sock.close(ec);
    throw std::runtime_error("read: " + ec.message());
  }
  HttpResponse out = ToResponse(parser.get());
  // A closed socket is what makes EnsureOpen reconnect for the next request.
  if (!out.keep_alive) s_->sock.close(ec);
  return out;
}

void HttpConnection::WriteRaw(std::string_view bytes) {
  s_->EnsureOpen();
  error_code ec = Await(s_->ioc, s_->sock, kSafetyNet, [&](auto handler) {
    net::async_write(s_->sock, net::buffer(bytes.data(), bytes.size()), handler);
  });
  if (ec) throw std::runtime_error("write: " + ec.message());
}

std::string HttpConnection::ReadUntilClosed(std::chrono::milliseconds timeout) {
  // An earlier ReadResponse may have pulled in more than its answer; those bytes come first in the
  // stream.
  std::string out = beast::buffers_to_string(s_->buf.data());
  s_->buf.clear();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 4096> chunk;
  while (s_->sock.is_open()) {
    // The time-out covers the whole call: each round gets only what is left of it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    size_t got = 0;
    error_code ec = Await(s_->ioc, s_->sock, left, [&](auto handler) {
      // Await drops the byte count, so this wrapper stores it before passing the error on.
      s_->sock.async_read_some(net::buffer(chunk), [&got, handler](error_code e, size_t n) mutable {
        got = n;
        handler(e);
      });
    });
    // Appended before the error check, so bytes delivered by the last read are kept; a read that
    // brought none leaves got at 0.
    out.append(chunk.data(), got);
    if (ec) break;
  }
  error_code ignored;
  s_->sock.close(ignored);
  return out;
}

// True for an orderly end or a reset. Arriving data or a time-out gives false, and any byte read
// here is discarded. The socket is closed in every case, so this is the last check on a
// connection.
bool HttpConnection::ClosedByPeer(std::chrono::milliseconds timeout) {
  std::array<char, 256> chunk;
  error_code ec = Await(s_->ioc, s_->sock, timeout, [&](auto handler) {
    s_->sock.async_read_some(net::buffer(chunk), handler);
  });
  const bool closed = ec == net::error::eof || ec == net::error::connection_reset;
  s_->sock.close(ec);
  return closed;
}

HttpResponse Request(int port, const std::string& method, const std::string& target,
                     const HeaderList& headers, const std::string& body) {
  HttpConnection conn(port);
  return conn.Request(method, target, headers, body);
}

JSONAnswer CallJSON(int port, const std::string& method, const std::string& target,
                    const std::string& body, HeaderList headers) {
  // Takes its own copy of headers to append to. An empty body sends no Content-Type.
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  auto r = Request(port, method, target, headers, body);
  return {r.status, std::move(r.body)};
}

// ---- EventStreamClient ----------------------------------------------------------

struct EventStreamClient::State {
  net::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  HttpResponse head;
  // Body text received but not yet returned as events; it may end in the middle of one.
  std::string pending;
  bool ended = false;
};

EventStreamClient::EventStreamClient(int port, const std::string& target, const HeaderList& headers,
                                     std::chrono::milliseconds timeout)
    : s_(std::make_unique<State>()) {
  s_->sock = Connect(s_->ioc, port);
  HeaderList h = headers;
  h.emplace_back("Accept", "text/event-stream");
  auto req = BuildRequest(port, "GET", target, h, "");
  error_code ec = Await(s_->ioc, s_->sock, timeout,
                        [&](auto handler) { http::async_write(s_->sock, req, handler); });
  if (ec) throw std::runtime_error("write: " + ec.message());
  s_->parser.body_limit(boost::none);
  // Reads only the head, as the body of an event stream may never end; Next continues with the
  // same parser and buffer.
  ec = Await(s_->ioc, s_->sock, timeout, [&](auto handler) {
    http::async_read_header(s_->sock, s_->buf, s_->parser, handler);
  });
  if (ec) throw std::runtime_error("read head: " + ec.message());
  auto& res = s_->parser.get();
  s_->head.status = static_cast<int>(res.result_int());
  for (const auto& f : res)
    s_->head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

EventStreamClient::~EventStreamClient() = default;

const HttpResponse& EventStreamClient::head() const { return s_->head; }
bool EventStreamClient::Ended() const { return s_->ended; }

// Returns a buffered event before looking at the socket, so events that arrived together come out
// one per call, even after the stream ended. An unfinished block at the end is never returned. For
// example, "event: a\ndata: 1\ndata: 2\n\n" gives event "a" with data "1\n2".
std::optional<SseEvent> EventStreamClient::Next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (size_t end = s_->pending.find("\n\n"); end != std::string::npos) {
      std::string block = s_->pending.substr(0, end);
      s_->pending.erase(0, end + 2);
      SseEvent ev;
      bool any_data = false;
      size_t pos = 0;
      // The last line has no newline of its own: nl becomes block.size() and pos ends one past it,
      // which stops the loop.
      while (pos <= block.size()) {
        size_t nl = block.find('\n', pos);
        if (nl == std::string::npos) nl = block.size();
        std::string_view line(block.data() + pos, nl - pos);
        pos = nl + 1;
        size_t colon = line.find(':');
        std::string_view field = line.substr(0, colon);
        std::string_view value =
            colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
        // Only one space after the colon is dropped; further ones belong to the value.
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (field == "event") ev.event = value;
        if (field == "data") {
          // Tracked by a flag rather than by ev.data being empty, so an empty first data line
          // still counts: "data:" then "data: x" gives "\nx".
          if (any_data) ev.data.push_back('\n');
          ev.data.append(value);
          any_data = true;
        }
      }
      return ev;
    }
    if (s_->ended || s_->parser.is_done()) {
      s_->ended = true;
      return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    error_code ec = Await(s_->ioc, s_->sock, left, [&](auto handler) {
      http::async_read_some(s_->sock, s_->buf, s_->parser, handler);
    });
    s_->pending += s_->parser.get().body();
    // The parser appends to this string, so text left in it would be added to pending again on the
    // next round.
    s_->parser.get().body().clear();
    if (ec) {
      s_->ended = true;
      // The final read may have completed an event; then the loop goes round once more to return
      // it.
      if (s_->pending.find("\n\n") == std::string::npos) return std::nullopt;
    }
  }
}

void EventStreamClient::Close() {
  error_code ec;
  s_->sock.shutdown(tcp::socket::shutdown_both, ec);
  s_->sock.close(ec);
  s_->ended = true;
}

// ---- WebSocketClient --------------------------------------------------------------

struct WebSocketClient::State {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  int close_code = 0;
  tcp::socket& sock() { return beast::get_lowest_layer(ws); }
};

WebSocketClient::WebSocketClient(int port, const std::string& target, const HeaderList& headers)
    : s_(std::make_unique<State>()) {
  s_->sock() = Connect(s_->ioc, port);
  // The decorator is stored in the stream, so it holds its own copy of headers. With set, a
  // repeated name keeps its last value.
  s_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  // Filled in when the server answers without upgrading, so the exception can name the HTTP
  // status.
  websocket::response_type res;
  error_code ec = Await(s_->ioc, s_->sock(), kSafetyNet, [&](auto handler) {
    s_->ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), target, handler);
  });
  if (ec) {
    throw std::runtime_error("websocket handshake: " + ec.message() + " (status " +
                             std::to_string(res.result_int()) + ")");
  }
}

WebSocketClient::~WebSocketClient() = default;

void WebSocketClient::SendText(std::string_view text) {
  s_->ws.text(true);
  error_code ec = Await(s_->ioc, s_->sock(), kSafetyNet, [&](auto handler) {
    s_->ws.async_write(net::buffer(text.data(), text.size()), handler);
  });
  if (ec) throw std::runtime_error("websocket write: " + ec.message());
}

std::optional<std::string> WebSocketClient::Read(std::chrono::milliseconds timeout) {
  if (!s_->sock().is_open()) return std::nullopt;
  error_code ec = Await(s_->ioc, s_->sock(), timeout,
                        [&](auto handler) { s_->ws.async_read(s_->buf, handler); });
  if (ec) {
    // Only a close handshake yields a code; a time-out or a dropped connection leaves close_code
    // as it was.
    if (ec == websocket::error::closed) s_->close_code = s_->ws.reason().code;
    error_code ignored;
    s_->sock().close(ignored);
    return std::nullopt;
  }
  std::string out = beast::buffers_to_string(s_->buf.data());
  // async_read appends to the buffer, so an unconsumed message would become the start of the next
  // one.
  s_->buf.consume(s_->buf.size());
  return out;
}

int WebSocketClient::CloseCode() const { return s_->close_code; }

// Sends the close frame and waits for the peer's, then closes the socket whatever the outcome. A
// second call does nothing, and CloseCode is not changed here.
void WebSocketClient::Close(int code, std::string_view reason) {
  if (!s_->sock().is_open()) return;
  (void)Await(s_->ioc, s_->sock(), kSafetyNet, [&](auto handler) {
    s_->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                       handler);
  });
  error_code ignored;
  s_->sock().close(ignored);
}

}  // namespace velquin::test
