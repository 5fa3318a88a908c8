// Records built in memory for a write of many at once (an import): each
// record's statement values and its sync payload, made before the database
// is touched, so that the transaction writing a batch does nothing but
// insert. Built by the stores' Prepare functions; plain values.
#pragma once

#include <optional>
#include <string>

#include "base/sql.hpp"

namespace velquin::repository {

struct PreparedRecord {
  std::string ID;
  base::sql::Args Args;  // in the order of the store's insert statement
  // The sync payload's JSON text; none queues no sync row (a stored raw-JSON
  // text that is not JSON, as Create handles it).
  std::optional<std::string> SyncPayload;
};

}  // namespace velquin::repository
