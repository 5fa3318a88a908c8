/*
 * Tells an organization's connected members over websockets that another member has pushed
 * changes. The handshake resolves the user and their organizations, upgrades the connection,
 * registers a client and then starts its writer and reader. A broadcast becomes a job on the hub
 * loop, which picks the recipients and queues a shared message on each. A drain job on the same
 * loop then writes the queued messages out as one frame. Failed writes, full queues and closed
 * connections lead to unregistration, and stopping the hub closes the clients that remain.
 */
#include "internal/api/sync/hub.hpp"

#include <algorithm>
#include <shared_mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "internal/caller/caller.hpp"

namespace velquin::sync {

using base::log::Printf;

namespace {

constexpr int kGoingAway = 1001;
// This code is never sent in a close frame; it reports locally that a connection dropped without
// one.
constexpr int kAbnormalClosure = 1006;

}  // namespace

// ---- Client -------------------------------------------------------------------

Client::Client(std::weak_ptr<Hub> hub, std::shared_ptr<web::WebSocket> conn, std::string userID,
               std::vector<std::string> orgIDs, size_t capacity)
    : hub_(std::move(hub)),
      conn_(std::move(conn)),
      userID_(std::move(userID)),
      orgIDs_(std::move(orgIDs)),
      capacity_(capacity) {}

size_t Client::Queued() const {
  std::lock_guard lock(mu_);
  return send_.size();
}

bool Client::offer(std::shared_ptr<const std::string> message) {
  bool post = false;
  {
    std::lock_guard lock(mu_);
    // With a capacity of 256, the 257th waiting notice is refused. The caller treats false as a
    // client to drop.
    if (sendClosed_ || send_.size() >= capacity_) return false;
    send_.push_back(std::move(message));
    // At most one drain is pending at a time, and it takes everything queued before it runs. Until
    // writePump has run, notices just collect here.
    if (writing_ && !writerDone_ && !drainPosted_) post = drainPosted_ = true;
  }
  // Queued behind whatever the loop already holds, so notices that arrive
  // together leave in one frame.
  if (post) {
    // This already runs on the loop thread, so waiting for the loop to take the job would block it
    // on itself.
    if (auto hub = hub_.lock()) hub->hand([self = shared_from_this()] { self->drain(); }, false);
  }
  return true;
}

void Client::closeSend() {
  bool post = false;
  {
    std::lock_guard lock(mu_);
    if (sendClosed_) return;
    sendClosed_ = true;
    // Notices still waiting are discarded, since the next drain sees the closed flag and ends the
    // writer without sending them.
    send_.clear();
    if (writing_ && !writerDone_ && !drainPosted_) post = drainPosted_ = true;
  }
  if (post) {
    if (auto hub = hub_.lock()) hub->hand([self = shared_from_this()] { self->drain(); }, false);
  }
}

void Client::closeConn(int code) {
  if (!conn_) return;
  {
    std::lock_guard lock(mu_);
    // The mark is made only while the connection is still open, so a close begun by the peer is
    // not taken for ours when the close handler decides whether to log.
    if (!conn_->Closed()) closedByUs_ = true;
  }
  // Called without the lock, because the close handler set up in readPump takes the same mutex.
  conn_->Close(code);
}

void Client::writePump() {
  bool post = false;
  {
    std::lock_guard lock(mu_);
    if (writing_) return;
    writing_ = true;
    // Once registered, a client can be offered notices or closed before its writer starts. Nothing
    // was posted for those, so the drain is posted here.
    if ((!send_.empty() || sendClosed_) && !drainPosted_) post = drainPosted_ = true;
  }
  auto hub = hub_.lock();
  if (!hub) return;
  std::weak_ptr<Client> weak = weak_from_this();
  // The defaults ping after 54 s against a 60 s read deadline, which leaves the peer about 6 s to
  // answer. The weak pointer keeps a pending timer from holding a departed client in memory.
  const uint64_t timer = hub->at(Hub::Clock::now() + hub->options().ping_period, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  {
    std::lock_guard lock(mu_);
    ticker_ = timer;
  }
  if (post) hub->hand([self = shared_from_this()] { self->drain(); }, false);
}

void Client::drain() {
  std::deque<std::shared_ptr<const std::string>> batch;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    // Cleared under the same lock that empties the queue, so a notice offered right afterwards
    // posts a drain of its own and is not stranded.
    drainPosted_ = false;
    if (writerDone_) return;
    closed = sendClosed_;
    batch.swap(send_);
  }
  if (closed) {
    endWriter();
    return;
  }
  // Calling front() on an empty deque is undefined, so an empty batch has to stop here.
  if (batch.empty()) return;
  // One text frame, the notices separated by line feeds.
  std::string frame = *batch.front();
  // Three waiting notices a, b and c leave as "a\nb\nc", with no trailing line feed, and a single
  // notice goes out unchanged.
  for (size_t i = 1; i < batch.size(); ++i) {
    frame += '\n';
    frame += *batch[i];
  }
  if (!conn_ || !conn_->SendText(frame)) endWriter();
}

void Client::tick() {
  {
    std::lock_guard lock(mu_);
    // Cancelling cannot recall a tick the loop has already taken, so a late one is stopped here
    // before it pings or sets another timer.
    if (writerDone_) return;
  }
  if (!conn_ || !conn_->SendPing()) {
    endWriter();
    return;
  }
  auto hub = hub_.lock();
  if (!hub) return;
  std::weak_ptr<Client> weak = weak_from_this();
  // Each tick arms the next one, so the period is counted from the end of this ping and missed
  // ticks do not pile up.
  const uint64_t timer = hub->at(Hub::Clock::now() + hub->options().ping_period, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  std::lock_guard lock(mu_);
  ticker_ = timer;
}

void Client::endWriter() {
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu_);
    if (writerDone_) return;
    writerDone_ = true;
    timer = ticker_;
  }
  // Timer ids start at 1 and 0 means none was set. The cancel comes after mu_ is released, as it
  // takes the hub's loop lock.
  if (auto hub = hub_.lock(); hub && timer != 0) hub->cancel(timer);
  // The reader notices the closed connection and unregisters.
  closeConn();
}

void Client::readPump() {
  auto hub = hub_.lock();
  if (!hub || !conn_) return;
  const auto pongWait = hub->options().pong_wait;
  // The handlers are given to the connection itself, so a strong pointer to it in one of them
  // could keep it alive for ever.
  std::weak_ptr<web::WebSocket> weakConn = conn_;
  std::weak_ptr<Client> weak = weak_from_this();
  conn_->SetReadDeadline(pongWait);
  // Only pongs keep the connection alive; messages from the peer are read and dropped.
  conn_->OnPong([weakConn, pongWait] {
    if (auto conn = weakConn.lock()) conn->SetReadDeadline(pongWait);
  });
  conn_->OnMessage([](std::string_view, bool) {});
  conn_->OnClose([weak](int code, std::string reason) {
    auto self = weak.lock();
    if (!self) return;
    bool ours;
    {
      std::lock_guard lock(self->mu_);
      ours = self->closedByUs_;
    }
    // Only unexpected closes are logged. A peer leaving with 1001, a dropped connection reported
    // as 1006 and closes we began stay quiet.
    if (!ours && code != kGoingAway && code != kAbnormalClosure) {
      if (reason.empty()) {
        Printf("[ws] error: websocket: close {}", code);
      } else {
        Printf("[ws] error: websocket: close {}: {}", code, reason);
      }
    }
    if (auto hub = self->hub_.lock()) hub->Unregister(self);
    self->closeConn();
  });
}

// ---- Hub ----------------------------------------------------------------------

Hub::Hub(database::Manager& db, HubOptions options) : dbManager(db), options_(options) {}

Hub::~Hub() { Stop(); }

std::shared_ptr<Hub> NewHub(database::Manager& db, HubOptions options) {
  return std::make_shared<Hub>(db, options);
}

// Jobs are numbered and taken in order, so a waiter holding number 5 may return true even if it
// wakes to find taken_ at 7. Taken does not mean finished: the job may still be running, or not
// yet begun, when this returns.
bool Hub::hand(std::function<void()> job, bool wait) {
  std::unique_lock lock(loopMu_);
  if (stopped_) return false;
  const uint64_t seq = ++queued_;
  jobs_.emplace_back(seq, std::move(job));
  loopCv_.notify_one();
  if (!wait) return true;
  takenCv_.wait(lock, [&] { return stopped_ || taken_ >= seq; });
  // A stop can wake the waiter too, so the count decides whether this job was taken before the hub
  // stopped.
  return taken_ >= seq;
}

uint64_t Hub::at(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lock(loopMu_);
  // No timer is set on a stopped hub, and the 0 returned is a value no real timer has.
  if (stopped_) return 0;
  const uint64_t id = ++lastTimer_;
  timers_.emplace(std::make_pair(when, id), std::move(fn));
  timerIndex_.emplace(id, when);
  loopCv_.notify_one();
  return id;
}

void Hub::cancel(uint64_t timer) {
  std::lock_guard lock(loopMu_);
  auto it = timerIndex_.find(timer);
  if (it == timerIndex_.end()) return;
  timers_.erase({it->second, timer});
  timerIndex_.erase(it);
}

void Hub::Run() {
  // An exception leaving the loop's thread would terminate the process, so a job that throws a
  // standard exception is logged and the loop goes on.
  auto guarded = [](std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      Printf("[ws] hub job failed: {}", e.what());
    }
  };
  std::unique_lock lock(loopMu_);
  while (!stopped_) {
    if (!jobs_.empty()) {
      auto [seq, job] = std::move(jobs_.front());
      jobs_.pop_front();
      // Waiters are released before the job runs, so they are not held up by the work itself.
      taken_ = seq;
      takenCv_.notify_all();
      // Jobs and timers call hand, at and cancel, which all take loopMu_, so the loop must not
      // hold it while running them.
      lock.unlock();
      guarded(job);
      lock.lock();
      continue;
    }
    if (!timers_.empty() && timers_.begin()->first.first <= Clock::now()) {
      auto node = timers_.extract(timers_.begin());
      timerIndex_.erase(node.key().second);
      lock.unlock();
      guarded(node.mapped());
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      loopCv_.wait(lock);
    } else {
      // A copy: the timer may be cancelled while the lock is released.
      const Clock::time_point due = timers_.begin()->first.first;
      loopCv_.wait_until(lock, due);
    }
  }
  // Jobs never taken are dropped here, and their waiters get false because taken_ stays below
  // their number.
  jobs_.clear();
  timers_.clear();
  timerIndex_.clear();
  // closeAll reaches hand through closeSend, which takes this mutex, so it has to be released
  // first.
  lock.unlock();
  closeAll();
}

void Hub::Stop() {
  {
    std::lock_guard lock(loopMu_);
    stopped_ = true;
  }
  loopCv_.notify_all();
  // Callers blocked in hand sleep on a different condition from the loop, so both must be woken.
  takenCv_.notify_all();
}

void Hub::BroadcastSyncUpdate(const std::string& senderID, const std::string& organizationID) {
  if (organizationID.empty()) return;
  BroadcastMessage m{senderID, organizationID, "sync_update"};
  // A client's organizations are read at connect time; membership is read
  // again here, so a member removed since then hears nothing more. Asked on
  // the caller's thread: the loop never waits for the database.
  std::unordered_set<std::string> members;
  // With no database, or when the query fails, the member set stays empty and the notice reaches
  // nobody.
  if (auto db = dbManager.GetDB()) {
    auto active = repository::activeMembers(**db, organizationID);
    if (active) {
      members = std::move(*active);
    } else {
      Printf("[ws] sync notice for organization {} reaches no one: {}", organizationID,
             active.error().text());
    }
  }
  hand([this, m = std::move(m), members = std::move(members)] { doBroadcast(m, members); }, true);
}

// True means the loop took the job, not that the client is in the map yet. An Unregister queued
// later still runs after it, since jobs run in order.
bool Hub::Register(std::shared_ptr<Client> client) {
  return hand([this, client = std::move(client)] { doRegister(client); }, true);
}

void Hub::Unregister(std::shared_ptr<Client> client) {
  hand([this, client = std::move(client)] { doUnregister(client); }, true);
}

size_t Hub::ClientCount() const {
  std::shared_lock lock(mutex);
  return clients.size();
}

void Hub::doRegister(const std::shared_ptr<Client>& client) {
  {
    std::unique_lock lock(mutex);
    clients[client] = true;
  }
  Printf("[ws] Client registered: {} (active orgs: {})", client->userID(), client->orgIDs().size());
}

void Hub::doUnregister(const std::shared_ptr<Client>& client) {
  {
    std::unique_lock lock(mutex);
    // The overflow path and the close handler can both ask for the same client's removal. Only the
    // first finds it, and later requests do nothing.
    if (clients.erase(client) == 0) return;
    client->closeSend();
    client->closeConn();
  }
  Printf("[ws] Client unregistered: {}", client->userID());
}

void Hub::doBroadcast(const BroadcastMessage& m, const std::unordered_set<std::string>& members) {
  const nlohmann::ordered_json body{
      {"sender_id", m.sender_id}, {"organization_id", m.organization_id}, {"event", m.event}};
  // Encoded once; every recipient shares the bytes.
  const auto message = std::make_shared<const std::string>(base::WriteJSON(body));
  // This read lock is held for the whole walk. Removing a client needs the write side and would
  // also disturb the iteration, another reason removals are queued.
  std::shared_lock lock(mutex);
  for (const auto& [client, _] : clients) {
    // Comparing user ids skips every connection of the sender, including their other devices.
    if (client->userID() == m.sender_id || !members.contains(client->userID())) continue;
    const auto& orgs = client->orgIDs();
    if (std::find(orgs.begin(), orgs.end(), m.organization_id) == orgs.end()) continue;
    if (!client->offer(message)) {
      // A client that cannot keep up is dropped rather than waited for. The
      // loop is the one taking hand-offs, so it queues the removal for itself.
      hand([this, client] { doUnregister(client); }, false);
    }
  }
}

void Hub::closeAll() {
  std::unique_lock lock(mutex);
  for (const auto& [client, _] : clients) {
    // The loop has ended, so no drain will run to close the connection; closeConn below does it
    // directly.
    client->closeSend();
    client->closeConn(kGoingAway);
  }
  clients.clear();
}

// ---- Handshake ------------------------------------------------------------------

void ServeWs(const std::shared_ptr<Hub>& hub, web::Context& c) {
  // Everything that can be refused is settled before the upgrade, while an ordinary JSON status
  // can still be sent.
  auto raw = caller::CallerOrNone(c);
  if (!raw) {
    c.JSON(401, nlohmann::ordered_json{{"error", "Unauthorized"}});
    return;
  }
  auto db = hub->dbManager.GetDB();
  if (!db) {
    c.JSON(500, nlohmann::ordered_json{{"error", "Database connection not available"}});
    return;
  }
  // A client registered under the wrong user or without its organizations
  // would never hear a notice: refused, it connects again.
  auto refuse = [&c](const base::Error& err) {
    Printf("[ws] {}", err.text());
    c.JSON(500, nlohmann::ordered_json{{"error", "Failed to read organizations"}});
  };
  auto resolved = resolveUser(**db, *raw);
  if (!resolved) return refuse(resolved.error());
  auto memberships = activeOrganizations(**db, *resolved);
  if (!memberships) return refuse(memberships.error());
  std::string user = std::move(*resolved);
  std::vector<std::string> orgs = std::move(*memberships);
  // A key hears only its own organization.
  if (auto key = caller::AccessKeyOrganization(c))
    std::erase_if(orgs, [&](const auto& o) { return o != *key; });

  const HubOptions& o = hub->options();
  web::WebSocketOptions options;
  options.read_limit = o.read_limit;
  options.read_timeout = o.pong_wait;
  // The upgrade callback holds the hub weakly, so a connection that opens after the hub is gone or
  // stopped is closed as going away.
  options.write_timeout = o.write_wait;
  // No origin test: desktops connect from any page or none.
  std::weak_ptr<Hub> weak = hub;
  auto st =
      c.UpgradeWebSocket(options, [weak, user = std::move(user), orgs = std::move(orgs),
                                   capacity = o.send_queue](std::shared_ptr<web::WebSocket> conn) {
        auto hub = weak.lock();
        if (!hub) {
          conn->Close(kGoingAway);
          return;
        }
        auto client = std::make_shared<Client>(weak, conn, user, orgs, capacity);
        // Registration comes before the pumps because the reader's close handler unregisters. In
        // the other order, a removal could run before the client was added and leave a dead entry
        // behind.
        if (!hub->Register(client)) {
          conn->Close(kGoingAway);
          return;
        }
        client->writePump();
        client->readPump();
      });
  if (!st) Printf("[ws] Upgrade error: {}", st.error().text());
}

}  // namespace velquin::sync
