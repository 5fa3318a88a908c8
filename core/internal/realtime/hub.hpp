// The in-process event bus's building blocks: a Subscription (a bounded
// queue of encoded events that one stream reads) and a Hub (subscriptions by
// key). Owned by the realtime package; the two process-wide hubs live in
// tasks.cpp and notifications.cpp.
//
// Thread-safety: a Hub's `mu` (read-write lock) guards its map; Publish walks
// a key's set under the read side, Subscribe and Unsubscribe take the write
// side. A Subscription's own mutex guards its queue, so publishers may offer
// concurrently while its one reader takes. Nothing here blocks on a reader.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/rwlock.hpp"

namespace velquin::realtime {

// One event's JSON text, encoded once and shared by every subscription it reaches.
using Message = std::shared_ptr<const std::string>;

class Subscription {
 public:
  static constexpr size_t kCapacity = 8;

  // Appends without waiting; false when the queue is full or closed (the
  // message is then lost for this subscription only).
  bool Offer(const Message& m);
  // Everything queued, oldest first, and whether the subscription is closed.
  std::vector<Message> Take(bool* closed = nullptr);
  // No further messages are accepted; queued ones can still be taken.
  void Close();
  bool Closed() const;
  size_t Queued() const;

  // `fn` runs (outside the subscription's lock, on the offering thread) when
  // a message arrives or the subscription closes, once per Take: the reader
  // is told there is something to take, never made to wait for it. Runs at
  // once if that is already so.
  void OnReady(std::function<void()> fn);

 private:
  std::shared_ptr<const std::function<void()>> signalLocked();

  mutable std::mutex mu_;
  std::deque<Message> queue_;
  bool closed_ = false;
  bool signalled_ = false;
  std::shared_ptr<const std::function<void()>> ready_;
};

class Hub {
 public:
  // A new subscription registered under the key.
  std::shared_ptr<Subscription> Subscribe(const std::string& key);
  // Removes the subscription (the key goes with its last one) and closes it,
  // also when it was not registered.
  void Unsubscribe(const std::string& key, const std::shared_ptr<Subscription>& sub);
  // Offers the message to every subscription of the key; a key without any drops it.
  void Publish(const std::string& key, const Message& m) const;

  // For diagnostics and tests: subscriptions under the key, and whether the key is present.
  size_t Subscribers(const std::string& key) const;
  bool HasKey(const std::string& key) const;

 private:
  mutable base::RWLock mu;
  // Per key in subscription order: a handful per key, and delivery order is predictable.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Subscription>>> clients;
};

}  // namespace velquin::realtime
