// ExampleHandler: saved response examples of a request, written, listed and
// deleted through the example store (not queued for sync). Owned by
// WorkbenchHandlers; holds only the store, so it is safe to call from many
// request threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/request.hpp"
#include "internal/models/workbench.hpp"
#include "internal/repository/example_repo.hpp"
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

// The answer form of an example: headers as the text values of the stored
// object (null when there is none), created_at as RFC 3339 text.
base::ordered_json ExampleAnswerJSON(const models::Example& e);

class ExampleHandler {
 public:
  explicit ExampleHandler(database::Manager& db) : examples(db) {}

  void Create(web::Context& c);        // POST /examples
  void GetByRequest(web::Context& c);  // GET /examples/request/:request_id
  void Delete(web::Context& c);        // DELETE /examples/:id

 private:
  repository::ExampleRepository examples;
};

std::unique_ptr<ExampleHandler> NewExampleHandler(database::Manager& db);

}  // namespace velquin::api
