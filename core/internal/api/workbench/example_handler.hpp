// ExampleHandler: saved response examples of a request, written, listed and
// deleted with statements of its own on `request_examples` (no store; not
// queued for sync; no user is read). Owned by WorkbenchHandlers; holds only
// the shared Manager, so it is safe to call from many request threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/workbench.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

struct SaveExampleInput {
  std::string RequestID;
  std::string Name;
  int64_t StatusCode = 0;
  std::string StatusText;
  std::optional<models::HeaderMap> Headers;
  std::string Body;
};

// The answer form of an example; created_at is the stored creation time's text.
struct Example {
  std::string ID;
  std::string RequestID;
  std::string Name;
  int64_t StatusCode = 0;
  std::string StatusText;
  std::optional<models::HeaderMap> Headers;  // null when absent
  std::string Body;
  std::string CreatedAt;
};

base::ordered_json ToJSON(const Example& e);

class ExampleHandler {
 public:
  explicit ExampleHandler(database::Manager& db) : db(db) {}

  void Create(web::Context& c);        // POST /examples
  void GetByRequest(web::Context& c);  // GET /examples/request/:request_id
  void Delete(web::Context& c);        // DELETE /examples/:id

 private:
  database::Manager& db;
};

std::unique_ptr<ExampleHandler> NewExampleHandler(database::Manager& db);

}  // namespace velquin::api
