// One request's dealings with the PostgreSQL pool, seen from the thread that
// runs the request: whether its client is still there, and whether the pool
// gave up on it (no connection within the wait's bound, or the client left
// while it waited). The team server installs one around each request's chain
// (middleware::DatabaseWaits) and, after the chain, answers 503 for a request
// the pool turned away, whatever the handler made of the error.
//
// Threads: a scope is current on the thread that built it, for its lifetime,
// and is touched only by that thread (Pool::Acquire runs on the request's
// thread); scopes nest, the inner one current until it ends. Work a request
// hands to another thread runs outside its scope. The probe must not block.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

namespace velquin::database {

class RequestScope {
 public:
  // `client_gone` says whether the request's client has left; empty: never.
  // `on_refused` runs once, on this thread, at the moment the pool first
  // turns the request away for lack of a connection (while the handler is
  // still waiting, before it has answered).
  explicit RequestScope(std::function<bool()> client_gone = nullptr,
                        std::function<void()> on_refused = nullptr);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  // The scope of the calling thread; nullptr outside any.
  static RequestScope* Current();

  // The pool found no connection within its bound.
  bool Busy() const { return refusal_.is(base::ErrorKind::kBusy); }
  // The pool saw the client gone while the request waited.
  bool ClientGone() const { return refusal_.is(base::ErrorKind::kClientGone); }

  // For the pool. Once it has turned the request away, every later ask is
  // refused at once with the same error: the answer is decided, and another
  // wait would only hold the worker longer.
  const base::Error* Refusal() const;
  bool ClientLeft() const { return client_gone_ && client_gone_(); }
  void Refuse(base::Error err);

 private:
  std::function<bool()> client_gone_;
  std::function<void()> on_refused_;
  base::Error refusal_;
  RequestScope* outer_;
};

}  // namespace velquin::database
