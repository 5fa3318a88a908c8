// The AI documentation handler through our web engine on loopback, against a
// fake chat-completions endpoint.
#include "internal/api/ai/ai_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::api {
namespace {

using test::ScopedEnv;
using test::ServerRequest;
using test::ServerResponse;

// Checks the wording to the letter. With an empty input three placeholders vanish and the count
// prints as the single digit 0, so the length is 485 - 8 + 1 = 478.
TEST(AIPrompt, Template) {
  // The fixed text is 485 characters with its four placeholders (8 characters).
  EXPECT_EQ(buildAIPrompt({}).size(), 485u - 8u + 1u);

  AIGenerateInput in;
  in.CollectionName = "Pets";
  in.CollectionDescription = "A pet store";
  in.RequestCount = 7;  // as sent, not counted
  // One request has a description and one has none, to cover both forms of a list entry.
  in.Requests = {{"List pets", "GET", "https://pets.test/pets", "All of them"},
                 {"Add pet", "POST", "https://pets.test/pets", ""}};
  const std::string want =
      "You are an API documentation generator. Generate comprehensive, well-structured "
      "documentation for the "
      "following API collection.\n\nCollection Name: Pets\nDescription: A pet store\nTotal "
      "Requests: 7\n\n"
      "Requests:\n- GET List pets: https://pets.test/pets\n  All of them\n- POST Add pet: "
      "https://pets.test/pets\n"
      "\n\nGenerate documentation that includes:\n1. Overview of the API\n"
      "2. Authentication (if applicable, infer from endpoints)\n"
      "3. Endpoints section with method, URL, description, request/response examples\n4. Error "
      "handling notes\n\n"
      "Use Markdown formatting. Be concise but thorough. Focus on developer usability.";
  EXPECT_EQ(buildAIPrompt(in), want);

  // Without a description its line stays behind empty, hence the two line breaks after the name.
  in.CollectionDescription.clear();
  EXPECT_NE(buildAIPrompt(in).find("Collection Name: Pets\n\nTotal Requests: 7\n"),
            std::string::npos);
}

TEST(AIPrompt, RequestBody) {
  EXPECT_EQ(
      base::WriteJSON(buildAIRequestBody("say <hi>", "m1")),
      R"({"max_tokens":200000,"messages":[{"content":"say \u003chi\u003e","role":"user"}],"model":"m1","temperature":0.7})");
}

// An empty want_error marks a body that must be accepted. That last case shows that a null name is
// fine, a null entry still counts as one request, the count of 3 is kept beside a list of one, and
// an unknown key is ignored.
TEST(AIPrompt, InputReading) {
  struct Case {
    std::string body, want_error;
  } cases[] = {
      {R"({"collection_name":5})",
       "json: cannot unmarshal number into field AIGenerateInput.collection_name of type string"},
      {R"({"request_count":"7"})",
       "json: cannot unmarshal string into field AIGenerateInput.request_count of type int"},
      {R"({"request_count":7.5})",
       "json: cannot unmarshal number into field AIGenerateInput.request_count of type int"},
      {R"({"requests":{}})",
       "json: cannot unmarshal object into field AIGenerateInput.requests of type array"},
      {R"({"requests":[{"name":true}]})",
       "json: cannot unmarshal bool into field AIRequestInfo.requests.name of type string"},
      {R"([1])", "json: cannot unmarshal array into AIGenerateInput"},
      {R"({"collection_name":null,"requests":[null],"request_count":3,"extra":1})", ""},
  };
  for (const auto& c : cases) {
    auto in = AIGenerateInput::FromJSON(nlohmann::ordered_json::parse(c.body));
    if (c.want_error.empty()) {
      ASSERT_TRUE(in) << c.body;
      EXPECT_EQ(in->Requests.size(), 1u);
      EXPECT_EQ(in->RequestCount, 3);
    } else {
      ASSERT_FALSE(in) << c.body;
      EXPECT_EQ(in.error().text(), c.want_error);
    }
  }
}

// The handler on /api/v1 of a real engine, and a fake service.
class AIHandlerTest : public ::testing::Test {
 protected:
  // The time-out is a parameter so that a derived fixture can shorten it; it applies to each
  // handler that Generate builds.
  explicit AIHandlerTest(std::chrono::milliseconds timeout = std::chrono::seconds(60))
      : timeout_(timeout) {
    // Each call goes to the handler that start-up would build from the
    // settings as they are now; a call in flight keeps its own.
    engine_.Group("/api/v1").POST("/ai/generate", [this](web::Context& c) {
      // The pointer is copied under the lock, and the lock is released before the handler runs.
      // The fake service takes mu_ as well to read its answer, so holding it across the call would
      // leave the service waiting until the client timed out. The copy also keeps the handler
      // alive if handler_ is replaced meanwhile.
      std::shared_ptr<AIHandler> h;
      {
        std::lock_guard lock(mu_);
        h = handler_;
      }
      h->Generate(c);
    });
    engine_.SetLogWriter([](std::string_view) {});
    server_.emplace(engine_);  // routes first: the table is read-only once serving
    // Returns a copy of whatever Answer set last. Until Answer is called, that is a default
    // ServerResponse.
    service_.Handle("/v1/chat/completions", [this](const ServerRequest&) {
      std::lock_guard lock(mu_);
      return answer_;
    });
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    // Starts from a fresh response so that nothing set for an earlier case carries over.
    answer_ = ServerResponse{};
    answer_.status = status;
    answer_.body = std::move(body);
  }
  test::HttpResponse Generate(const std::string& body) {
    // The options are loaded anew for every call, so a ScopedEnv set in the test body takes effect
    // on the next Generate without restarting the server.
    auto h = std::make_shared<AIHandler>(config::LoadAIOptions(), timeout_);
    {
      std::lock_guard lock(mu_);
      handler_ = std::move(h);
    }
    return test::Request(server_->port(), "POST", "/api/v1/ai/generate",
                         {{"Content-Type", "application/json"}}, body);
  }
  static nlohmann::json JSON(const test::HttpResponse& r) {
    // The false argument turns off parse exceptions: text that is not JSON gives a discarded
    // value.
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  // Member order matters here. The service must exist before url_ asks it for its address, and
  // server_ comes last so that it is destroyed first, while the engine, handler and mutex its
  // requests use are still there.
  test::TestHttpServer service_;
  ScopedEnv url_{"AI_API_URL", service_.URL("/v1/chat/completions")};
  ScopedEnv key_{"AI_API_KEY", "test-key-123"};
  // Unset on purpose, so that a model set on the machine running the tests cannot replace the
  // default one.
  ScopedEnv model_{"AI_MODEL", std::nullopt};
  std::mutex mu_;  // guards answer_ and handler_
  ServerResponse answer_;
  const std::chrono::milliseconds timeout_;
  std::shared_ptr<AIHandler> handler_;
  web::Engine engine_;
  // Optional because it can be built only in the constructor's body, once the route is registered.
  std::optional<web::testing::TestServer> server_;
};

// Follows one successful call from end to end: the reply to the client, the request the service
// received, and the log line.
TEST_F(AIHandlerTest, AnswersWithTheFirstChoice) {
  Answer(
      200,
      R"({"id":"x","choices":[{"message":{"role":"assistant","content":"# Pets API"}},{"message":{"content":"no"}}]})");
  // Capturing has to start before the call, or the line checked below would be missed.
  base::log::Capture log;
  auto r = Generate(
      R"({"collection_name":"Pets","requests":[{"name":"List","method":"GET","url":"/pets"}],"request_count":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"content":"# Pets API"})");

  ASSERT_EQ(service_.RequestCount(), 1u);
  // The outgoing headers and body are checked on what the service received, not on what the
  // handler meant to send.
  const ServerRequest sent = service_.Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer test-key-123");
  auto body = nlohmann::ordered_json::parse(sent.body);
  EXPECT_EQ(body["model"], "deepseek-v4-flash");  // AI_MODEL unset
  EXPECT_EQ(body["max_tokens"], 200000);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("- GET List: /pets\n"),
            std::string::npos);

  const std::string line =
      "[AI] Request to AI Service: status=200, url=" + service_.URL("/v1/chat/completions") +
      ", err=<nil>";
  EXPECT_EQ(log.Count(line), 1u);
  // The key was sent in the Authorization header above, so this makes sure that it shows up in no
  // captured log line.
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find("test-key-123"), std::string::npos) << l;

  // Overrides the fixture's unset value for the rest of the test; the next Generate builds a new
  // handler, which picks it up.
  ScopedEnv model("AI_MODEL", "other-model");
  Generate("{}");
  EXPECT_EQ(nlohmann::json::parse(service_.Requests().back().body)["model"], "other-model");
}

// An answer without choices is a success with empty content, while broken JSON or a wrong type is
// a parse failure. Other statuses become a 500 that quotes the service's status and body.
TEST_F(AIHandlerTest, ServiceAnswers) {
  struct Case {
    int service_status;
    std::string service_body;
    int want_status;
    std::string want_body;
  } cases[] = {
      {200, R"({"choices":[]})", 200, R"({"content":""})"},
      {200, R"({"object":"chat.completion"})", 200, R"({"content":""})"},
      {200, "not json", 500, R"({"error":"Failed to parse AI response"})"},
      {200, R"({"choices":[{"message":{"content":5}}]})", 500,
       R"({"error":"Failed to parse AI response"})"},
      {401, R"({"error":"bad key"})", 500,
       R"({"error":"AI API error 401: {\"error\":\"bad key\"}"})"},
      {503, "busy", 500, R"({"error":"AI API error 503: busy"})"},
  };
  for (const auto& c : cases) {
    Answer(c.service_status, c.service_body);
    auto r = Generate(R"({"collection_name":"C"})");
    EXPECT_EQ(r.status, c.want_status) << c.service_body;
    // The body is compared as raw text, so the escaped quotes in the 401 case are checked as well.
    EXPECT_EQ(r.body, c.want_body) << c.service_body;
  }
}

// Every case must fail without a request reaching the service: settings missing or empty, a key
// with a line break in it, a scheme other than http or https, an address where the call fails, and
// bodies that are refused with 400. The failed address carries a key in its query, which must come
// back as REDACTED.
TEST_F(AIHandlerTest, FailuresBeforeOrWithoutAnAnswer) {
  const std::string service = service_.URL("/v1/chat/completions");
  struct Case {
    std::optional<std::string> key, url;  // nullopt: unset
    std::string body;
    int want_status;
    std::string want_error_start;
  } cases[] = {
      {std::nullopt, service, "{}", 500, "AI service unavailable: AI_API_KEY is not set"},
      {"", service, "{}", 500, "AI service unavailable: AI_API_KEY is not set"},
      {"k\r\nX-Injected: 1", service, "{}", 500,
       "AI service unavailable: POST \"" + service +
           "\": invalid header field value for \"Authorization\""},
      {"k", "ftp://127.0.0.1/x", "{}", 500,
       "AI service unavailable: only http and https URLs are allowed"},
      {"k", "http://127.0.0.1:1/v1/chat/completions?api_key=secret", "{}", 500,
       "AI service unavailable: POST "
       "\"http://127.0.0.1:1/v1/chat/completions?api_key=REDACTED\": "},
      {"k", service, "{", 400, "unexpected end of input"},
      {"k", service, R"({"request_count":"x"})", 400, "json: cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    // Both settings last for one turn of the loop and then fall back to the fixture's values.
    ScopedEnv key("AI_API_KEY", c.key);
    ScopedEnv url("AI_API_URL", c.url);
    // The service counts over the whole test, so each case is compared with the count just before
    // it, not with zero.
    const size_t before = service_.RequestCount();
    auto r = Generate(c.body);
    EXPECT_EQ(r.status, c.want_status) << c.want_error_start;
    const std::string error = JSON(r).value("error", "");
    // Looks for the expected text anywhere in the message, as some cases give only its stable
    // part.
    EXPECT_NE(error.find(c.want_error_start), std::string::npos) << error;
    EXPECT_EQ(service_.RequestCount(), before) << error;  // nothing reached the service
  }
}

// Long enough to measure and far below the 60 s default, so the test does not have to wait that
// long.
constexpr std::chrono::milliseconds kShortTimeout{300};

class AIHandlerTimeoutTest : public AIHandlerTest {
 protected:
  AIHandlerTimeoutTest() : AIHandlerTest(kShortTimeout) {}
};

// Shows that the time-out given to the constructor ends a call to a service that accepts the
// request but does not answer.
TEST_F(AIHandlerTimeoutTest, TheKeptClientsTimeOut) {
  // The service answers only once the call has given up; shared, as its
  // handler may still be waking when the test ends.
  auto answer = std::make_shared<test::Gate>();
  // The gate is captured by value, so the lambda holds its own share and the gate outlives this
  // test body if need be.
  service_.Handle("/held", [answer](const ServerRequest&) {
    answer->Wait();
    ServerResponse r;
    r.body = R"({"choices":[]})";
    return r;
  });
  ScopedEnv url("AI_API_URL", service_.URL("/held"));
  const auto start = std::chrono::steady_clock::now();
  auto r = Generate("{}");
  const auto took = std::chrono::steady_clock::now() - start;
  // Opened only after Generate has returned, so the held answer cannot have ended the call.
  // Opening it also releases the service's waiting handler.
  answer->Open();
  EXPECT_EQ(r.status, 500);
  const std::string error = JSON(r).value("error", "");
  EXPECT_TRUE(error.starts_with("AI service unavailable: POST \"")) << r.body;
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  // The lower bound shows that the call waited for its time-out and did not fail at once for
  // another reason; the upper bound catches one that hangs.
  EXPECT_GE(took, kShortTimeout);
  EXPECT_LT(took, test::kSafetyNet);
  // Exactly one request means that the call did reach the service and was not repeated after
  // timing out.
  EXPECT_EQ(service_.RequestCount(), 1u);
}

}  // namespace
}  // namespace velquin::api
