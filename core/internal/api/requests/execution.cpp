#include "internal/api/requests/execution.hpp"

#include <chrono>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "internal/requestprep/body.hpp"

namespace velquin::api {

namespace {

using Headers = std::map<std::string, std::string>;

// The request as it is handed to the executor.
struct Prepared {
  std::string url;
  Headers headers;
  std::string body;
  Headers written;  // with KeepWrittenHeaders
};

bool wantsJSONType(const ExecutionRequest& req, const ExecutionOptions& opts,
                   const std::string& body, const Headers& user, const Headers& own) {
  if (req.Send.BodyType != "raw") return false;
  auto named = [&](auto&& match) {
    for (const auto* m : {&user, &own}) {
      for (const auto& [name, _] : *m) {
        if (match(name)) return true;
      }
    }
    return false;
  };
  switch (opts.JSONType) {
    case JSONTypeDefault::kAnyRawBody:
      return !named([](const std::string& n) { return base::ascii::EqualFold(n, "Content-Type"); });
    case JSONTypeDefault::kRawBodyLookingLikeJSON: {
      const std::string_view trimmed = base::TrimSpace(body);
      const bool looksJSON = !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
      return looksJSON && !named([](const std::string& n) {
               return n == "Content-Type" || n == "content-type";
             });
    }
  }
  return false;
}

bool hasVariable(std::string_view text) { return text.find("{{") != std::string_view::npos; }

// Variables go in once, here: into the URL before the authentication reads
// it, into the user's header names and values and into the body (encoded in
// an urlencoded form). What the authentication and the content-type default
// add is final as it stands.
Prepared prepare(const ExecutionRequest& req, const ExecutionOptions& opts,
                 const script::Environment& env) {
  Prepared out;
  Headers own;  // headers set here: the authentication's and the default content type
  const httpclient::RequestConfig& written = req.Send;
  out.url = requestprep::ApplyAuth(req.AuthType, req.Auth,
                                   requestprep::SubstituteEnv(written.URL, env), own, env);
  const std::string body = opts.TrimBody ? requestprep::parseBody(written.Body, true)
                                         : requestprep::stripJSONComments(written.Body);
  // A value put into a form keeps to its own field.
  out.body = written.BodyType == "x-www-form-urlencoded" ? requestprep::SubstituteFormEnv(body, env)
                                                         : requestprep::SubstituteEnv(body, env);
  if (wantsJSONType(req, opts, out.body, written.Headers, own))
    own["Content-Type"] = "application/json";

  for (const auto& [name, value] : written.Headers) {
    // One the authentication set replaces the user's of exactly that name.
    if (own.contains(name)) continue;
    out.headers[requestprep::SubstituteEnv(name, env)] = requestprep::SubstituteEnv(value, env);
  }
  for (const auto& [name, value] : own) out.headers[name] = value;

  if (opts.KeepWrittenHeaders) {
    out.written = written.Headers;
    for (const auto& [name, value] : own) out.written[name] = value;
  }
  return out;
}

}  // namespace

ExecutionOutcome RunExecution(const httpclient::Client& client, const script::Engine& scripts,
                              ExecutionRequest request, const ExecutionOptions& options,
                              script::Environment& env) {
  const std::string test = std::move(request.TestScript);
  ExecutionOutcome out = SendExecution(client, scripts, std::move(request), options, env);
  if (out.Sent) RunTestScript(scripts, test, out, env);
  return out;
}

bool ReadsEnvironment(const ExecutionRequest& request) {
  const httpclient::RequestConfig& written = request.Send;
  if (!request.PreRequestScript.empty() || hasVariable(written.URL)) return true;
  for (const auto& [name, value] : written.Headers) {
    if (hasVariable(name) || hasVariable(value)) return true;
  }
  const auto& a = request.Auth;
  for (const std::string* text : {&a.Token, &a.Username, &a.Password, &a.APIKeyName, &a.APIKey}) {
    if (hasVariable(*text)) return true;
  }
  // The body as stored: removing its comments and outer blanks leaves the
  // line break after each comment, so it never joins two braces.
  return hasVariable(written.Body);
}

ExecutionOutcome SendExecution(const httpclient::Client& client, const script::Engine& scripts,
                               ExecutionRequest request, const ExecutionOptions& options,
                               script::Environment& env) {
  ExecutionOutcome out;
  const auto start = std::chrono::steady_clock::now();

  if (!request.PreRequestScript.empty()) {
    if (auto pre = scripts.Execute(request.PreRequestScript, nullptr, env)) {
      env = std::move(pre->Env);  // the whole environment with the script's changes
    } else {
      out.PreScriptError = std::move(pre.error());
      if (!options.SendAfterFailedPreScript) return out;
    }
  }

  Prepared prepared = prepare(request, options, env);
  // The written request becomes the prepared one in place; the rest of its
  // settings go to the executor as they are.
  httpclient::RequestConfig& cfg = request.Send;
  cfg.URL = std::move(prepared.url);
  cfg.Headers = std::move(prepared.headers);
  cfg.Body = std::move(prepared.body);
  out.Result = client.Execute(cfg);
  out.Sent = true;
  out.URL = std::move(cfg.URL);
  out.WrittenHeaders = std::move(prepared.written);
  out.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return out;
}

void RunTestScript(const script::Engine& scripts, const std::string& script, ExecutionOutcome& out,
                   script::Environment& env) {
  if (script.empty()) return;
  // The script reads the response in place: its texts move to the script's
  // view and back, as a large body is not worth a copy per request.
  httpclient::Response& resp = out.Result.response;
  script::Response seen{resp.StatusCode,         std::move(resp.StatusText), std::move(resp.Body),
                        std::move(resp.Headers), resp.ResponseTime,          resp.Size};
  auto post = scripts.Execute(script, &seen, env);
  resp.StatusText = std::move(seen.StatusText);
  resp.Body = std::move(seen.Body);
  resp.Headers = std::move(seen.Headers);
  if (post) {
    out.Tests = std::move(post->Tests);
    env = std::move(post->Env);
  } else {
    out.TestScriptError = std::move(post.error());
  }
}

}  // namespace velquin::api
