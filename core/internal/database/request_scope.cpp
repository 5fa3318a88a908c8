/*
 * Links the scopes of one thread through a thread-local pointer and keeps in each its refusals,
 * first passing conflict and last failure, with one callback shared by the first three.
 */
#include "internal/database/request_scope.hpp"

#include <utility>

namespace velquin::database {

namespace {
thread_local RequestScope* current = nullptr;
}  // namespace

RequestScope::RequestScope(std::function<bool()> client_gone, std::function<void()> on_refused)
    : client_gone_(std::move(client_gone)), on_refused_(std::move(on_refused)), outer_(current) {
  current = this;
}

RequestScope::~RequestScope() { current = outer_; }

RequestScope* RequestScope::Current() { return current; }

const base::Error* RequestScope::Refusal() const {
  return refusal_.is(base::ErrorKind::kNone) ? nullptr : &refusal_;
}

void RequestScope::Refuse(base::Error err) {
  // The first refusal stands: a kBusy is never replaced by a later kClientGone.
  if (Refusal() != nullptr) return;
  refusal_ = std::move(err);
  told();
}

void RequestScope::RefuseText(base::Error err) {
  if (text_refused_) return;
  text_refused_ = true;
  text_refusal_ = std::move(err);
  told();
}

void RequestScope::NoteFailure(const base::Error& err) {
  failed_ = true;
  last_failure_ = err;
  if (!conflicted_ && IsPassingConflict(err)) {
    conflicted_ = true;
    conflict_ = err;
    told();
  }
}

void RequestScope::told() {
  if (on_refused_ran_) return;
  // Set before the call, so a refusal raised inside the callback does not run it again.
  on_refused_ran_ = true;
  if (on_refused_) on_refused_();
}

}  // namespace velquin::database
