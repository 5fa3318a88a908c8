// The one way a workbench request goes out, shared by POST /request/execute
// and the collection runner: the pre-request script, the preparation
// (variables, authentication, headers, body), the send and the test script.
// The two callers differ only where the options below say so. Owned by the
// requests package. Stateless: RunExecution works on its arguments alone; the
// environment handed in belongs to the calling thread, and the client and
// engine may be shared by any number of threads (client.hpp, engine.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/http/client.hpp"
#include "internal/requestprep/auth_env.hpp"
#include "internal/script/engine.hpp"

namespace velquin::api {

// A request as its source holds it: nothing substituted yet. The one record
// of a request on its way out: the execution route binds its payload
// straight into it, the runner fills it from the stored request, and its
// send settings go on to the executor as they stand.
struct ExecutionRequest {
  // The URL, header names and values and the body are as written (comments
  // not yet removed, no variables, no authentication); the form parts are
  // sent as written, never substituted. The rest is the executor's as is.
  httpclient::RequestConfig Send;
  std::string AuthType;  // "" means Auth.Type
  requestprep::AuthConfig Auth;
  std::string PreRequestScript;  // "" runs nothing
  std::string TestScript;        // "" runs nothing
};

// When a raw body gets "Content-Type: application/json" of our own.
enum class JSONTypeDefault {
  // Whatever the body holds, unless a header of that name in any letter case is there.
  kAnyRawBody,
  // Only a body that looks like JSON, unless "Content-Type" or "content-type" is there.
  kRawBodyLookingLikeJSON,
};

// Where the collection runner differs from a single execution. Each default
// is the single execution's behaviour.
struct ExecutionOptions {
  // A single execution shows a failed pre-request script and sends nothing;
  // a run sends anyway, with the environment unchanged, and reports the
  // answer beside the script's failure, as it goes on to the next request.
  bool SendAfterFailedPreScript = false;
  // A stored body is also trimmed of white space at both ends.
  bool TrimBody = false;
  // A stored raw body may be any text, so a run gives the JSON type only to
  // one that looks like JSON.
  JSONTypeDefault JSONType = JSONTypeDefault::kAnyRawBody;
  // The history row of a single execution keeps the headers as written:
  // values not substituted, with the authentication header and the default
  // content type. A run stores nothing.
  bool KeepWrittenHeaders = false;
};

struct ExecutionOutcome {
  std::optional<base::Error> PreScriptError;
  // False only when a failed pre-request script stopped the send.
  bool Sent = false;
  // The URL handed to the executor, after substitution and authentication:
  // what went out (before any redirect).
  std::string URL;
  std::map<std::string, std::string> WrittenHeaders;  // with KeepWrittenHeaders
  httpclient::ExecuteResult Result;
  // Whole milliseconds from before the pre-request script to the end of the
  // send, before the test script.
  int64_t ElapsedMs = 0;
  std::optional<std::vector<script::TestResult>> Tests;  // the test script succeeded
  std::optional<base::Error> TestScriptError;
};

// Runs `request` with the variables of `env`, which the scripts change in
// place. Every variable is substituted exactly once, before the
// authentication; the executor applies none.
// The request is consumed: its texts move on to the executor.
ExecutionOutcome RunExecution(const httpclient::Client& client, const script::Engine& scripts,
                              ExecutionRequest request, const ExecutionOptions& options,
                              script::Environment& env);

// RunExecution in its two steps, for a caller that runs the test script
// later, or on another thread: SendExecution is everything up to the end of
// the send; RunTestScript then runs the request's test script on its answer,
// with `env` as the earlier scripts left it. RunTestScript is for an outcome
// that was sent, and does nothing for an empty script.
ExecutionOutcome SendExecution(const httpclient::Client& client, const script::Engine& scripts,
                               ExecutionRequest request, const ExecutionOptions& options,
                               script::Environment& env);
void RunTestScript(const script::Engine& scripts, const std::string& script, ExecutionOutcome& out,
                   script::Environment& env);

// False when what SendExecution sends is the same whatever the environment:
// no pre-request script, and no "{{" in any text that variables go into.
bool ReadsEnvironment(const ExecutionRequest& request);

}  // namespace velquin::api
