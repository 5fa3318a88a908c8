// Who is calling the sidecar, as the authentication steps found it: one typed
// record in the request context, and the accessors every handler reads it
// through. Each accessor names its fallback, so a call site says what it
// does when no step identified the caller (the desktop, where none runs).
//
// Owned by the caller package. The record lives in one request's context and
// is written by the authentication step before the handler runs; the
// accessors only read it, so they are safe wherever that context is.
#pragma once

#include <optional>
#include <string>

#include "internal/web/web.hpp"

namespace velquin::caller {

// The desktop's own user: what a development token acts as, and the owner
// of environments and mock servers when no caller is known.
inline constexpr const char* kDesktopUserID = "00000000-0000-0000-0000-000000000001";
// The owner of most work records when neither a caller nor a query names one.
inline constexpr const char* kMockUserID = "mock-user-id";

enum class CallerKind {
  kNone,              // no authentication step ran
  kDevelopmentToken,  // a development bearer token: the desktop's user
  kSignedIn,          // an ID token: a `users` row
  kAccessKey,         // an organization access key: its creator, within its organization
};

struct Caller {
  CallerKind Kind = CallerKind::kNone;
  std::string UserID;                // the `id` of the caller's `users` row
  std::string OrganizationID;        // the access key's organization; empty for other kinds
  std::optional<std::string> Email;  // the ID token's e-mail claim, when it is text
  bool EmailVerified = false;        // the ID token's email_verified claim is true
  std::string FirebaseUID;           // the ID token's subject, when the ID-token step ran
};

// The callers the steps make: a development token acts as the desktop's
// user, an ID token as its `users` row, a key as its creator within the key's
// organization.
Caller DevelopmentTokenCaller();
Caller SignedInCaller(std::string userID);
Caller AccessKeyCaller(std::string userID, std::string organizationID);

// Replaces the request's caller. Only authentication steps call this.
void SetCaller(web::Context& c, Caller caller);

// The request's caller; a caller of kind kNone with empty fields when no
// step set one.
const Caller& CallerOf(const web::Context& c);

// The caller's user id; none when no step set one or the id is empty. None
// in desktop mode, where no authentication step runs: ownership checks that
// only a team server needs key on it.
std::optional<std::string> CallerOrNone(const web::Context& c);

// The caller's user id, else kDesktopUserID. The query is not read.
std::string CallerOrDesktopUser(const web::Context& c);

// The caller's user id, else the query parameter `user_id` (empty when it is
// absent): the routes that refuse a missing owner.
std::string CallerOrQueryUser(const web::Context& c);

// The caller's user id, else the query parameter `user_id` when the query
// carries it (even empty), else kMockUserID: the rule the system knows as
// resolveUserID.
std::string CallerOrQueryOrMockUser(const web::Context& c);

// The organization of the access key the caller signed in with; none for
// every other kind of caller.
std::optional<std::string> AccessKeyOrganization(const web::Context& c);

}  // namespace velquin::caller
