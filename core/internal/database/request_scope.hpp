// One request's dealings with the PostgreSQL pool, seen from the thread that
// runs the request: whether its client is still there, and whether the pool
// gave up on it (no connection within the wait's bound, or the client left
// while it waited), and how its statements failed. The team server installs
// one around each request's chain (middleware::DatabaseWaits) and, after the
// chain, answers 503 for a request the pool turned away, whatever the handler
// made of the error, and for one that failed after meeting a passing
// conflict; 400 for one whose text the database could not hold, where the
// handler failed; and logs the database's whole report behind a failure.
//
// Threads: a scope is current on the thread that built it, for its lifetime,
// and is touched only by that thread (Pool::Acquire runs on the request's
// thread); scopes nest, the inner one current until it ends. Work a request
// hands to another thread runs outside its scope. The probe must not block.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "internal/database/database.hpp"

namespace velquin::database {

// The answer to a request the database could not serve for now (the pool
// gave up waiting, or a push met conflicts past its tries): 503 with this
// error and Retry-After, so the client sends it again later.
inline constexpr const char* kBusyAnswerText = "Database busy";
inline constexpr const char* kBusyRetryAfter = "5";  // seconds

// How often a request waiting for something shared (a connection, its
// push's turn) looks whether its client is still there.
inline constexpr std::chrono::milliseconds kClientLook{200};

class RequestScope {
 public:
  // `client_gone` says whether the request's client has left; empty: never.
  // `on_refused` runs once, on this thread, at the first refusal of either
  // kind below or the first passing conflict (while the handler is still
  // waiting, before it has answered).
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

  // For the database layer: a statement of the request was refused a text
  // the database can never hold (a NUL character). Only the first is kept;
  // unlike a busy pool's refusal it refuses nothing later, since the handler
  // may well go on (a push refuses that item alone).
  void RefuseText(base::Error err);
  const base::Error* TextRefusal() const { return text_refused_ ? &text_refusal_ : nullptr; }

  // For the database layer: a statement of the request failed. The first
  // passing conflict (IsPassingConflict) is kept, and the last failure, for
  // the log.
  void NoteFailure(const base::Error& err);
  const base::Error* Conflict() const { return conflicted_ ? &conflict_ : nullptr; }
  const base::Error* LastFailure() const { return failed_ ? &last_failure_ : nullptr; }

  // The handler has answered for its statements' failures itself (a push
  // names each refused item, tells conflicts from faults and logs them): the
  // text refusal and the conflict no longer change its answer, nor is the
  // last failure logged again.
  void Settle() { text_refused_ = conflicted_ = failed_ = false; }

 private:
  void told();

  std::function<bool()> client_gone_;
  std::function<void()> on_refused_;
  bool on_refused_ran_ = false;
  base::Error refusal_;
  base::Error text_refusal_;
  bool text_refused_ = false;
  base::Error conflict_;
  bool conflicted_ = false;
  base::Error last_failure_;
  bool failed_ = false;
  RequestScope* outer_;
};

}  // namespace velquin::database
