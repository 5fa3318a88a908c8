// The record that crosses between a desktop and the team server in a push or
// a pull: one change of one row. Owned by the models package; the sync routes
// read and write it, the sync store applies and gathers it. A plain value;
// thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velquin::models {

// One change crossing between a desktop and the server.
struct SyncItem {
  std::string item_type;
  std::string item_id;
  std::string operation;  // "delete", or anything else for insert-or-update
  // The record's JSON as sent; absent when the key was missing.
  std::optional<nlohmann::ordered_json> payload;
};

}  // namespace velquin::models
