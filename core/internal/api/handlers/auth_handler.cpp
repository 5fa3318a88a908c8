/*
 * Binds and answers the account routes on top of the user service. Bodies are first turned into
 * typed requests by the Bind functions, whose errors become 400 answers; the handler methods then
 * call the service and translate its failures into status codes. Registration works without a
 * signed-in caller, while the other three methods take the user id from the request's caller and
 * stop with 401 when there is none.
 */
#include "internal/api/handlers/auth_handler.hpp"

#include "base/json.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/api/handlers/request_context.hpp"
#include "internal/caller/caller.hpp"

namespace velquin::handlers {

base::Result<RegisterRequest> RegisterRequest::Bind(web::Context& c) {
  api::BodyReader body(c, "RegisterRequest");
  RegisterRequest req;
  req.Email = body.Text("email", "Email");
  // Text yields a plain string, in which an absent key and "" would look alike, so presence is
  // recorded separately through Raw.
  const bool hasUID = body.Raw("firebase_uid", "FirebaseUID").has_value();
  std::string uid = body.Text("firebase_uid", "FirebaseUID");
  // Read errors are collected by the reader and surface here, before the e-mail rule runs on a
  // value that may not have been read.
  if (auto st = body.Finish(); !st) return base::fail(st.error());
  if (hasUID) req.FirebaseUID = std::move(uid);
  FieldRules rules("RegisterRequest");
  rules.Email("Email", req.Email);
  if (auto st = rules.Finish(); !st) return base::fail(st.error());
  return req;
}

base::Result<UpdateProfileRequest> UpdateProfileRequest::Bind(web::Context& c) {
  api::BodyReader body(c, "UpdateProfileRequest");
  const bool hasName = body.Raw("display_name", "DisplayName").has_value();
  const bool hasAvatar = body.Raw("avatar_url", "AvatarURL").has_value();
  std::string name = body.Text("display_name", "DisplayName");
  std::string avatar = body.Text("avatar_url", "AvatarURL");
  if (auto st = body.Finish(); !st) return base::fail(st.error());
  UpdateProfileRequest req;
  // Unset members tell the service to leave the stored value alone; a given "" is passed on and
  // overwrites it.
  if (hasName) req.DisplayName = std::move(name);
  if (hasAvatar) req.AvatarURL = std::move(avatar);
  return req;
}

namespace {

void unauthorized(web::Context& c) { answerError(c, 401, "Unauthorized"); }

}  // namespace

void AuthHandler::Register(web::Context& c) {
  auto req = RegisterRequest::Bind(c);
  if (!req) return answerError(c, 400, "Invalid request", req.error());
  if (users_.GetUserByEmail(req->Email)) return answerError(c, 409, "User already exists");
  // Without proof a caller could bind someone else's provider identity to
  // an account of their choosing.
  std::optional<std::string> uid;
  // An unproven uid is dropped silently: registration goes on and still answers 201, only without
  // the link.
  if (req->FirebaseUID && !req->FirebaseUID->empty()) {
    if (auto token = verifiedBearerToken(c); token && token->UID == *req->FirebaseUID) {
      uid = req->FirebaseUID;
    }
  }
  auto user = users_.RegisterUser(req->Email, uid, std::nullopt, false);
  if (!user) return answerError(c, 500, "Failed to create user", user.error());
  c.JSON(201, base::ordered_json{{"message", "User registered successfully"},
                                 {"user", services::ToJSON(*user)}});
}

void AuthHandler::GetMe(web::Context& c) {
  auto caller = caller::CallerOrNone(c);
  if (!caller) return unauthorized(c);
  auto user = users_.GetUserByID(*caller);
  // Being signed in does not guarantee a row: the user may have been deleted since, which gives
  // 404 and not 401.
  if (!user) return answerError(c, 404, "User not found");
  c.JSON(200, services::ToJSON(*user));
}

void AuthHandler::UpdateProfile(web::Context& c) {
  auto caller = caller::CallerOrNone(c);
  if (!caller) return unauthorized(c);
  auto req = UpdateProfileRequest::Bind(c);
  if (!req) return answerError(c, 400, "Invalid request", req.error());
  // The id comes from the caller and never from the body, so a request can change only its own
  // profile.
  if (auto st = users_.UpdateUserProfile(*caller, req->DisplayName, req->AvatarURL); !st) {
    return answerError(c, 500, "Failed to update profile", st.error());
  }
  answerMessage(c, 200, "Profile updated successfully");
}

void AuthHandler::CompleteOnboarding(web::Context& c) {
  auto caller = caller::CallerOrNone(c);
  if (!caller) return unauthorized(c);
  if (auto st = users_.CompleteOnboarding(*caller); !st) {
    return answerError(c, 500, "Failed to complete onboarding", st.error());
  }
  answerMessage(c, 200, "Onboarding completed");
}

// Only a reference to users is stored, so the service must outlive the handler.
std::unique_ptr<AuthHandler> NewAuthHandler(services::UserService& users) {
  return std::make_unique<AuthHandler>(users);
}

}  // namespace velquin::handlers
