// Who writes a connection's answers: workers send ordinary answers
// themselves, the I/O loop writes what is left and inline chains. These tests
// look for answers lost, duplicated, reordered, cut or written to the wrong
// socket, through a real server on loopback and raw client sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/web/web.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/peak_memory.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::web {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::Ready;
using testing::TestServer;
using velquin::test::Gate;
using velquin::test::kSafetyNet;
using velquin::test::Request;

// A count kept by handlers that the test waits on.
class Count {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  int value() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  // True once the count reaches `n`; false only when the safety net ran out.
  bool WaitFor(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSafetyNet, [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int n_ = 0;
};

// Server time-outs no passing run comes near: only what a test does ends a
// request or a connection, never the time the machine takes to do it.
ServerOptions Patient() {
  ServerOptions o;
  o.read_header_timeout = 2 * kSafetyNet;
  o.read_timeout = 2 * kSafetyNet;
  o.idle_timeout = 2 * kSafetyNet;
  return o;
}

// A blocking client socket on loopback.
class Raw {
 public:
  explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
  }
  ~Raw() { Close(); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Up to `max` bytes, or everything until the peer closes; what came by
  // then after `within`.
  std::string Read(size_t max, std::chrono::milliseconds within = kSafetyNet) {
    std::string out;
    const auto until = Clock::now() + within;
    char buf[65536];
    while (out.size() < max) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, max - out.size()), 0);
      if (n <= 0) {
        peer_closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  std::string ReadAll(std::chrono::milliseconds within = kSafetyNet) {
    return Read(SIZE_MAX, within);
  }
  // Whether a read ended because the server closed (or reset) the connection.
  bool PeerClosed() const { return peer_closed_; }
  // Closes at once with a reset, as a client that gives up does.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  using Clock = std::chrono::steady_clock;
  int fd_;
  bool peer_closed_ = false;
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A chunked body from the front of `s`, which loses it; fails on anything
// cut or malformed.
std::string Unchunk(std::string_view& s) {
  std::string body;
  for (;;) {
    const size_t eol = s.find("\r\n");
    if (eol == std::string_view::npos) throw std::runtime_error("a chunk size was cut");
    size_t used = 0;
    const size_t size = std::stoul(std::string(s.substr(0, eol)), &used, 16);
    if (used != eol) throw std::runtime_error("a malformed chunk size");
    s.remove_prefix(eol + 2);
    if (s.size() < size + 2) throw std::runtime_error("a chunk was cut");
    if (s.substr(size, 2) != "\r\n") throw std::runtime_error("a chunk without its end");
    body.append(s.substr(0, size));
    s.remove_prefix(size + 2);
    if (size == 0) return body;
  }
}

// Splits a stream of answers by their Content-Length or chunks; fails on
// anything cut.
std::vector<Answer> Split(std::string_view s) {
  std::vector<Answer> out;
  while (!s.empty()) {
    const size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) throw std::runtime_error("a head was cut");
    Answer a;
    std::string_view head = s.substr(0, end);
    s.remove_prefix(end + 4);
    if (head.substr(0, 9) != "HTTP/1.1 ") throw std::runtime_error("not a status line");
    a.status = std::stoi(std::string(head.substr(9, 3)));
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
      const size_t next = head.find("\r\n", pos + 2);
      std::string_view line =
          head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
      const size_t colon = line.find(':');
      std::string name(line.substr(0, colon));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      a.headers[name] = std::string(line.substr(colon + 2));
      pos = next;
    }
    if (a.headers.contains("transfer-encoding")) {
      if (a.headers.contains("content-length")) throw std::runtime_error("length and chunks");
      if (a.headers["transfer-encoding"] != "chunked") throw std::runtime_error("not chunked");
      a.body = Unchunk(s);
      out.push_back(std::move(a));
      continue;
    }
    const size_t length = std::stoul(a.headers.at("content-length"));
    if (s.size() < length) throw std::runtime_error("a body was cut");
    a.body = std::string(s.substr(0, length));
    s.remove_prefix(length);
    out.push_back(std::move(a));
  }
  return out;
}

// The body every route answers for sequence number `i`: its size varies
// from nothing to 1 MiB (past any socket buffer, so it leaves in pieces).
std::string BodyFor(std::string_view kind, int i) {
  size_t size = 0;
  if (kind == "big")
    size = (1 << 20) + i;
  else if (kind == "slow")
    size = 100 + i;
  else if (kind == "worker")
    size = static_cast<size_t>(i % 4) * 3000;
  else
    size = 17;
  std::string b = std::string(kind) + "#" + std::to_string(i) + ":";
  b.resize(std::max(size, b.size()), static_cast<char>('a' + i % 26));
  return b;
}

void Serve(Context& c, std::string_view kind) {
  const int i = std::stoi(c.Query("i"));
  if (kind == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
  c.Header("X-Seq", std::to_string(i));
  c.String(200, BodyFor(kind, i));
}

// Every route kind a connection can meet, in a pseudo-random mix, pipelined
// on one keep-alive connection: the answers come back whole and in order.
TEST(AnswerWriterTest, PipelinedMixOfWorkerInlineAndLargeAnswersStaysInOrderAndWhole) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  std::mutex mu;
  std::set<std::thread::id> probe_threads, probed_handler_threads;
  for (const char* kind : {"worker", "slow", "big"}) {
    e.GET(std::string("/") + kind, [kind](Context& c) { Serve(c, kind); });
  }
  e.GET("/inline", [](Context& c) { Serve(c, "inline"); });
  e.RunInline("GET", "/inline");
  e.GET("/probed/:n", [&](Context& c) {
    {
      std::lock_guard lock(mu);
      if (c.Get("inline")) probed_handler_threads.insert(std::this_thread::get_id());
    }
    Serve(c, "probed");
  });
  e.RunInlineWhen("/probed/:n", [&](Context& c) {
    if (std::stoi(c.Param("n")) % 2 != 0) return false;  // odd ones go to a worker
    std::lock_guard lock(mu);
    probe_threads.insert(std::this_thread::get_id());
    c.Set("inline", true);
    return true;
  });
  // The requests arrive in pieces: no read time-out may cut one between them.
  ServerOptions opts = Patient();
  opts.io_threads = 1;
  TestServer srv(e, opts);

  constexpr int kRequests = 300;
  const char* kinds[] = {"worker", "slow", "big", "inline", "probed"};
  std::vector<std::string> expected_kind;
  std::string wire;
  uint32_t seed = 12345;
  for (int i = 0; i < kRequests; ++i) {
    seed = seed * 1103515245 + 12345;
    std::string kind = kinds[(seed >> 16) % 5];
    if (kind == "big" && (seed >> 8) % 4 != 0) kind = "worker";  // a few large ones
    expected_kind.push_back(kind);
    const std::string path = kind == "probed" ? "/probed/" + std::to_string(i) : "/" + kind;
    wire += "GET " + path + "?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" +
            (i + 1 == kRequests ? "Connection: close\r\n" : "") + "\r\n";
  }
  Raw client(srv.port());
  // In a few writes, so requests also arrive while answers are leaving (how
  // much has left by the second write does not matter).
  const size_t third = wire.size() / 3;
  client.Send(wire.substr(0, third));
  std::string got = client.Read(200000, 200ms);
  client.Send(wire.substr(third, third));
  client.Send(wire.substr(2 * third));
  got += client.ReadAll();
  EXPECT_TRUE(client.PeerClosed());

  std::vector<Answer> answers;
  ASSERT_NO_THROW(answers = Split(got));
  ASSERT_EQ(answers.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_EQ(answers[i].headers["x-seq"], std::to_string(i));
    EXPECT_TRUE(answers[i].body == BodyFor(expected_kind[i], i));
  }
  // Accepted probes ran the chain where they ran: the one I/O thread.
  std::lock_guard lock(mu);
  EXPECT_EQ(probe_threads.size(), 1u);
  EXPECT_EQ(probed_handler_threads, probe_threads);
}

// A client that stops reading a large answer holds only the loop's write,
// which resumes when it reads again; the connection then serves on.
TEST(AnswerWriterTest, SlowReaderGetsTheWholeLargeAnswerAndTheNextOne) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  Gate finished;
  e.GET("/big", [&](Context& c) {
    Serve(c, "big");
    finished.Open();
  });
  e.GET("/worker", [](Context& c) { Serve(c, "worker"); });
  TestServer srv(e);

  Raw client(srv.port());
  client.Send("GET /big?i=7 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(finished.Wait());  // while not one byte was read
  EXPECT_EQ(Request(srv.port(), "GET", "/worker?i=1").body, BodyFor("worker", 1));
  std::string got;
  for (int i = 0; i < 40; ++i) {  // in small sips
    got += client.Read(16384);
    std::this_thread::sleep_for(1ms);
  }
  client.Send("GET /worker?i=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  got += client.ReadAll();
  std::vector<Answer> answers;
  ASSERT_NO_THROW(answers = Split(got));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].body == BodyFor("big", 7));
  EXPECT_EQ(answers[1].body, BodyFor("worker", 3));
  EXPECT_TRUE(srv.Shutdown(kSafetyNet).has_value());
}

// Clients that leave before or during their answer cost nothing: nothing is
// counted as still active, and the server serves on and shuts down at once.
TEST(AnswerWriterTest, ClientsLeavingBeforeOrDuringTheAnswerLeaveNothingBehind) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  Gate go;
  Count waiting;
  e.GET("/big", [](Context& c) { Serve(c, "big"); });
  e.GET("/held", [&](Context& c) {
    waiting.Add();
    go.Wait();
    Serve(c, "big");
  });
  e.GET("/worker", [](Context& c) { Serve(c, "worker"); });
  // No server time-out can end a connection left behind: only its events.
  TestServer srv(e, Patient());

  std::vector<std::unique_ptr<Raw>> gone;
  for (int i = 0; i < 8; ++i) {
    gone.push_back(std::make_unique<Raw>(srv.port()));
    gone.back()->Send("GET /held?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(waiting.WaitFor(8));
  for (size_t i = 0; i < gone.size(); ++i) {
    if (i % 2)
      gone[i]->Reset();
    else
      gone[i]->Close();
  }
  go.Open();  // their answers now meet closed sockets
  for (int i = 0; i < 16; ++i) {
    Raw mid(srv.port());
    mid.Send("GET /big?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(mid.Read(1000 + 4096 * i).empty());
    if (i % 2) mid.Reset();
  }
  EXPECT_EQ(Request(srv.port(), "GET", "/worker?i=2").body, BodyFor("worker", 2));
  EXPECT_TRUE(srv.Shutdown(kSafetyNet).has_value());
}

// Requests queued behind busy workers whose clients gave up before a
// worker was free have nobody to answer: they are not run, and the next
// live request is served as soon as a worker is free, not after them.
TEST(AnswerWriterTest, QueuedRequestsOfClientsThatLeftAreNotRun) {
  constexpr int kWorkers = 48;  // the most the web layer runs at once
  Engine e;
  Gate go;
  Count held;
  std::mutex mu;
  std::vector<std::string> ran;
  e.GET("/held", [&](Context& c) {
    held.Add();
    go.Wait();
    c.String(200, "held");
  });
  e.GET("/run", [&](Context& c) {
    {
      std::lock_guard lock(mu);
      ran.push_back(c.Query("who"));
    }
    c.String(200, "ran");
  });
  TestServer srv(e, Patient());

  const auto get = [](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  };
  std::vector<std::unique_ptr<Raw>> holders;
  for (int i = 0; i < kWorkers; ++i) {
    holders.push_back(std::make_unique<Raw>(srv.port()));
    holders.back()->Send(get("/held"));
  }
  ASSERT_TRUE(held.WaitFor(kWorkers));
  for (int i = 0; i < 20; ++i) {
    Raw gone(srv.port());
    gone.Send(get("/run?who=gone-" + std::to_string(i)));
    if (i % 2) gone.Reset();
  }
  Raw live(srv.port());
  live.Send(get("/run?who=live"));
  go.Open();
  const auto answers = Split(live.ReadAll());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "ran");
  for (auto& h : holders) EXPECT_EQ(Split(h->ReadAll()).at(0).body, "held");
  ASSERT_TRUE(srv.Shutdown(kSafetyNet).has_value());
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, std::vector<std::string>{"live"});
}

// A forced close at shutdown may land while a worker is about to send. The
// descriptor it closed can be handed to a new socket at once; the answer
// must never reach that one.
TEST(AnswerWriterTest, AnswerAfterAForcedCloseNeverReachesAReusedDescriptor) {
  constexpr int kClients = 4;
  LogLines log;
  Gate go;
  Count waiting, answered;
  std::vector<std::array<int, 2>> pairs(3 * kClients);
  {
    Engine e;
    e.SetLogWriter(log.Sink());
    e.GET("/held", [&](Context& c) {
      waiting.Add();
      go.Wait();
      c.String(200, "late answer");
      answered.Add();
    });
    TestServer srv(e);

    std::vector<std::unique_ptr<Raw>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Raw>(srv.port()));
      clients.back()->Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(waiting.WaitFor(kClients));
    auto st = e.Shutdown(50ms);  // the held handlers outlast it
    ASSERT_FALSE(st);
    for (auto& c : clients) {
      EXPECT_EQ(c->ReadAll(), "");  // closed without an answer
      EXPECT_TRUE(c->PeerClosed());
    }
    // The lowest free descriptors, which the closed connections' were.
    for (auto& p : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p.data()), 0);
    go.Open();
    ASSERT_TRUE(answered.WaitFor(kClients));
  }  // the engine's end joins its workers: every send they tried is over
  for (auto& p : pairs) {
    for (int fd : p) {
      char ch;
      EXPECT_EQ(::recv(fd, &ch, 1, MSG_DONTWAIT), -1) << "bytes arrived on a reused descriptor";
    }
  }
  for (auto& p : pairs) {
    for (int fd : p) ::close(fd);
  }
}

// Probes decide per request; refusals, throws and unmatched paths go to the
// workers, and what a probe leaves in the context reaches the handler.
TEST(AnswerWriterTest, InlineProbesChooseThreadPerRequest) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  std::thread::id io_thread;
  std::atomic<int> probes{0};
  e.GET("/p/*rest", [&](Context& c) {
    const bool here = std::this_thread::get_id() == io_thread;
    const std::any* v = c.Get("pinned");
    c.String(200, std::string(here ? "io" : "worker") + (v ? " pinned" : ""));
  });
  e.RunInlineWhen("/p/*rest", [&](Context& c) -> bool {
    ++probes;
    io_thread = std::this_thread::get_id();
    const std::string rest = c.Param("rest");
    if (rest == "/throw") throw std::runtime_error("probe fault");
    if (rest != "/yes") return false;
    c.Set("pinned", 1);
    return true;
  });
  ServerOptions opts;
  opts.io_threads = 1;
  TestServer srv(e, opts);

  EXPECT_EQ(Request(srv.port(), "GET", "/p/yes").body, "io pinned");
  EXPECT_EQ(Request(srv.port(), "GET", "/p/no").body, "worker");
  EXPECT_EQ(Request(srv.port(), "GET", "/p/throw").body, "worker");
  EXPECT_EQ(Request(srv.port(), "GET", "/elsewhere").status, 404);
  EXPECT_EQ(Request(srv.port(), "POST", "/p/yes").status, 404);  // no such route: not probed
  EXPECT_EQ(probes.load(), 3);
}

// ---- Answers in pieces ------------------------------------------------------

// `size` bytes for sequence number `i`, in pieces of `piece` bytes, flushed as
// the handler goes; stops early when the client is gone. The text is the
// same as BodyFor's, so an ordinary answer can be compared with it.
bool WritePieces(Context& c, size_t size, size_t piece, int i, size_t unsent_limit = 0) {
  BodyWriter& out = c.BeginBody(200, "text/plain; charset=utf-8");
  out.LimitUnsent(unsent_limit);
  std::string want = std::string("pieces#") + std::to_string(i) + ":";
  want.resize(std::max(size, want.size()), static_cast<char>('a' + i % 26));
  for (size_t at = 0; at < want.size(); at += piece) {
    out.Buffer().append(want, at, piece);
    if (!out.Flush(piece)) return false;
  }
  return true;
}

std::string PiecesBody(size_t size, int i) {
  std::string b = std::string("pieces#") + std::to_string(i) + ":";
  b.resize(std::max(size, b.size()), static_cast<char>('a' + i % 26));
  return b;
}

// What each kind of client gets: chunks over HTTP/1.1 once a piece has
// left; otherwise the very bytes an ordinary answer of the same body gives.
TEST(PiecesTest, ChunkedOnlyWhereTheClientTakesChunksAndSomethingLeftEarly) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.GET("/pieces", [](Context& c) {
    c.Header("X-Seq", c.Query("i"));
    WritePieces(c, std::stoul(c.Query("size")), BodyWriter::kPieceBytes, std::stoi(c.Query("i")));
  });
  e.GET("/whole", [](Context& c) {
    c.Header("X-Seq", c.Query("i"));
    c.Data(200, "text/plain; charset=utf-8",
           PiecesBody(std::stoul(c.Query("size")), std::stoi(c.Query("i"))));
  });
  e.GET("/inline", [](Context& c) {
    c.Header("X-Seq", "6");
    WritePieces(c, 3 << 20, 1 << 16, 6);
  });
  e.GET("/inline-whole", [](Context& c) {
    c.Header("X-Seq", "6");
    c.Data(200, "text/plain; charset=utf-8", PiecesBody(3 << 20, 6));
  });
  e.RunInline("GET", "/inline");
  TestServer srv(e);

  auto fetch = [&](const std::string& request) {
    Raw client(srv.port());
    client.Send(request + "Connection: close\r\n\r\n");
    std::string got = client.ReadAll();
    const size_t date = got.find("\r\nDate: ");
    if (date != std::string::npos) got.erase(date, got.find("\r\n", date + 2) - date);
    return got;
  };
  struct Case {
    std::string target, version;
    bool chunked;
  };
  const std::string big = std::to_string(3 << 20);
  const Case cases[] = {
      {"GET /pieces?i=1&size=" + big, "HTTP/1.1\r\nHost: x\r\n", true},
      {"GET /pieces?i=2&size=1000", "HTTP/1.1\r\nHost: x\r\n", false},
      {"GET /pieces?i=3&size=0", "HTTP/1.1\r\nHost: x\r\n", false},
      {"GET /pieces?i=4&size=" + big, "HTTP/1.0\r\n", false},
      {"HEAD /pieces?i=5&size=" + big, "HTTP/1.1\r\nHost: x\r\n", false},
      {"GET /inline", "HTTP/1.1\r\nHost: x\r\n", false},
  };
  for (const auto& k : cases) {
    const std::string got = fetch(k.target + " " + k.version);
    std::string whole = k.target;
    whole.replace(
        whole.find("/pieces") != std::string::npos ? whole.find("/pieces") : whole.find("/inline"),
        7, whole.find("/pieces") != std::string::npos ? "/whole" : "/inline-whole");
    const std::string want = fetch(whole + " " + k.version);
    if (!k.chunked) {
      EXPECT_TRUE(got == want) << k.target << " " << k.version;
      continue;
    }
    std::vector<Answer> a, w;
    ASSERT_NO_THROW(a = Split(got));
    ASSERT_NO_THROW(w = Split(want));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].headers["transfer-encoding"], "chunked");
    EXPECT_TRUE(a[0].body == w[0].body);
    a[0].headers.erase("transfer-encoding");
    w[0].headers.erase("content-length");
    EXPECT_EQ(a[0].headers, w[0].headers);
  }
}

// A client that does not read holds no thread: the handler writes all its
// pieces and ends; the client, reading later in small sips, gets the whole
// answer, and then the next one on the same connection.
TEST(PiecesTest, SlowReaderHoldsNoWorkerAndGetsEveryPieceInOrder) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  Gate finished;
  e.GET("/pieces", [&](Context& c) {
    WritePieces(c, 8 << 20, 100000, 7);
    finished.Open();
  });
  e.GET("/worker", [](Context& c) { Serve(c, "worker"); });
  TestServer srv(e);

  Raw client(srv.port());
  client.Send("GET /pieces HTTP/1.1\r\nHost: x\r\n\r\nGET /worker?i=3 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(finished.Wait());  // while not one byte was read
  EXPECT_EQ(Request(srv.port(), "GET", "/worker?i=1").body, BodyFor("worker", 1));
  std::string got;
  for (int i = 0; i < 20; ++i) {
    got += client.Read(65536);
    std::this_thread::sleep_for(1ms);
  }
  client.Send("GET /worker?i=4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  got += client.ReadAll();
  std::vector<Answer> answers;
  ASSERT_NO_THROW(answers = Split(got));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].body == PiecesBody(8 << 20, 7));
  EXPECT_EQ(answers[1].body, BodyFor("worker", 3));
  EXPECT_EQ(answers[2].body, BodyFor("worker", 4));
  EXPECT_TRUE(srv.Shutdown(kSafetyNet).has_value());
}

// A handler that limits what may wait unwritten is held by a client that
// reads slowly: it ends only once the client has taken all but the limit
// and what the sockets themselves hold, and the client gets every byte.
TEST(PiecesTest, ALimitOnUnsentBytesHoldsTheWriterToTheReadersPace) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  constexpr size_t kSize = 64 << 20, kLimit = 256 << 10;
  std::atomic<bool> finished{false};
  e.GET("/pieces", [&](Context& c) {
    WritePieces(c, kSize, 100000, 9, kLimit);
    finished = true;
  });
  TestServer srv(e);

  Raw client(srv.port());
  client.Send("GET /pieces HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got;
  size_t read_when_finished = 0;
  for (;;) {
    std::string sip = client.Read(65536);
    if (sip.empty()) break;
    got += sip;
    if (read_when_finished == 0 && finished) read_when_finished = got.size();
  }
  std::vector<Answer> answers;
  ASSERT_NO_THROW(answers = Split(got));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].body == PiecesBody(kSize, 9));
  // Loopback sockets hold a few MiB at most; an unlimited writer ends
  // before the client has read anything.
  EXPECT_GT(read_when_finished, kSize - (24u << 20));
  EXPECT_TRUE(srv.Shutdown(kSafetyNet).has_value());
}

// A client that leaves mid-answer: the handler learns it from Flush and
// stops; nothing stays active, so the server shuts down at once. Its
// time-outs are out of reach, so only the connections' own ends can have
// cleared them.
TEST(PiecesTest, ClientLeavingMidAnswerStopsTheWriterAndLeavesNothingBehind) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  Count left, stopped;
  e.GET("/endless", [&](Context& c) {
    BodyWriter& out = c.BeginBody(200, "text/plain");
    // More than the client reads; then, once it has left, small pieces until
    // a flush says so (only a writer that never learns it meets the end).
    for (int i = 0; i < 4; ++i) {
      out.Buffer().append(BodyWriter::kPieceBytes, 'x');
      if (!out.Flush()) break;
    }
    left.WaitFor(std::stoi(c.Query("i")) + 1);
    const auto give_up = std::chrono::steady_clock::now() + kSafetyNet;
    while (std::chrono::steady_clock::now() < give_up) {
      out.Buffer().append(1024, 'x');
      if (!out.Flush(1)) {
        stopped.Add();
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  e.GET("/worker", [](Context& c) { Serve(c, "worker"); });
  TestServer srv(e, Patient());

  for (int i = 0; i < 6; ++i) {
    Raw client(srv.port());
    client.Send("GET /endless?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(client.Read(300000).empty());
    if (i % 2)
      client.Reset();
    else
      client.Close();
    left.Add();
  }
  ASSERT_TRUE(stopped.WaitFor(6));
  EXPECT_EQ(Request(srv.port(), "GET", "/worker?i=2").body, BodyFor("worker", 2));
  EXPECT_TRUE(srv.Shutdown(kSafetyNet).has_value());
}

// A handler that fails before a piece has left answers its error as usual;
// one that fails (or throws) after pieces left has its connection cut, so
// the client never takes a partial answer for a whole one.
TEST(PiecesTest, FailuresAnswerAnErrorBeforeThePiecesAndCutTheConnectionAfter) {
  LogLines log;
  Engine e;
  e.SetLogWriter(log.Sink());
  e.GET("/fail/:when", [](Context& c) {
    BodyWriter& out = c.BeginBody(200, "application/json");
    out.Buffer() = "[";
    if (c.Param("when") == "late") {
      out.Buffer().append(1 << 20, ' ');
      out.Flush();
    }
    if (c.Param("when") == "throw") {
      out.Buffer().append(1 << 20, ' ');
      out.Flush();
      throw std::runtime_error("late fault");
    }
    if (out.Cancel()) {
      c.JSON(500, nlohmann::json{{"error", "read failed"}});
      return;
    }
  });
  TestServer srv(e);

  auto early = Request(srv.port(), "GET", "/fail/early");
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, R"({"error":"read failed"})");
  EXPECT_EQ(early.Header("Content-Length"), "23");
  for (const char* when : {"late", "throw"}) {
    Raw client(srv.port());
    client.Send(std::string("GET /fail/") + when + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string got = client.ReadAll();
    EXPECT_TRUE(client.PeerClosed()) << when;
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << when;
    EXPECT_THROW(Split(got), std::runtime_error) << when;  // no last chunk
  }
  EXPECT_TRUE(srv.Shutdown(kSafetyNet).has_value());
}

// An exchange that moved much (a large answer, or a large upload) hands the
// memory its handler left free back to the system once it has ended, for
// every handler alike: here one that freed 96 MiB of small blocks beneath a
// block it kept, which no allocator gives back by itself.
TEST(MemoryTest, LargeExchangesHandTheirFreedMemoryBack) {
  if (!velquin::test::kPeakMemoryMeasured) GTEST_SKIP() << "the sanitizer's allocator keeps memory";
  std::vector<std::unique_ptr<char[]>> kept;
  std::mutex kept_mu;
  auto churn = [&] {
    std::vector<std::unique_ptr<char[]>> blocks(96 * 1024);
    for (auto& b : blocks) {
      b = std::make_unique<char[]>(1000);
      std::memset(b.get(), 'x', 1000);
    }
    std::lock_guard lock(kept_mu);
    kept.push_back(std::make_unique<char[]>(1000));
  };
  Engine e;
  e.SetLogWriter([](std::string_view) {});
  e.GET("/answer", [&](Context& c) {
    churn();
    c.String(200, std::string(2 << 20, 'a'));
  });
  e.POST("/upload", [&](Context& c) {
    churn();
    auto body = c.Body();
    c.String(200, body ? std::to_string(body->size()) : "none");
  });
  TestServer srv(e);
  const pid_t self = ::getpid();
  struct Case {
    const char* name;
    std::string method, path, body;
  } cases[] = {
      {"a large answer", "GET", "/answer", ""},
      {"a large upload", "POST", "/upload", std::string(2 << 20, 'u')},
  };
  for (const auto& c : cases) {
    const long before = velquin::test::StatusKiB(self, "VmRSS");
    auto r = Request(srv.port(), c.method, c.path, {}, c.body);
    ASSERT_EQ(r.status, 200) << c.name;
    EXPECT_TRUE(velquin::test::WaitUntil([&] {
      return velquin::test::StatusKiB(self, "VmRSS") < before + 32 * 1024;
    })) << c.name
        << ": " << velquin::test::StatusKiB(self, "VmRSS") - before << " KiB more stayed resident";
  }
}

}  // namespace
}  // namespace velquin::web
