// RequestHandlerV2: saved requests (with versions and revert), the caller's
// request history, and the execution of one request (scripts, variables,
// authentication and send through RunExecution, then the history row and
// the answer). Built once by the router and kept for the life of the
// process. Its fields are read-only after construction and every call owns
// its payload, maps and script runs, so any operation may run on many
// request threads at once without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/manager.hpp"
#include "internal/http/client.hpp"
#include "internal/repository/history_repo.hpp"
#include "internal/repository/history_writer.hpp"
#include "internal/repository/request_repo.hpp"
#include "internal/script/engine.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

class RequestHandlerV2 {
 public:
  // `client` carries the executor's guard options; `scripts` the scripts' time bound.
  explicit RequestHandlerV2(database::Manager& db,
                            httpclient::Client client = httpclient::Client(),
                            script::Engine scripts = script::Engine());

  void HealthCheck(web::Context& c);

  void GetByCollection(web::Context& c);  // GET /requests/by-collection/:collection_id
  void GetByID(web::Context& c);          // GET /requests/:id
  void Create(web::Context& c);           // POST /requests
  void Update(web::Context& c);           // PUT /requests/:id
  void Delete(web::Context& c);           // DELETE /requests/:id
  void GetVersions(web::Context& c);      // GET /requests/:id/versions
  void RevertToVersion(web::Context& c);  // POST /requests/:id/revert/:version_id

  void ExecuteRequest(web::Context& c);  // POST /request/execute

  void GetHistory(web::Context& c);    // GET /history
  void ClearHistory(web::Context& c);  // DELETE /history

 private:
  database::Manager& db;  // the ownership check of a named collection
  httpclient::Client httpClient;
  std::unique_ptr<repository::RequestRepository> repo;
  std::unique_ptr<repository::HistoryRepository> historyRepo;
  std::unique_ptr<repository::HistoryWriter> historyWriter;
  script::Engine scriptEngine;
};

std::unique_ptr<RequestHandlerV2> NewRequestHandlerV2(
    database::Manager& db, httpclient::Client client = httpclient::Client());

}  // namespace velquin::api
