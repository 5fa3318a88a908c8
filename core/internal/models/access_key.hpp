// The record of an organization access key, as the access-key store reads it
// and the access-key service answers with it. Owned by the models package.
// Plain values; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "base/time.hpp"

namespace velquin::models {

struct AccessKey {
  std::string ID;
  std::string OrganizationID;
  std::string Name;
  std::string Token;  // the plain key, only in the creation answer
  std::string MaskedToken;
  std::string CreatedBy;
  std::optional<base::Time> LastUsedAt;
  base::Time CreatedAt;
  std::optional<base::Time> RevokedAt;
};

// The organization a presented key signs in to, with the installation's
// sign-in provider settings ("" when not set).
struct KeyOrganization {
  std::string ID, Name, Slug, FirebaseConfig;
};

}  // namespace velquin::models
