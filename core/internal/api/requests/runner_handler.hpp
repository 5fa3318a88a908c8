// RunnerHandler: runs every saved request of one collection in order, with
// one environment that each request's scripts hand on to the next, and
// answers with a result per request and the totals; each request goes out
// through RunExecution with the run's options. The answer is written as each
// request ends, so a run holds the answers in hand, never all of them; a
// caller that leaves stops the run after the request in flight. Nothing is
// stored. Built once by the router; its fields are read-only after
// construction and a run owns its environment, so runs may go on
// concurrently on many threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "internal/database/manager.hpp"
#include "internal/http/client.hpp"
#include "internal/script/engine.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

struct RunCollectionInput {
  std::string CollectionID;
  std::map<std::string, std::string> Env;
};

struct RunnerResult {
  std::string RequestID;
  std::string RequestName;
  std::string Method;
  std::string URL;
  int64_t StatusCode = 0;
  std::string StatusText;
  std::string ResponseBody;
  int64_t ResponseSize = 0;
  int64_t Duration = 0;  // ms, pre-request script through the send
  std::string Error;     // left out of the JSON when empty
  bool Passed = false;
  std::optional<std::vector<script::TestResult>>
      TestResults;  // null without a successful test script
};

struct RunCollectionResponse {
  std::vector<RunnerResult> Results;
  int64_t Total = 0;
  int64_t Passed = 0;
  int64_t Failed = 0;
  int64_t TotalTime = 0;  // ms
};

base::ordered_json ToJSON(const RunnerResult& r);
base::ordered_json ToJSON(const RunCollectionResponse& r);
// The answer's text, byte for byte what WriteJSON(ToJSON(r)) gives, made by
// the writer that a run streams its answer with.
std::string WriteRunJSON(const RunCollectionResponse& r);

// A stored header list (JSON list of {key,value,enabled}, or an object of
// names to values) as a header map; anything unreadable gives an empty map.
std::map<std::string, std::string> parseHeaders(std::string_view stored);

class RunnerHandler {
 public:
  RunnerHandler(database::Manager& db, httpclient::Client client = httpclient::Client(),
                script::Engine scripts = script::Engine())
      : db(db), httpClient(std::move(client)), scripts(scripts) {}

  void RunCollection(web::Context& c);  // POST /runner/run

 private:
  database::Manager& db;
  httpclient::Client httpClient;
  script::Engine scripts;
};

std::unique_ptr<RunnerHandler> NewRunnerHandler(database::Manager& db,
                                                httpclient::Client client = httpclient::Client(),
                                                script::Engine scripts = script::Engine());

}  // namespace velquin::api
