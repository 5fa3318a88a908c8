/*
 * Runs an HTTP or HTTPS server inside the test process and records what clients send it. A
 * constructor sets the addresses or TLS and then calls Start, which binds, spawns an Accept
 * coroutine per address and starts the threads last. An accepted socket gets a Connection
 * coroutine on its own strand, where Serve loops: read a request, let Dispatch record it and
 * choose a registered handler or a canned route, write the answer. What the test's thread and the
 * server's threads share is guarded by one mutex. The certificate chain and the gzip data the
 * tests need are made here too.
 */
#include "tests/harness/test_servers.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "base/ascii.hpp"

namespace velquin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// '+' becomes a space and "%41" becomes 'A'. A '%' with fewer than two characters after it is
// kept, so "50%" stays "50%".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Reads a leading integer and ignores the rest, so "12ab" gives 12. Text that does not begin with
// a number, or a number too large for int, leaves the fallback in v.
int to_int(std::string_view s, int fallback = 0) {
  int v = fallback;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "/redirect/302/2" gives "redirect", "302" and "2"; "/" gives one empty part. The parts are views
// into path, so its string must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts;
}

// Turns an OpenSSL free function into a unique_ptr deleter, so keys and certificates are released
// even when check throws halfway through.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// The value "hash" is computed from cert's public key and "keyid:always" copies the issuer's key
// identifier, so both must be in place before the call.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate stores its own copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns the certificate unsigned: the caller adds its remaining extensions and then signs. A
// null issuer makes it self-issued, with its own subject as issuer and no authority key
// identifier.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // X.509 numbers versions from zero: 2 means version 3, the one that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a clock slightly behind does not reject it as not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The BIO owns the bytes data points to; the returned string copies them before the BIO is
  // freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so the TLS constructor can load
  // it without a password callback.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Used when an answer sets no reason of its own. A code outside the list, such as 429, is sent as
// "429 Status".
std::string reason_for(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// ---- requests -----------------------------------------------------------------

std::string ServerRequest::Header(std::string_view name) const {
  // The first match wins when a header is repeated. A missing header and an empty one both give
  // ""; HeaderCount tells them apart.
  for (const auto& [k, v] : headers) {
    if (base::ascii::EqualFold(k, name)) return v;
  }
  return "";
}

size_t ServerRequest::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += base::ascii::EqualFold(h.first, name) ? 1 : 0;
  return n;
}

std::string ServerRequest::Path() const { return target.substr(0, target.find('?')); }

// For "/x?abs&n=1", "abs" gives "", "n" gives "1" and "z" gives nullopt. A repeated key gives its
// first value.
std::optional<std::string> ServerRequest::Query(std::string_view key) const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(target).substr(q + 1);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    auto eq = pair.find('=');
    // Without '=' eq is npos and the whole pair is the key. Keys are decoded before the
    // comparison, so callers pass them in plain form.
    if (percent_decode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    pos = amp + 1;
  }
  return std::nullopt;
}

// ---- certificates ----------------------------------------------------------

TestCertificate TestCertificate::Generate(const std::vector<std::string>& names) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  check(ca_key && leaf_key, "key generation");

  Cert ca = make_cert(ca_key.get(), "Velquin Test CA", nullptr, 1);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The signature covers the extensions, so they must all be added before this; a later change
  // would invalidate it. The same holds for the leaf below.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  // With no names the leaf is called "localhost" and gets no subject alternative name.
  const std::string cn = names.empty() ? std::string("localhost") : names.front();
  Cert leaf = make_cert(leaf_key.get(), cn.c_str(), ca.get(), 2);
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    const bool ip =
        n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != std::string::npos;
    san += (ip ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san.c_str());
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "leaf signature");

  return TestCertificate{pem_of(ca.get()), pem_of(leaf.get()), pem_of(leaf_key.get())};
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The single deflate call below must fit its whole output here; if it did not, rc would differ
  // from Z_STREAM_END and Gzip would throw. deflateBound gives the worst case for the settings
  // just initialised.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// ---- the server -----------------------------------------------------------

struct TestHttpServer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  std::vector<std::string> addresses{"127.0.0.1"};
  // Accept keeps a reference to its acceptor, so each one sits on the heap, where growth of the
  // vector does not move it.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::optional<ssl::context> tls;
  std::vector<std::thread> threads;
  int port = 0;

  // Guards the fields from handlers to idle_timeout. The address list, tls and port are settled
  // before the threads start and are read without it.
  mutable std::mutex mu;
  mutable std::condition_variable closed_cv;
  std::map<std::string, ServerHandler> handlers;
  std::vector<ServerRequest> requests;
  std::vector<std::string> alpn;
  // Neither count ever goes down: connections rises when a connection begins and closed once its
  // socket is gone.
  size_t connections = 0;
  size_t closed = 0;
  std::chrono::milliseconds idle_timeout{0};

  std::string Base() const {
    return std::string(tls ? "https" : "http") + "://" + addresses.front() + ":" +
           std::to_string(port);
  }

  // Answers paths that have no registered handler, from the request and fixed fields alone, so it
  // runs without the lock.
  ServerResponse Canned(const ServerRequest& r) const {
    const std::string path = r.Path();
    const auto parts = split_path(path);
    ServerResponse res;
    auto echo = [&] {
      // Pairs in an array keep the order and the repeats of headers, which a JSON object would
      // lose.
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [k, v] : r.headers) headers.push_back({k, v});
      nlohmann::json doc = {{"method", r.method},
                            {"target", r.target},
                            {"version", r.version},
                            {"headers", headers},
                            {"body", r.body}};
      res.headers.emplace_back("Content-Type", "application/json");
      // With the default error handler dump throws on invalid UTF-8; replacing the bad bytes lets
      // a binary body be echoed too.
      res.body = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return res;
    };
    const std::string_view first = parts.empty() ? std::string_view() : parts[0];
    if (path == "/echo") return echo();
    // Counts down to an echo: "/redirect/307/2" points to "/redirect/307/1", then
    // "/redirect/307/0", which echoes. With "abs" in the query each Location is a full URL and
    // passes "abs=1" on to the next hop.
    if (first == "redirect" && parts.size() == 3) {
      const int code = to_int(parts[1], 302);
      const int n = to_int(parts[2]);
      if (n <= 0) return echo();
      const bool abs = r.Query("abs").has_value();
      std::string loc = "/redirect/" + std::to_string(code) + "/" + std::to_string(n - 1);
      if (abs) loc = Base() + loc + "?abs=1";
      res.status = code;
      res.headers.emplace_back("Location", loc);
      res.body = "redirecting";
      return res;
    }
    if (path == "/redirect-to") {
      res.status = to_int(r.Query("status").value_or("302"), 302);
      res.headers.emplace_back("Location", r.Query("url").value_or("/echo"));
      return res;
    }
    if (path == "/gzip") {
      const int size = to_int(r.Query("size").value_or("1000"), 1000);
      std::string plain;
      // The letters repeat every 26 bytes, so a test can work out the expected text from the size:
      // 28 gives a to z, then "ab".
      for (int i = 0; i < size; ++i) plain.push_back(static_cast<char>('a' + i % 26));
      res.headers.emplace_back("Content-Encoding", "gzip");
      res.headers.emplace_back("Content-Type", "text/plain");
      res.body = Gzip(plain);
      return res;
    }
    if (first == "bytes" && parts.size() == 2) {
      res.body.assign(static_cast<size_t>(to_int(parts[1])), 'x');
      return res;
    }
    // "/cut/100/10" announces 100 bytes, sends 10 and closes, so the client sees a body that ends
    // early.
    if (first == "cut" && parts.size() == 3) {
      res.declared_length = static_cast<size_t>(to_int(parts[1]));
      res.body.assign(static_cast<size_t>(to_int(parts[2])), 'x');
      res.close_after = true;
      return res;
    }
    if (first == "slow" && parts.size() == 2) {
      res.delay = std::chrono::milliseconds(to_int(parts[1]));
      res.body = "slow";
      return res;
    }
    if (first == "status" && parts.size() == 2) {
      res.status = to_int(parts[1], 200);
      res.reason = r.Query("reason").value_or("");
      res.body = "status";
      return res;
    }
    if (path == "/cookies") {
      res.headers.emplace_back("Set-Cookie", "a=1; Path=/");
      res.headers.emplace_back("Set-Cookie", "b=2; Path=/");
      res.body = "cookies";
      return res;
    }
    res.status = 404;
    res.body = "no route";
    return res;
  }

  ServerResponse Dispatch(const ServerRequest& r) {
    ServerHandler h;
    {
      // The request is recorded before it is answered, so a client that has its answer will find
      // it in Requests. The handler is copied out and called after the lock is released: it may
      // call the server's own methods without deadlock, and a slow one does not block other
      // connections.
      std::lock_guard lock(mu);
      requests.push_back(r);
      if (auto it = handlers.find(r.Path()); it != handlers.end()) h = it->second;
    }
    // An exception from a handler becomes a 500 with its message as the body, instead of ending
    // the connection without an answer.
    try {
      return h ? h(r) : Canned(r);
    } catch (const std::exception& e) {
      ServerResponse res;
      res.status = 500;
      res.body = e.what();
      return res;
    }
  }

  // Whether the gate opened within the safety net. It is looked at every
  // millisecond: a Gate cannot wake an asio wait, and this polling only adds
  // latency, never changes what a test sees.
  static awaitable<bool> Opened(const Gate& gate, asio::steady_timer& timer) {
    const auto give_up = std::chrono::steady_clock::now() + kSafetyNet;
    while (!gate.IsOpen()) {
      if (std::chrono::steady_clock::now() >= give_up) co_return false;
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(use_awaitable);
    }
    co_return true;
  }

  // Answers requests one after another until a side asks to close, an answer drops the connection
  // or a gate stays shut. A failed read or write throws out of here and is caught in Connection.
  template <typename Stream>
  awaitable<void> Serve(Stream& stream, size_t connection, std::string local) {
    // Lives across requests because one read may already pull in the start of the next request.
    // The parser handles a single message, so the loop makes a new one.
    beast::flat_buffer buffer;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Runs on this connection's strand, like the coroutine itself.
    asio::steady_timer idle(co_await asio::this_coro::executor);
    for (bool first = true;; first = false) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      parser.header_limit(1u << 20);
      std::chrono::milliseconds idle_for{0};
      {
        std::lock_guard lock(mu);
        idle_for = idle_timeout;
      }
      // Covers only the wait for a further request on a kept connection. The timeout is read anew
      // on each round, so a change does not affect a wait already running; zero turns it off.
      if (!first && idle_for.count() > 0) {
        idle.expires_after(idle_for);
        idle.async_wait([&stream](beast::error_code ec) {
          // Closing the socket makes the pending read fail, which ends the coroutine. A cancelled
          // timer arrives with ec set and does nothing.
          if (!ec) beast::get_lowest_layer(stream).close();
        });
      }
      co_await http::async_read(stream, buffer, parser, use_awaitable);
      idle.cancel();
      const auto& req = parser.get();
      ServerRequest r;
      r.connection = connection;
      r.local_address = local;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      r.version =
          "HTTP/" + std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10);
      for (const auto& f : req)
        r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      const bool keep_alive = req.keep_alive();

      ServerResponse res = Dispatch(r);
      // Closes without sending a single byte of an answer.
      if (res.drop) co_return;
      // Without hold_body the gate holds back the whole answer; with it the head goes out first
      // and only the body waits. A gate still shut after kSafetyNet ends the connection.
      if (res.hold && !res.hold_body && !co_await Opened(*res.hold, timer)) co_return;
      if (res.delay.count() > 0) {
        timer.expires_after(res.delay);
        co_await timer.async_wait(use_awaitable);
      }
      // Writing the head as plain text lets an answer carry any reason and a length that disagrees
      // with its body.
      std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " +
                         (res.reason.empty() ? reason_for(res.status) : res.reason) + "\r\n";
      bool has_length = false;
      for (const auto& [k, v] : res.headers) {
        head += k + ": " + v + "\r\n";
        has_length = has_length || base::ascii::EqualFold(k, "Content-Length");
      }
      // A Content-Length from the answer's own headers wins, then declared_length, then the size
      // of body. Output of body_source is not measured, so its length has to come from one of the
      // first two. A HEAD answer still states the length though no body follows.
      if (!has_length && res.status != 204 && res.status != 304) {
        head += "Content-Length: " + std::to_string(res.declared_length.value_or(res.body.size())) +
                "\r\n";
      }
      if (res.close_after || !keep_alive) head += "Connection: close\r\n";
      head += "\r\n";
      co_await asio::async_write(stream, asio::buffer(head), use_awaitable);
      if (res.hold && res.hold_body && !co_await Opened(*res.hold, timer)) co_return;
      // 204 and 304 answers end at their head.
      if (r.method != "HEAD" && res.status != 204 && res.status != 304) {
        if (res.body_source) {
          // An empty piece ends the body. The next piece is requested only after the previous one
          // has been written.
          for (std::string piece; !(piece = res.body_source()).empty();) {
            co_await asio::async_write(stream, asio::buffer(piece), use_awaitable);
          }
        } else if (!res.body.empty()) {
          co_await asio::async_write(stream, asio::buffer(res.body), use_awaitable);
        }
      }
      if (res.close_after || !keep_alive) co_return;
    }
  }

  awaitable<void> Connection(tcp::socket socket) {
    size_t number = 0;
    {
      std::lock_guard lock(mu);
      // Numbered from 1; requests with the same number came over the same connection.
      number = ++connections;
    }
    beast::error_code local_ec;
    // Taken now because TLS moves the socket into its stream below.
    const std::string local = socket.local_endpoint(local_ec).address().to_string();
    // The head and the body go out in two writes: without this the body
    // would wait for the client's delayed acknowledgement on a kept connection.
    socket.set_option(tcp::no_delay(true), local_ec);
    try {
      if (tls) {
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
        co_await Serve(stream, number, local);  // no TLS close_notify wait: the socket just closes
      } else {
        co_await Serve(socket, number, local);
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
      }
    } catch (const std::exception&) {
      // the peer went away or sent garbage; the connection just ends
    }
    beast::error_code ec;
    socket.close(ec);  // moved from for TLS, whose stream is gone by now
    {
      // Counted only after the socket is closed, so a test that WaitClosed lets through knows the
      // connection has really ended.
      std::lock_guard lock(mu);
      ++closed;
    }
    closed_cv.notify_all();
  }

  awaitable<void> Accept(tcp::acceptor& acceptor) {
    for (;;) {
      // as_tuple returns the error as a value, so one failed accept does not throw and end the
      // loop; only a cancelled or closed acceptor does.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      // A strand per connection: its idle timer and its reads never run at once.
      asio::co_spawn(asio::make_strand(io), Connection(std::move(socket)), asio::detached);
    }
  }

  // Called by OpenSSL when a client offers protocols. The list is a run of names, each preceded by
  // a length byte: for 2 "h2" 8 "http/1.1" the entries start at 0 and 3, and chosen points to the
  // length byte at 3.
  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    std::vector<std::string> offered;
    const unsigned char* chosen = nullptr;
    for (unsigned int i = 0; i < inlen;) {
      const unsigned len = in[i];
      // An entry that claims to run past the end stops the scan.
      if (i + 1 + len > inlen) break;
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), len);
      if (offered.back() == "http/1.1") chosen = in + i;
      i += 1 + len;
    }
    {
      std::lock_guard lock(self->mu);
      self->alpn = offered;
    }
    // Without "http/1.1" on offer the handshake goes on with no protocol agreed.
    if (chosen == nullptr) return SSL_TLSEXT_ERR_NOACK;
    *out = chosen + 1;
    *outlen = *chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  // Call once, after addresses and tls are set. The listeners are up when it returns, so a client
  // may connect at once.
  void Start() {
    for (const auto& address : addresses) {
      tcp::endpoint ep(asio::ip::make_address(address), static_cast<unsigned short>(port));
      auto& acceptor = *acceptors.emplace_back(std::make_unique<tcp::acceptor>(io));
      acceptor.open(ep.protocol());
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(ep);
      acceptor.listen(1024);
      // For port 0 the system picks a free one; storing it makes the remaining addresses bind the
      // same number.
      port = acceptor.local_endpoint().port();
      asio::co_spawn(io, Accept(acceptor), asio::detached);
    }
    // Last, so that no coroutine runs while port and acceptors are still being filled in.
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }

  void Stop() {
    // Posted so the acceptors are closed on a server thread, not from the caller's. After io.stop,
    // suspended connections are not resumed, but a handler already running finishes first, and
    // join waits for it.
    asio::post(io, [this] {
      beast::error_code ec;
      for (auto& acceptor : acceptors) acceptor->close(ec);
      io.stop();
    });
    for (auto& t : threads) t.join();
  }
};

TestHttpServer::TestHttpServer() : impl_(std::make_shared<Impl>()) { impl_->Start(); }

TestHttpServer::TestHttpServer(const TestCertificate& cert) : impl_(std::make_shared<Impl>()) {
  impl_->tls.emplace(ssl::context::tls_server);
  auto& ctx = *impl_->tls;
  ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  // The callback gets a plain pointer to Impl, which owns the TLS context and so outlives its use.
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), &Impl::SelectAlpn, impl_.get());
  impl_->Start();
}

TestHttpServer::TestHttpServer(const std::vector<std::string>& addresses)
    : impl_(std::make_shared<Impl>()) {
  impl_->addresses = addresses;
  impl_->Start();
}

TestHttpServer::~TestHttpServer() { impl_->Stop(); }

int TestHttpServer::port() const { return impl_->port; }

// The path is appended as it is, so it must begin with '/'.
std::string TestHttpServer::URL(std::string_view path) const {
  return impl_->Base() + std::string(path);
}

// Matches the exact path without its query, goes before a canned route of that path and replaces
// an earlier handler for it.
void TestHttpServer::Handle(const std::string& path, ServerHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(handler);
}

// Returns a copy, which stays valid while further requests arrive.
std::vector<ServerRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t TestHttpServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

size_t TestHttpServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

// n counts every connection closed since the server started, not since this call. Returns false
// when the time runs out first.
bool TestHttpServer::WaitClosed(size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock(impl_->mu);
  return impl_->closed_cv.wait_for(lock, within, [&] { return impl_->closed >= n; });
}

void TestHttpServer::SetIdleTimeout(std::chrono::milliseconds idle) {
  std::lock_guard lock(impl_->mu);
  impl_->idle_timeout = idle;
}

// The list from the latest handshake that offered any; a client that offers none leaves the
// earlier list in place.
std::vector<std::string> TestHttpServer::AlpnOffered() const {
  std::lock_guard lock(impl_->mu);
  return impl_->alpn;
}

}  // namespace velquin::test
