// AIHandler: writes a collection's documentation through an outside
// chat-completions service (POST /ai/generate on privateV1 under /api/v1).
// Owned by the router, which builds one at start and keeps it for the life
// of the process. Generate may run on many request threads at once: the one
// kept client is thread-safe, and the settings (AI_MODEL, AI_API_URL,
// AI_API_KEY), read at start-up, are fixed when the handler is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/config/api_options.hpp"
#include "internal/http/shared_client.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

struct AIRequestInfo {
  std::string Name;
  std::string Method;
  std::string URL;
  std::string Description;
};

struct AIGenerateInput {
  std::string CollectionName;
  std::string CollectionDescription;
  std::vector<AIRequestInfo> Requests;
  int64_t RequestCount = 0;

  // No key is required; a value of the wrong type fails with the reader's message.
  static base::Result<AIGenerateInput> FromJSON(const base::ordered_json& doc);
};

class AIHandler {
 public:
  // `timeout` bounds each outward call whole; the router uses the default.
  explicit AIHandler(config::AIOptions options,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

  void Generate(web::Context& c);

 private:
  const config::AIOptions options;
  httpclient::SharedClient client;
};

// The handler the router keeps: a client of its own with the 60 s time-out.
std::unique_ptr<AIHandler> NewAIHandler(config::AIOptions options);

void registerAIRoutes(web::RouterGroup& privateV1, AIHandler& h);

std::string buildAIPrompt(const AIGenerateInput& in);
// {"max_tokens","messages":[{"content","role"}],"model","temperature"} in this order.
base::ordered_json buildAIRequestBody(const std::string& prompt, const std::string& model);

inline constexpr const char* kDefaultAIModel = "deepseek-v4-flash";
// The answer is bounded: an outside service is untrusted input.
inline constexpr int64_t kAIResponseLimit = 16 << 20;

}  // namespace velquin::api
