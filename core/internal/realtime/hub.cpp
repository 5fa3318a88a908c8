/*
 * Fans messages out from a hub to the bounded queues of a key's subscriptions and tells each
 * reader once that there is something to take. Publish calls Offer, Offer queues and may signal,
 * and the reader's Take empties the queue and arms the next signal. A callback is picked under the
 * subscription's mutex but run after its release, so it may call Take itself.
 */
#include "internal/realtime/hub.hpp"

#include <mutex>
#include <shared_mutex>

namespace velquin::realtime {

// The caller holds mu_ and runs the returned callback after releasing it; null means no callback
// is set or the last signal is still untaken.
std::shared_ptr<const std::function<void()>> Subscription::signalLocked() {
  if (!ready_ || signalled_) return nullptr;
  signalled_ = true;
  return ready_;
}

bool Subscription::Offer(const Message& m) {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= kCapacity) return false;
    queue_.push_back(m);
    fn = signalLocked();
  }
  if (fn) (*fn)();
  return true;
}

std::vector<Message> Subscription::Take(bool* closed) {
  std::lock_guard lock(mu_);
  std::vector<Message> out(queue_.begin(), queue_.end());
  queue_.clear();
  // Reset under the same lock that empties the queue, so a message offered right after this Take
  // signals again.
  signalled_ = false;
  if (closed) *closed = closed_;
  return out;
}

void Subscription::Close() {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    fn = signalLocked();
  }
  if (fn) (*fn)();
}

bool Subscription::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Subscription::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Subscription::OnReady(std::function<void()> fn) {
  std::shared_ptr<const std::function<void()>> now;
  {
    std::lock_guard lock(mu_);
    ready_ = std::make_shared<const std::function<void()>>(std::move(fn));
    // A new callback starts unsignalled, so it also hears of messages its predecessor was told
    // about.
    signalled_ = false;
    if (!queue_.empty() || closed_) now = signalLocked();
  }
  if (now) (*now)();
}

std::shared_ptr<Subscription> Hub::Subscribe(const std::string& key) {
  auto sub = std::make_shared<Subscription>();
  std::unique_lock lock(mu);
  clients[key].push_back(sub);
  return sub;
}

void Hub::Unsubscribe(const std::string& key, const std::shared_ptr<Subscription>& sub) {
  std::unique_lock lock(mu);
  if (auto it = clients.find(key); it != clients.end()) {
    std::erase(it->second, sub);
    if (it->second.empty()) clients.erase(it);
  }
  // Closed under the write lock, so no publisher is offering to it now.
  if (sub) sub->Close();
}

void Hub::Publish(const std::string& key, const Message& m) const {
  std::shared_lock lock(mu);
  auto it = clients.find(key);
  if (it == clients.end()) return;
  // Callbacks run here with the hub's lock held, so they must not subscribe or unsubscribe on this
  // hub.
  for (const auto& sub : it->second) (void)sub->Offer(m);
}

size_t Hub::Subscribers(const std::string& key) const {
  std::shared_lock lock(mu);
  auto it = clients.find(key);
  return it == clients.end() ? 0 : it->second.size();
}

bool Hub::HasKey(const std::string& key) const {
  std::shared_lock lock(mu);
  return clients.contains(key);
}

}  // namespace velquin::realtime
