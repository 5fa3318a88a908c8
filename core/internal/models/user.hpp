// A row of `users`, as the sign-in routes (provider uid, photo, status, last
// login) and the team server's account services (avatar, verification,
// onboarding) read and write it; each fills the fields its columns carry.
// The two answer forms are written by their owners (repository::ToJSON for
// the sign-in profile, services::ToJSON for an account). Owned by the models
// package. A plain value; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/time.hpp"

namespace velquin::models {

struct User {
  std::string ID;
  std::string Email;
  std::optional<std::string> FirebaseUID;  // NULL: registered without the provider
  std::optional<std::string> DisplayName;
  std::optional<std::string> PhotoURL;
  std::optional<std::string> AvatarURL;
  std::string Status;
  bool EmailVerified = false;
  bool OnboardingCompleted = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> LastLogin;
  nlohmann::ordered_json Metadata;  // null when absent
};

}  // namespace velquin::models
