/*
 * Stores one Caller record in the request context and reads it back with different fallbacks. An
 * authentication step builds the record with one of the three makers and hands it to SetCaller.
 * The accessors all go through CallerOf, and CallerOrNone turns an empty id into none, so the
 * fallbacks built on it cover that case too.
 */
#include "internal/caller/caller.hpp"

#include <any>

namespace velquin::caller {

namespace {

// The one context key the record lives under; nothing else reads it.
constexpr const char* kKey = "caller";

}  // namespace

Caller DevelopmentTokenCaller() {
  Caller who;
  who.Kind = CallerKind::kDevelopmentToken;
  who.UserID = kDesktopUserID;
  return who;
}

Caller SignedInCaller(std::string userID) {
  Caller who;
  who.Kind = CallerKind::kSignedIn;
  who.UserID = std::move(userID);
  return who;
}

Caller AccessKeyCaller(std::string userID, std::string organizationID) {
  Caller who;
  who.Kind = CallerKind::kAccessKey;
  who.UserID = std::move(userID);
  who.OrganizationID = std::move(organizationID);
  return who;
}

void SetCaller(web::Context& c, Caller caller) { c.Set(kKey, std::move(caller)); }

// The static empty record lets a reference be returned even when nothing is stored. The pointer
// form of any_cast gives null on another type instead of throwing.
const Caller& CallerOf(const web::Context& c) {
  static const Caller kNobody;
  const std::any* v = c.Get(kKey);
  if (v == nullptr) return kNobody;
  const auto* caller = std::any_cast<Caller>(v);
  return caller != nullptr ? *caller : kNobody;
}

std::optional<std::string> CallerOrNone(const web::Context& c) {
  const Caller& who = CallerOf(c);
  if (who.UserID.empty()) return std::nullopt;
  return who.UserID;
}

std::string CallerOrDesktopUser(const web::Context& c) {
  return CallerOrNone(c).value_or(kDesktopUserID);
}

std::string CallerOrQueryUser(const web::Context& c) {
  if (auto id = CallerOrNone(c)) return *id;
  return c.Query("user_id");
}

std::string CallerOrQueryOrMockUser(const web::Context& c) {
  if (auto id = CallerOrNone(c)) return *id;
  return c.GetQuery("user_id").value_or(kMockUserID);
}

// The kind decides, not the text: a key with an empty organization yields an empty string, not
// none.
std::optional<std::string> AccessKeyOrganization(const web::Context& c) {
  const Caller& who = CallerOf(c);
  if (who.Kind != CallerKind::kAccessKey) return std::nullopt;
  return who.OrganizationID;
}

}  // namespace velquin::caller
