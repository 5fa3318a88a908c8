// The records of mock servers: the server itself and the candidate request a
// mock call is matched against. Owned by the models package; the mock store
// fills them, the mock handler answers with them. Plain values; thread-safe.
#pragma once

#include <string>

namespace velquin::models {

struct MockServer {
  std::string ID;
  std::string CollectionID;
  std::string Name;
  std::string EnvironmentID;  // "" when none; the key is then left out
  std::string UserID;
  std::string CreatedAt;  // RFC 3339
  std::string UpdatedAt;
};

// A saved request of the mock's collection, as a mock call matches it.
struct MockCandidate {
  std::string ID, Method, URL;
};

}  // namespace velquin::models
