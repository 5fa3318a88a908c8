#include "internal/api/requests/runner_handler.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/cpu_busy.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/api/requests/execution.hpp"
#include "internal/caller/caller.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/repository/request_repo.hpp"
#include "internal/requestprep/auth_env.hpp"

namespace velquin::api {

using base::ordered_json;

namespace {

// What of a run's answer may wait unwritten for its client.
constexpr size_t kMaxUnsentBytes = 1 << 20;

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

// A text's escaped form without its quotes.
void appendTextPart(std::string& out, std::string_view text) {
  const size_t at = out.size();
  base::AppendJSONText(out, text);
  out.erase(at, 1);
  out.pop_back();
}

bool continuationByte(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// Writes the answer of a run as its results come, in the shape and byte for
// byte as WriteJSON(ToJSON(response)) would write it whole. `flush(min)`
// hands over what `out` holds once it is at least `min` bytes long (leaving
// `out` empty), and says false once the client is gone. A response body is
// written in slices, so its escaped form is never held whole either.
class RunWriter {
 public:
  using Flush = std::function<bool(size_t min_bytes)>;
  static constexpr size_t kSlice = web::BodyWriter::kPieceBytes;

  RunWriter(std::string& out, Flush flush) : out_(out), flush_(std::move(flush)) {}

  [[nodiscard]] bool Begin() {
    out_ += "{\"results\":[";
    return flush_(0);
  }

  // One result, all of it handed over at its end. False once the client is gone.
  [[nodiscard]] bool Result(const RunnerResult& r) {
    if (results_++ > 0) out_.push_back(',');
    field(out_, "{\"request_id\":", r.RequestID);
    field(out_, ",\"request_name\":", r.RequestName);
    field(out_, ",\"method\":", r.Method);
    field(out_, ",\"url\":", r.URL);
    out_ += ",\"status_code\":";
    appendNumber(out_, r.StatusCode);
    field(out_, ",\"status_text\":", r.StatusText);
    out_ += ",\"response_body\":\"";
    if (!Body(r.ResponseBody)) return false;
    out_ += "\",\"response_size\":";
    appendNumber(out_, r.ResponseSize);
    out_ += ",\"duration_ms\":";
    appendNumber(out_, r.Duration);
    if (!r.Error.empty()) field(out_, ",\"error\":", r.Error);
    out_ += ",\"passed\":";
    appendBool(out_, r.Passed);
    out_ += ",\"test_results\":";
    if (r.TestResults) {
      appendTests(out_, *r.TestResults);
    } else {
      out_ += "null";
    }
    out_.push_back('}');
    // Quick results leave together, in pieces: one chunk each would cost a
    // run of fast requests more than its sends. A result that comes a while
    // after the last hand-over leaves at once.
    const auto now = std::chrono::steady_clock::now();
    const bool due = now - handedOver_ >= kHandOverEvery;
    if (!flush_(due ? 0 : kSlice)) return false;
    if (out_.empty()) handedOver_ = now;
    return true;
  }

  void End(int64_t total, int64_t passed, int64_t totalTime) {
    out_ += "],\"total\":";
    appendNumber(out_, total);
    out_ += ",\"passed\":";
    appendNumber(out_, passed);
    out_ += ",\"failed\":";
    appendNumber(out_, total - passed);
    out_ += ",\"total_time_ms\":";
    appendNumber(out_, totalTime);
    out_.push_back('}');
  }

 private:
  // A slice ends before a byte that cannot continue a UTF-8 sequence, so each
  // slice's escapes (U+FFFD for ill-formed bytes included) are those of the
  // whole text.
  bool Body(std::string_view body) {
    for (size_t at = 0; at < body.size();) {
      size_t end = std::min(body.size(), at + kSlice);
      if (end < body.size()) {
        size_t cut = end;
        while (cut > at && continuationByte(body[cut])) --cut;
        if (cut == at) {
          while (end < body.size() && continuationByte(body[end])) ++end;
        } else {
          end = cut;
        }
      }
      appendTextPart(out_, body.substr(at, end - at));
      at = end;
      if (!flush_(kSlice)) return false;
    }
    return true;
  }

  static constexpr std::chrono::milliseconds kHandOverEvery{100};

  std::string& out_;
  Flush flush_;
  size_t results_ = 0;
  std::chrono::steady_clock::time_point handedOver_ = std::chrono::steady_clock::now();
};

}  // namespace

std::string WriteRunJSON(const RunCollectionResponse& r) {
  size_t room = 128;
  for (const auto& res : r.Results) room += 256 + res.ResponseBody.size() + res.URL.size();
  std::string out;
  out.reserve(room);
  // The string takes everything: no flush fails.
  RunWriter w(out, [](size_t) { return true; });
  static_cast<void>(w.Begin());
  for (const auto& res : r.Results) static_cast<void>(w.Result(res));
  w.End(r.Total, r.Passed, r.TotalTime);
  return out;
}

namespace {

// The results of a run, finished and written in the run's order on a thread
// of their own, so that the next request goes out while the last answer's
// test script runs and its result is written. Scripts see the environment
// exactly as they would one after the other: the lane owns the run's
// environment while scripts wait in it, and a request whose send reads the
// environment waits for them first (DrainScripts). What a request sends is
// then the same as in a run that did everything in turn; only the target may
// see a request before the earlier answer's script ended.
//
// The lane holds at most kDepth results and kHeldBytes of their answers; an
// answer larger than that is finished on the caller's thread once the lane
// is empty, before the next request goes out, so a run of large answers
// holds one at a time. So is a result without a script when nothing waits
// ahead of it: a hand-over would cost more than writing it. The writer
// belongs to whichever side writes: the lane while it has work, the caller
// once it is empty; the lane's mutex orders the hand-over.
class ResultLane {
 public:
  struct Job {
    RunnerResult result;
    const std::string* script = nullptr;  // the test script to run first, if any
    ExecutionOutcome run;
  };

  ResultLane(const script::Engine& scripts, script::Environment& env, RunWriter& writer)
      : scripts_(scripts), env_(env), writer_(writer) {}
  ~ResultLane() {
    Abandon();
    {
      std::lock_guard l(mu_);
      quit_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  ResultLane(const ResultLane&) = delete;
  ResultLane& operator=(const ResultLane&) = delete;

  // A fault of the lane's comes out here, so the run sends nothing more.
  void Push(Job job) {
    const size_t bytes = job.run.Result.response.Body.size();
    std::unique_lock l(mu_);
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
    if (stop_) return;  // dropped: the client is gone
    if (!thread_.joinable() && !inline_) {
      try {
        thread_ = std::thread([this] {
          const base::ShortBursts bursts;
          Loop();
        });
      } catch (const std::system_error&) {
        inline_ = true;  // no thread to be had: everything in turn
      }
    }
    // Nothing to run and nothing ahead of it, or too large to hold beside
    // another: finished here and now.
    if (inline_ || bytes > kHeldBytes || (!job.script && pending_ == 0)) {
      room_.wait(l, [this] { return pending_ == 0; });
      l.unlock();
      Queued q{std::move(job), bytes};
      Handle(q, false);
      return;
    }
    room_.wait(l,
               [&] { return pending_ == 0 || (pending_ < kDepth && held_ + bytes <= kHeldBytes); });
    if (job.script) ++scripts_pending_;
    held_ += bytes;
    ++pending_;
    jobs_.push_back({std::move(job), bytes});
    l.unlock();
    work_.notify_one();
  }

  // Returns once every script pushed so far has run; the environment is
  // then the caller's again. A fault of the lane's comes out here.
  void DrainScripts() {
    std::unique_lock l(mu_);
    room_.wait(l, [this] { return scripts_pending_ == 0; });
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
  }

  // Returns once every result pushed so far is written, or dropped.
  void Drain() {
    std::unique_lock l(mu_);
    room_.wait(l, [this] { return pending_ == 0; });
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
  }

  // The client is gone: what waits is dropped, and nothing more is written.
  void Abandon() {
    std::lock_guard l(mu_);
    stop_ = true;
    for (const auto& q : jobs_) {
      if (q.job.script) --scripts_pending_;
      held_ -= q.bytes;
      --pending_;
    }
    jobs_.clear();
    room_.notify_all();
  }

  // A write found the client gone; nothing more is written.
  bool Gone() const { return gone_.load(); }
  int64_t Passed() const { return passed_.load(); }

 private:
  static constexpr size_t kDepth = 64;
  static constexpr size_t kHeldBytes = 1 << 20;

  struct Queued {
    Job job;
    size_t bytes = 0;
    bool scriptDone = false;
  };

  // Runs the job's script, then writes its result. `queued`: the job came
  // through the queue, where its script was counted.
  void Handle(Queued& q, bool queued) {
    if (stopped()) return;  // dropped
    if (q.job.script) {
      RunTestScript(scripts_, *q.job.script, q.job.run, env_);
      if (queued) {
        std::lock_guard l(mu_);
        q.scriptDone = true;
        --scripts_pending_;
        room_.notify_all();
      }
    }
    finish(q.job.result, q.job.run);
    if (q.job.result.Passed) ++passed_;
    if (!stopped() && !writer_.Result(q.job.result)) {
      gone_ = true;
      std::lock_guard l(mu_);
      stop_ = true;
    }
  }

  bool stopped() {
    std::lock_guard l(mu_);
    return stop_;
  }

  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      work_.wait(l, [this] { return quit_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Queued q = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      std::exception_ptr fault;
      try {
        Handle(q, true);
      } catch (...) {
        fault = std::current_exception();
      }
      l.lock();
      if (fault) {
        // A result is missing: nothing after it may be written.
        if (!fault_) fault_ = fault;
        stop_ = true;
      }
      if (q.job.script && !q.scriptDone) --scripts_pending_;
      held_ -= q.bytes;
      --pending_;
      room_.notify_all();
    }
  }

  const script::Engine& scripts_;
  script::Environment& env_;
  RunWriter& writer_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<Queued> jobs_;
  size_t pending_ = 0;          // pushed and neither written nor dropped
  size_t scripts_pending_ = 0;  // of those, the ones whose script has not run
  size_t held_ = 0;             // answer bytes of the pending ones
  bool stop_ = false;           // nothing more is written
  bool quit_ = false;           // the lane's thread ends
  bool inline_ = false;
  std::exception_ptr fault_;
  std::atomic<bool> gone_{false};
  std::atomic<int64_t> passed_{0};
  std::thread thread_;
};

}  // namespace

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

  if (requests->empty()) {
    return c.Data(200, web::kJSONContentType, WriteRunJSON(RunCollectionResponse{}));
  }

  // Each request hands its work on (to the target, to a script worker, to
  // the lane) and waits: on a busy machine every wake-up would otherwise wait
  // out another program's time slice.
  const base::ShortBursts bursts;
  script::Environment env = in.Env;
  const auto runStart = std::chrono::steady_clock::now();

  // A run's differences from a single execution (execution.hpp says why).
  ExecutionOptions opts;
  opts.SendAfterFailedPreScript = true;
  opts.TrimBody = true;
  opts.JSONType = JSONTypeDefault::kRawBodyLookingLikeJSON;

  // Written as each request ends, so no more than the answers in hand are
  // held, however long the run. The head leaves at once: from then on an
  // answer that cannot end well is cut, never taken for a whole one.
  web::BodyWriter& body = c.BeginBody(200, web::kJSONContentType);
  body.LimitUnsent(kMaxUnsentBytes);
  RunWriter writer(body.Buffer(), [&body](size_t min) { return body.Flush(min); });
  bool gone = !writer.Begin();
  size_t sent = 0;
  int64_t passed = 0;
  {
    ResultLane lane(scripts, env, writer);
    for (const auto& req : *requests) {
      // The request in flight ends before the run notices the caller left.
      if (gone || lane.Gone() || c.ClientGone()) {
        gone = true;
        break;
      }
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
      if (reads) lane.DrainScripts();
      ExecutionOutcome run =
          SendExecution(httpClient, scripts, std::move(one), opts, reads ? env : none);
      ++sent;

      ResultLane::Job job;
      job.result.RequestID = req.ID;
      job.result.RequestName = req.Name;
      job.result.Method = req.Method;
      job.result.URL = std::move(run.URL);
      job.result.Duration = run.ElapsedMs;
      if (run.Sent && present(req.PostRequestScript)) job.script = &req.PostRequestScript.String;
      job.run = std::move(run);
      lane.Push(std::move(job));
    }
    if (gone) lane.Abandon();
    lane.Drain();
    gone = gone || lane.Gone() || c.ClientGone();
    passed = lane.Passed();
  }
  if (gone) {
    base::log::Printf(
        "[runner] the client left: run of collection {} abandoned after {} of {} requests",
        base::EscapeControls(in.CollectionID), sent, requests->size());
    if (body.Cancel()) c.JSON(500, ordered_json{{"error", "the client left before the run ended"}});
    return;
  }
  writer.End(static_cast<int64_t>(sent), passed, msSince(runStart));
}

}  // namespace velquin::api
