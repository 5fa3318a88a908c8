// HTTP handler of the account routes: registration by e-mail (open), and the
// signed-in caller's own record, profile change and onboarding completion.
//
// Owned by the handlers package; one instance, made when the router is
// built, over the shared UserService. It keeps no state of its own, so its
// methods run concurrently on request threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "internal/services/user_service.hpp"
#include "internal/web/web.hpp"

namespace velquin::handlers {

struct RegisterRequest {
  std::string Email;
  std::optional<std::string> FirebaseUID;
  static base::Result<RegisterRequest> Bind(web::Context& c);
};

// An absent or null key keeps the stored value; "" stores "".
struct UpdateProfileRequest {
  std::optional<std::string> DisplayName;
  std::optional<std::string> AvatarURL;
  static base::Result<UpdateProfileRequest> Bind(web::Context& c);
};

class AuthHandler {
 public:
  explicit AuthHandler(services::UserService& users) : users_(users) {}

  // The body's firebase_uid is kept only when the request's own verified
  // bearer ID token names that uid; anyone may call this route.
  void Register(web::Context& c);
  void GetMe(web::Context& c);
  void UpdateProfile(web::Context& c);
  void CompleteOnboarding(web::Context& c);

 private:
  services::UserService& users_;
};

std::unique_ptr<AuthHandler> NewAuthHandler(services::UserService& users);

}  // namespace velquin::handlers
