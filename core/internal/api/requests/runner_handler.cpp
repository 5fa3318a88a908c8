#include "internal/api/requests/runner_handler.hpp"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/json_text.hpp"
#include "base/memory.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/api/requests/execution.hpp"
#include "internal/caller/caller.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/repository/request_repo.hpp"
#include "internal/requestprep/auth_env.hpp"

namespace velquin::api {

using base::ordered_json;

namespace {

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

bool present(const models::NullString& s) { return s.Valid && !s.String.empty(); }

// The run's result of one request, once its test script (if any) has run.
void finish(RunnerResult& res, ExecutionOutcome& run) {
  httpclient::Response& resp = run.Result.response;
  res.TestResults = std::move(run.Tests);
  // A script that fails does not stop the send, but fails the request.
  std::string scriptError;
  for (const auto* e : {&run.PreScriptError, &run.TestScriptError}) {
    if (!*e) continue;
    if (!scriptError.empty()) scriptError += "; ";
    scriptError += (*e)->text();
  }
  if (!run.Result.status) {
    res.Error = resp.Error.empty() ? run.Result.status.error().text() : resp.Error;
    res.Passed = false;
    return;
  }
  res.StatusCode = resp.StatusCode;
  res.StatusText = std::move(resp.StatusText);
  res.ResponseBody = std::move(resp.Body);
  res.ResponseSize = resp.Size;
  bool testsPassed = true;
  if (res.TestResults) {
    for (const auto& t : *res.TestResults) testsPassed = testsPassed && t.Passed;
  }
  res.Passed = testsPassed && resp.StatusCode >= 200 && resp.StatusCode < 400;
  if (!scriptError.empty()) {
    res.Error = scriptError;
    res.Passed = false;
  }
}

// The run's test scripts, run in the run's order on a thread of their own, so
// that the next request can go out while the last answer's script runs.
// Scripts see the environment exactly as they would one after the other: the
// lane owns the run's environment while it has work, and a request whose send
// reads the environment waits for the lane to finish first (Drain). What a
// request sends is then the same as in a run that did everything in turn;
// only the target may see a request before the earlier answer's script ended.
class TestLane {
 public:
  struct Job {
    RunnerResult* result;
    const std::string* script;
    ExecutionOutcome run;
  };

  TestLane(const script::Engine& scripts, script::Environment& env)
      : scripts_(scripts), env_(env) {}
  ~TestLane() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  TestLane(const TestLane&) = delete;
  TestLane& operator=(const TestLane&) = delete;

  // Waits while kDepth jobs wait; the answers they hold are bounded so. When
  // no thread can be had, the script runs here and now.
  void Push(Job job) {
    std::unique_lock l(mu_);
    if (!thread_.joinable() && !inline_) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::system_error&) {
        inline_ = true;
      }
    }
    if (inline_) {
      l.unlock();
      RunTestScript(scripts_, *job.script, job.run, env_);
      finish(*job.result, job.run);
      return;
    }
    room_.wait(l, [this] { return jobs_.size() < kDepth; });
    jobs_.push_back(std::move(job));
    ++pending_;
    l.unlock();
    work_.notify_one();
  }

  // Returns once every job pushed so far is done; the environment is then
  // the caller's again. A fault of the lane's comes out here.
  void Drain() {
    std::unique_lock l(mu_);
    room_.wait(l, [this] { return pending_ == 0; });
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
  }

 private:
  static constexpr size_t kDepth = 64;

  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      work_.wait(l, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      room_.notify_all();
      std::exception_ptr fault;
      try {
        RunTestScript(scripts_, *job.script, job.run, env_);
        finish(*job.result, job.run);
      } catch (...) {
        fault = std::current_exception();
      }
      l.lock();
      if (fault && !fault_) fault_ = fault;
      if (--pending_ == 0) room_.notify_all();
    }
  }

  const script::Engine& scripts_;
  script::Environment& env_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<Job> jobs_;
  size_t pending_ = 0;  // pushed and not yet done
  bool stop_ = false;
  bool inline_ = false;  // no thread could be started
  std::exception_ptr fault_;
  std::thread thread_;
};

}  // namespace

ordered_json ToJSON(const RunnerResult& r) {
  ordered_json o = ordered_json::object();
  o["request_id"] = r.RequestID;
  o["request_name"] = r.RequestName;
  o["method"] = r.Method;
  o["url"] = r.URL;
  o["status_code"] = r.StatusCode;
  o["status_text"] = r.StatusText;
  o["response_body"] = r.ResponseBody;
  o["response_size"] = r.ResponseSize;
  o["duration_ms"] = r.Duration;
  if (!r.Error.empty()) o["error"] = r.Error;
  o["passed"] = r.Passed;
  o["test_results"] = r.TestResults ? script::ToJSON(*r.TestResults) : ordered_json(nullptr);
  return o;
}

ordered_json ToJSON(const RunCollectionResponse& r) {
  ordered_json results = ordered_json::array();
  for (const auto& res : r.Results) results.push_back(ToJSON(res));
  ordered_json o = ordered_json::object();
  o["results"] = std::move(results);
  o["total"] = r.Total;
  o["passed"] = r.Passed;
  o["failed"] = r.Failed;
  o["total_time_ms"] = r.TotalTime;
  return o;
}

namespace {

void appendNumber(std::string& out, int64_t v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// A name (with what comes before it) and its text.
void field(std::string& out, std::string_view prefix, std::string_view text) {
  out += prefix;
  base::AppendJSONText(out, text);
}

void appendTests(std::string& out, const std::vector<script::TestResult>& tests) {
  out.push_back('[');
  for (size_t i = 0; i < tests.size(); ++i) {
    const auto& t = tests[i];
    field(out, i == 0 ? "{\"name\":" : ",{\"name\":", t.Name);
    out += ",\"passed\":";
    appendBool(out, t.Passed);
    if (!t.Error.empty()) field(out, ",\"error\":", t.Error);
    if (!t.Assertions.empty()) {
      out += ",\"assertions\":[";
      for (size_t k = 0; k < t.Assertions.size(); ++k) {
        field(out, k == 0 ? "{\"message\":" : ",{\"message\":", t.Assertions[k].Message);
        out += ",\"passed\":";
        appendBool(out, t.Assertions[k].Passed);
        out.push_back('}');
      }
      out.push_back(']');
    }
    out.push_back('}');
  }
  out.push_back(']');
}

void appendResult(std::string& out, const RunnerResult& r) {
  field(out, "{\"request_id\":", r.RequestID);
  field(out, ",\"request_name\":", r.RequestName);
  field(out, ",\"method\":", r.Method);
  field(out, ",\"url\":", r.URL);
  out += ",\"status_code\":";
  appendNumber(out, r.StatusCode);
  field(out, ",\"status_text\":", r.StatusText);
  field(out, ",\"response_body\":", r.ResponseBody);
  out += ",\"response_size\":";
  appendNumber(out, r.ResponseSize);
  out += ",\"duration_ms\":";
  appendNumber(out, r.Duration);
  if (!r.Error.empty()) field(out, ",\"error\":", r.Error);
  out += ",\"passed\":";
  appendBool(out, r.Passed);
  out += ",\"test_results\":";
  if (r.TestResults) {
    appendTests(out, *r.TestResults);
  } else {
    out += "null";
  }
  out.push_back('}');
}

}  // namespace

std::string WriteRunJSON(const RunCollectionResponse& r) {
  size_t room = 128;
  for (const auto& res : r.Results) room += 256 + res.ResponseBody.size() + res.URL.size();
  std::string out;
  out.reserve(room);
  out += "{\"results\":[";
  for (size_t i = 0; i < r.Results.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendResult(out, r.Results[i]);
  }
  out += "],\"total\":";
  appendNumber(out, r.Total);
  out += ",\"passed\":";
  appendNumber(out, r.Passed);
  out += ",\"failed\":";
  appendNumber(out, r.Failed);
  out += ",\"total_time_ms\":";
  appendNumber(out, r.TotalTime);
  out.push_back('}');
  return out;
}

std::map<std::string, std::string> parseHeaders(std::string_view stored) {
  std::map<std::string, std::string> out;
  if (stored.empty()) return out;
  auto parsed = base::ParseJSON(stored);
  if (!parsed) return out;
  const ordered_json& v = *parsed;
  if (v.is_null()) return out;
  if (v.is_array()) {
    std::map<std::string, std::string> list;
    for (const auto& item : v) {
      if (!item.is_object()) return out;  // not a header list at all
      auto key = item.value("key", ordered_json());
      auto value = item.value("value", ordered_json());
      auto enabled = item.value("enabled", ordered_json());
      if ((!key.is_null() && !key.is_string()) || (!value.is_null() && !value.is_string()) ||
          (!enabled.is_null() && !enabled.is_boolean())) {
        return out;
      }
      if (enabled.is_boolean() && enabled.get<bool>() && key.is_string() &&
          !key.get<std::string>().empty()) {
        list[key.get<std::string>()] = value.is_string() ? value.get<std::string>() : "";
      }
    }
    return list;
  }
  if (v.is_object()) {
    for (const auto& [k, val] : v.items()) {
      if (val.is_null()) {
        out[k] = "";
      } else if (val.is_string()) {
        out[k] = val.get<std::string>();
      } else {
        return {};
      }
    }
  }
  return out;
}

std::unique_ptr<RunnerHandler> NewRunnerHandler(database::Manager& db, httpclient::Client client,
                                                script::Engine scripts) {
  return std::make_unique<RunnerHandler>(db, std::move(client), scripts);
}

void RunnerHandler::RunCollection(web::Context& c) {
  // A big run leaves much memory free afterwards: hand it back.
  const base::ReleaseFreeMemoryAtExit release;
  RunCollectionInput in;
  {
    BodyReader r(c, "RunCollectionInput");
    in.CollectionID = r.Text("collection_id", "CollectionID", true);
    auto env = r.Raw("env", "Env");
    if (auto st = r.Finish(); !st) return Fail(c, 400, st.error().text());
    if (env) {
      if (!env->is_object()) {
        return Fail(c, 400,
                    "json: cannot unmarshal " + std::string(env->is_array() ? "array" : "value") +
                        " into field RunCollectionInput.env of type map[string]string");
      }
      for (const auto& [k, v] : env->items()) {
        if (!v.is_string() && !v.is_null()) {
          return Fail(
              c, 400,
              "json: cannot unmarshal value into field RunCollectionInput.env of type string");
        }
        in.Env[k] = v.is_string() ? v.get<std::string>() : "";
      }
    }
  }

  // A team server runs only collections the caller may use: the run sends
  // the stored requests with their credentials and returns the answers.
  if (auto user = caller::CallerOrNone(c)) {
    auto reachable = repository::CollectionRepository(db).Reachable(
        in.CollectionID, *user, caller::AccessKeyOrganization(c));
    if (!reachable) return Fail(c, 500, "Failed to fetch requests: " + reachable.error().text());
    if (!*reachable) return Fail(c, 404, "resource not found");
  }

  repository::RequestRepository repo(db);
  auto requests = repo.GetByCollection(in.CollectionID);
  if (!requests) return Fail(c, 500, "Failed to fetch requests: " + requests.error().text());

  RunCollectionResponse out;
  script::Environment env = in.Env;
  const auto runStart = std::chrono::steady_clock::now();

  // A run's differences from a single execution (execution.hpp says why).
  ExecutionOptions opts;
  opts.SendAfterFailedPreScript = true;
  opts.TrimBody = true;
  opts.JSONType = JSONTypeDefault::kRawBodyLookingLikeJSON;

  out.Results.resize(requests->size());
  {
    TestLane lane(scripts, env);
    for (size_t i = 0; i < requests->size(); ++i) {
      const auto& req = (*requests)[i];
      // The stored form has no form parts, redirect limit, HTTP version or
      // query re-encoding, and certificates are always verified.
      ExecutionRequest one;
      one.Send.Method = req.Method;
      one.Send.URL = req.URL;
      one.Send.Headers = parseHeaders(req.Headers);
      if (req.BodyContent.Valid) one.Send.Body = req.BodyContent.String;
      if (req.BodyType.Valid) one.Send.BodyType = req.BodyType.String;
      one.Send.TimeoutMs = req.TimeoutMs;
      one.Send.FollowRedirects = req.FollowRedirects;
      one.Send.VerifySSL = true;
      std::tie(one.AuthType, one.Auth) = requestprep::StoredAuth(req);
      if (present(req.PreRequestScript)) one.PreRequestScript = req.PreRequestScript.String;
      // The environment is the lane's until its scripts have run; a send that
      // reads none gets an empty one, so it cannot touch the lane's.
      script::Environment none;
      const bool reads = ReadsEnvironment(one);
      if (reads) lane.Drain();
      ExecutionOutcome run =
          SendExecution(httpClient, scripts, std::move(one), opts, reads ? env : none);

      RunnerResult& res = out.Results[i];
      res.RequestID = req.ID;
      res.RequestName = req.Name;
      res.Method = req.Method;
      res.URL = std::move(run.URL);
      res.Duration = run.ElapsedMs;
      if (run.Sent && present(req.PostRequestScript)) {
        lane.Push({&res, &req.PostRequestScript.String, std::move(run)});
      } else {
        finish(res, run);
      }
    }
    lane.Drain();
  }
  for (const auto& res : out.Results) out.Passed += res.Passed ? 1 : 0;

  out.Total = static_cast<int64_t>(out.Results.size());
  out.Failed = out.Total - out.Passed;
  out.TotalTime = out.Results.empty() ? 0 : msSince(runStart);
  c.Data(200, web::kJSONContentType, WriteRunJSON(out));
}

}  // namespace velquin::api
