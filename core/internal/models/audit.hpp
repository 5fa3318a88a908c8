// The record of one audited request, as the audit step builds it and the
// audit store writes it. Owned by the models package. Plain values;
// thread-safe.
#pragma once

#include <string>

#include "base/time.hpp"

namespace velquin::models {

struct AuditLog {
  std::string ID;  // a new UUID when empty
  std::string UserID;
  std::string Action;
  std::string ResourceType;
  std::string ResourceID;
  std::string IPAddress;
  std::string UserAgent;
  std::string Status;
  std::string Details;
  base::Time CreatedAt;  // now when zero
};

}  // namespace velquin::models
