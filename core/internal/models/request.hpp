// Records of saved requests, their response examples and their version
// snapshots, the request input the handlers bind, and their JSON forms.
// Owned by the models package; filled by the request store. Plain values and
// pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "internal/models/nullable.hpp"

namespace velquin::models {

// A saved response of a request.
struct Example {
  std::string ID;
  std::string RequestID;
  std::string Name;
  int64_t StatusCode = 0;
  std::string StatusText;
  RawJSON Headers;  // a JSON object of header names to values
  std::string Body;
  base::Time CreatedAt;
};

struct Request {
  std::string ID;
  std::string CollectionID;
  std::string UserID;
  std::string Name;
  NullString Description;
  std::string Method;
  std::string URL;
  RawJSON Headers;  // the interface's header list
  NullString BodyType;
  NullString BodyContent;
  NullString BodyFormData;  // JSON text of the form fields
  NullString AuthType;
  NullString AuthConfig;  // JSON text of the authentication settings
  int64_t TimeoutMs = 0;
  bool FollowRedirects = false;
  NullString PostRequestScript;
  NullString PreRequestScript;
  int64_t SortOrder = 0;
  int64_t Version = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  NullString CreatedByDeviceID;  // never read
  NullString UpdatedByDeviceID;
  std::vector<Example> Examples;  // left out of the JSON when empty
};

struct RequestInput {
  std::string CollectionID;
  std::string Name;
  std::optional<std::string> Description;
  std::string Method;
  std::string URL;
  RawJSON Headers;  // empty: "[]" is stored
  std::optional<std::string> BodyType;
  std::optional<std::string> BodyContent;
  RawJSON BodyFormData;  // empty: NULL is stored
  std::optional<std::string> AuthType;
  RawJSON AuthConfig;  // empty: NULL is stored
  int64_t TimeoutMs = 0;
  bool FollowRedirects = false;
  std::optional<std::string> PostRequestScript;
  std::optional<std::string> PreRequestScript;
  int64_t SortOrder = 0;
};

// A snapshot of a request's content, taken before an update.
struct RequestVersion {
  std::string ID;
  std::string RequestID;
  std::string Name;
  NullString Description;
  std::string Method;
  std::string URL;
  RawJSON Headers;
  NullString BodyType;
  NullString BodyContent;
  NullString BodyFormData;
  NullString AuthType;
  NullString AuthConfig;
  base::Time CreatedAt;
  NullString CreatedByUserID;
};

ordered_json ToJSON(const Example& e);
ordered_json ToJSON(const Request& r);
// base::WriteJSON(ToJSON(r)), appended straight onto `out`.
void AppendJSON(std::string& out, const Request& r);
ordered_json ToJSON(const RequestVersion& v);

}  // namespace velquin::models
