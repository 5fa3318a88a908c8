// Small blocking HTTP/1.1, event-stream and websocket clients for tests that
// talk to real servers on loopback; part of the shared test harness. Every
// wait has a time-out, after which the connection is closed. Each object is
// used by one thread at a time; separate objects may be used concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/harness/waits.hpp"

namespace velquin::test {

using namespace std::chrono_literals;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  std::string body;
  bool keep_alive = false;
  // First value, by case-insensitive name; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One client connection, kept alive between requests while the server allows.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Reconnects only when the previous answer closed the connection. Throws
  // std::runtime_error on a network failure or time-out.
  HttpResponse Request(const std::string& method, const std::string& target,
                       const HeaderList& headers = {}, const std::string& body = "",
                       std::chrono::milliseconds timeout = kSafetyNet);
  // Raw bytes for malformed requests; then everything the server sends until
  // it closes the connection or the time-out passes.
  void WriteRaw(std::string_view bytes);
  // The next answer on the connection, for a request sent with WriteRaw.
  HttpResponse ReadResponse(std::chrono::milliseconds timeout = kSafetyNet);
  std::string ReadUntilClosed(std::chrono::milliseconds timeout = kSafetyNet);
  bool ClosedByPeer(std::chrono::milliseconds timeout = kSafetyNet);
  int connects() const;

 private:
  HttpResponse ReadAnswer(bool head, std::chrono::milliseconds timeout);

  struct State;
  std::unique_ptr<State> s_;
};

// One request on a fresh connection.
HttpResponse Request(int port, const std::string& method, const std::string& target,
                     const HeaderList& headers = {}, const std::string& body = "");

// An API answer: the status and the body, read as JSON on demand.
struct JSONAnswer {
  int status = 0;
  std::string body;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

// One request to a JSON API on a fresh connection: a non-empty body goes as
// "application/json", beside any further headers.
JSONAnswer CallJSON(int port, const std::string& method, const std::string& target,
                    const std::string& body = "", HeaderList headers = {});

struct SseEvent {
  std::string event;
  std::string data;
};

// A GET that expects text/event-stream; the constructor waits for the head.
class EventStreamClient {
 public:
  EventStreamClient(int port, const std::string& target, const HeaderList& headers = {},
                    std::chrono::milliseconds timeout = kSafetyNet);
  ~EventStreamClient();
  const HttpResponse& head() const;
  // The next event; nullopt when the stream ended or the time-out passed.
  std::optional<SseEvent> Next(std::chrono::milliseconds timeout = kSafetyNet);
  bool Ended() const;
  void Close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

class WebSocketClient {
 public:
  // Throws std::runtime_error when the handshake fails.
  WebSocketClient(int port, const std::string& target, const HeaderList& headers = {});
  ~WebSocketClient();
  void SendText(std::string_view text);
  // The next text or binary message; nullopt once closed or after the
  // time-out (which closes the connection).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = kSafetyNet);
  // The code of the server's close frame once Read has returned nullopt for
  // it; 0 when the connection ended without one.
  int CloseCode() const;
  void Close(int code = 1000, std::string_view reason = {});

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace velquin::test
