// Records of the workbench's collections, environments, history entries and
// workspaces, the inputs the handlers bind, and their JSON forms (keys in
// field order). Owned by the models package; the stores fill them, the
// handlers write them. Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "internal/models/nullable.hpp"

namespace velquin::models {

// A folder of requests; may nest under a parent.
struct Collection {
  std::string ID;
  std::string UserID;
  std::string Name;
  NullString Description;
  NullString ParentID;
  bool IsFolder = false;
  int64_t SortOrder = 0;
  int64_t Version = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  NullString CreatedByDeviceID;  // never filled by the store
  NullString UpdatedByDeviceID;
};

struct CollectionInput {
  std::string Name;
  std::optional<std::string> Description;  // missing or null: absent
  std::optional<std::string> ParentID;
  bool IsFolder = false;
  int64_t SortOrder = 0;
};

struct Environment {
  std::string ID;
  std::string UserID;
  std::string Name;
  RawJSON Variables;
  bool IsShared = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct EnvironmentInput {
  std::string Name;
  RawJSON Variables;  // empty when missing
  bool IsShared = false;
};

using HeaderMap = std::map<std::string, std::string>;

// One executed request.
struct RequestHistory {
  std::string ID;
  std::string UserID;  // not written when empty
  std::string Method;
  std::string URL;
  std::optional<HeaderMap> Headers;  // absent: null
  std::string Body;
  std::string ResponseBody;
  std::optional<HeaderMap> ResponseHeaders;
  int64_t ResponseSize = 0;
  base::Time ExecutedAt;
  int64_t ResponseStatus = 0;
  int64_t DurationMs = 0;
};

// An entry of the interface's workspace list.
struct Workspace {
  std::string ID;
  std::string UserID;
  std::string Name;
  std::string Type;
  std::string Config;  // JSON text, written quoted
  bool IsActive = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct WorkspaceInput {
  std::string ID;
  std::string Name;
  std::string Type;
  std::optional<ordered_json> Config;  // absent or null: nullopt
  bool IsActive = false;
};

ordered_json ToJSON(const Collection& c);
ordered_json ToJSON(const Environment& e);
ordered_json ToJSON(const RequestHistory& h);
// base::WriteJSON(ToJSON(h)), appended straight onto `out`.
void AppendJSON(std::string& out, const RequestHistory& h);
ordered_json ToJSON(const Workspace& w);

}  // namespace velquin::models
