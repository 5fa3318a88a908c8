// The websocket hub of the sync server: it tells the connected members of an
// organization that someone else pushed changes, so their desktops sync at
// once. One `Hub` per process (owned by SyncHandlers), one `Client` per open
// connection at GET /sync/ws.
//
// Threads: `Run` is the hub loop, on a thread of its own until `Stop`. Every
// hand-off to it (Register, Unregister, BroadcastSyncUpdate) waits until the
// loop has taken the value, and returns at once once the hub has stopped.
// The same loop runs each client's writer (draining `send`, pinging on a
// ticker), which only hands frames to the connection and never blocks, so a
// connection holds no thread of its own. `clients` is written only by the
// loop, under the write side of `mutex`; the read side guards broadcasts and
// ClientCount. A Client's queue has its own mutex. The reader side of a
// client is the connection's callbacks, which may run on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/rwlock.hpp"
#include "internal/database/manager.hpp"
#include "internal/repository/sync_store.hpp"
#include "internal/web/web.hpp"

namespace velquin::sync {

using namespace std::chrono_literals;

// The connection's timings and sizes; tests scale them down.
struct HubOptions {
  std::chrono::milliseconds write_wait = 10s;   // deadline of every frame written
  std::chrono::milliseconds pong_wait = 60s;    // read deadline, renewed by each pong
  std::chrono::milliseconds ping_period = 54s;  // the writer's ping interval
  size_t read_limit = 512;                      // largest message accepted from the peer
  size_t send_queue = 256;                      // notices a client may have waiting
};

// The notice a push sends; keys in this order.
struct BroadcastMessage {
  std::string sender_id;
  std::string organization_id;
  std::string event;  // always "sync_update"
};

class Hub;

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::weak_ptr<Hub> hub, std::shared_ptr<web::WebSocket> conn, std::string userID,
         std::vector<std::string> orgIDs, size_t capacity);

  const std::string& userID() const { return userID_; }
  const std::vector<std::string>& orgIDs() const { return orgIDs_; }
  // Notices waiting in `send`.
  size_t Queued() const;

  // The writer: from now on the hub loop drains `send` into text frames and
  // pings on the ticker. Called once, after registration.
  void writePump();
  // The reader: read limit and deadline are the connection's options; this
  // installs the pong, message and close handlers. Called once, after
  // registration, from the connection's open callback.
  void readPump();

 private:
  friend class Hub;

  // Hub loop only. Appends without waiting; false when the queue is full.
  bool offer(std::shared_ptr<const std::string> message);
  // Hub loop only, once: no more notices; the writer ends with a close frame.
  void closeSend();
  // Sends a close frame (code 0: an empty payload) unless the connection is closed already.
  void closeConn(int code = 0);
  void drain();
  void tick();
  void endWriter();

  std::weak_ptr<Hub> hub_;
  std::shared_ptr<web::WebSocket> conn_;
  const std::string userID_;
  const std::vector<std::string> orgIDs_;
  const size_t capacity_;

  mutable std::mutex mu_;  // guards everything below
  std::deque<std::shared_ptr<const std::string>> send_;
  bool sendClosed_ = false;
  bool writing_ = false;      // writePump has run
  bool drainPosted_ = false;  // a drain is waiting in the hub loop
  bool writerDone_ = false;
  bool closedByUs_ = false;  // our close frame, not the peer's, ends the connection
  uint64_t ticker_ = 0;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(database::Manager& db, HubOptions options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The hub loop: hand-offs, client writers and their tickers, until Stop.
  // On the way out every remaining client is closed.
  void Run();
  // Ends Run and releases every waiting hand-off; later hand-offs do nothing.
  void Stop();

  // Puts a "sync_update" notice for the organization on the loop and waits
  // until the loop has taken it. An empty organization does nothing.
  void BroadcastSyncUpdate(const std::string& senderID, const std::string& organizationID);

  // False when the hub has stopped and the client was not taken.
  bool Register(std::shared_ptr<Client> client);
  void Unregister(std::shared_ptr<Client> client);

  size_t ClientCount() const;
  const HubOptions& options() const { return options_; }
  database::Manager& dbManager;

 private:
  friend class Client;
  using Clock = std::chrono::steady_clock;

  // Queues a job for the loop; with `wait` returns once the loop has taken
  // it. False when the hub has stopped.
  bool hand(std::function<void()> job, bool wait);
  uint64_t at(Clock::time_point when, std::function<void()> fn);
  void cancel(uint64_t timer);

  void doRegister(const std::shared_ptr<Client>& client);
  void doUnregister(const std::shared_ptr<Client>& client);
  // `members`: the organization's active members when the notice was sent.
  void doBroadcast(const BroadcastMessage& message, const std::unordered_set<std::string>& members);
  void closeAll();

  const HubOptions options_;

  mutable base::RWLock mutex;  // guards `clients`
  std::unordered_map<std::shared_ptr<Client>, bool> clients;

  std::mutex loopMu_;  // guards the loop's queues and state below
  std::condition_variable loopCv_;
  std::condition_variable takenCv_;
  std::deque<std::pair<uint64_t, std::function<void()>>> jobs_;
  uint64_t queued_ = 0;  // sequence of the last job queued
  uint64_t taken_ = 0;   // sequence of the last job the loop took
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timers_;
  std::unordered_map<uint64_t, Clock::time_point> timerIndex_;
  uint64_t lastTimer_ = 0;
  bool stopped_ = false;
};

std::shared_ptr<Hub> NewHub(database::Manager& db, HubOptions options = {});

// The handshake of GET /sync/ws: 401 without a caller; resolves the user and
// reads their active organizations, upgrades, registers the client and
// starts its writer and reader.
void ServeWs(const std::shared_ptr<Hub>& hub, web::Context& c);

// Who a caller is on this server and what they belong to: the sync store's.
using repository::activeOrganizations;
using repository::resolveUser;

}  // namespace velquin::sync
