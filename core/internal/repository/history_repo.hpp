// HistoryRepository: one row per executed request, listed newest first.
// Built and owned by the request handlers' set-up; holds only the shared
// Manager, so it is safe to call from many request threads. History is never
// queued for sync.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/workbench.hpp"

namespace velquin::repository {

class HistoryRepository {
 public:
  explicit HistoryRepository(database::Manager& db) : db(db) {}

  // The id comes from the caller; failures are the database's, as is.
  base::Status Create(const models::RequestHistory& history) const;
  // Several rows in one transaction (one commit to wait for), each row on its
  // own: the statuses answer the rows in order.
  std::vector<base::Status> CreateAll(const std::vector<models::RequestHistory>& rows) const;
  // The user's newest 100 entries, optionally bounded by dates ("YYYY-MM-DD";
  // the end date includes its whole day). Entries carry no user_id. No rows
  // gives an empty list.
  base::Result<std::vector<models::RequestHistory>> GetAll(const std::string& userID,
                                                           const std::string& startDate,
                                                           const std::string& endDate) const;
  // GetAll's entries in its order, one at a time, each read on its own just
  // before it is given: `each` runs between reads, holding no connection, so
  // it may block (a slow client) and may take the entry's texts. Returning
  // false stops. A row deleted meanwhile is left out; a failure may come
  // after some entries were given.
  base::Status Each(const std::string& userID, const std::string& startDate,
                    const std::string& endDate,
                    const std::function<bool(models::RequestHistory&)>& each) const;
  base::Status Clear(const std::string& userID) const;

 private:
  database::Manager& db;
};

std::unique_ptr<HistoryRepository> NewHistoryRepository(database::Manager& db);

}  // namespace velquin::repository
