/*
 * Turns a description of an API collection into a prompt, sends it to a chat-completions service
 * and returns the text of the answer. Generate drives the path: FromJSON checks the request body,
 * buildAIPrompt and buildAIRequestBody make the outgoing message, and parse_answer takes the
 * content from the reply. A bad request body gives 400, while missing settings and trouble with
 * the service give 500. The helpers keep no state, and Generate only reads the handler's options,
 * so nothing is carried from one request to the next.
 */
#include "internal/api/ai/ai_handler.hpp"

#include <optional>

#include "base/json.hpp"
#include "base/log.hpp"
#include "internal/requestprep/url.hpp"
#include "internal/web/bind.hpp"

#ifndef VELQUIN_AI_DEFAULT_API_URL
// A build may define this itself; it is used only when the options hold no URL.
#define VELQUIN_AI_DEFAULT_API_URL ""
#endif

namespace velquin::api {

using base::ordered_json;
using base::log::Printf;

namespace {

// The field comes with its record name in front, as in "json: cannot unmarshal number into field
// AIGenerateInput.collection_name of type string".
std::string mismatch(const ordered_json& v, const std::string& field, const char* want) {
  return std::string("json: cannot unmarshal ") + base::JSONTypeName(v) + " into field " + field +
         " of type " + want;
}

// A null or absent key leaves the field empty.
base::Status read_text(const ordered_json& obj, const char* key, const std::string& record,
                       std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::fail(mismatch(*it, record + "." + key, "string"));
  out = it->get<std::string>();
  return {};
}

// Makes a URL fit for the log. One that does not parse is replaced whole, since its secret parts
// could not be found and masked.
std::string shown_url(const std::string& url) {
  auto u = requestprep::ParseURL(url);
  return u ? u->Redacted() : std::string("(unparsable URL)");
}

void fail(web::Context& c, int status, const std::string& text) {
  c.JSON(status, ordered_json{{"error", text}});
}

// The awaited answer: {"choices":[{"message":{"content":"..."}}]}, other keys
// ignored, null read as absent. The first choice's content, or "" without
// choices; nullopt when the shape is wrong anywhere.
std::optional<std::string> parse_answer(const std::string& body) {
  auto doc = base::ParseJSON(body);
  if (!doc) return std::nullopt;
  // A bare null counts as an answer without choices, giving "" and not a parse failure.
  if (doc->is_null()) return std::string();
  if (!doc->is_object()) return std::nullopt;
  auto choices = doc->find("choices");
  if (choices == doc->end() || choices->is_null()) return std::string();
  if (!choices->is_array()) return std::nullopt;
  // Being optional, this tells "no choice seen yet" from "the first choice had no text". With [{},
  // {"message":{"content":"b"}}] it is set to "" by the first entry and stays so, and "b" is not
  // used.
  std::optional<std::string> first;
  // The loop runs on after the first choice so that a wrong type in a later one still rejects the
  // answer.
  for (const auto& choice : *choices) {
    std::string text;
    if (!choice.is_null()) {
      if (!choice.is_object()) return std::nullopt;
      auto message = choice.find("message");
      if (message != choice.end() && !message->is_null()) {
        if (!message->is_object()) return std::nullopt;
        auto content = message->find("content");
        if (content != message->end() && !content->is_null()) {
          if (!content->is_string()) return std::nullopt;
          text = content->get<std::string>();
        }
      }
    }
    if (!first) first = std::move(text);
  }
  return first.value_or("");
}

}  // namespace

// Reading stops at the first value of a wrong type, and that one error is returned. Unknown keys
// are passed over, and a null document gives an input with all defaults.
base::Result<AIGenerateInput> AIGenerateInput::FromJSON(const ordered_json& doc) {
  AIGenerateInput in;
  if (doc.is_null()) return in;
  if (!doc.is_object()) {
    return base::fail(std::string("json: cannot unmarshal ") + base::JSONTypeName(doc) +
                      " into AIGenerateInput");
  }
  const std::string rec = "AIGenerateInput";
  if (auto st = read_text(doc, "collection_name", rec, in.CollectionName); !st)
    return base::fail(st.error());
  if (auto st = read_text(doc, "collection_description", rec, in.CollectionDescription); !st) {
    return base::fail(st.error());
  }
  if (auto it = doc.find("requests"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail(mismatch(*it, rec + ".requests", "array"));
    for (const auto& entry : *it) {
      AIRequestInfo info;
      // A null entry is still appended, as a request with four empty fields, so the list keeps its
      // length.
      if (!entry.is_null()) {
        if (!entry.is_object())
          return base::fail(mismatch(entry, rec + ".requests", "AIRequestInfo"));
        // The prefix ends up in the error text: a wrong name is reported as
        // AIRequestInfo.requests.name, without the entry's index.
        const std::string sub = "AIRequestInfo.requests";
        for (auto [key, target] :
             {std::pair{"name", &info.Name}, std::pair{"method", &info.Method},
              std::pair{"url", &info.URL}, std::pair{"description", &info.Description}}) {
          if (auto st = read_text(entry, key, sub, *target); !st) return base::fail(st.error());
        }
      }
      in.Requests.push_back(std::move(info));
    }
  }
  if (auto it = doc.find("request_count"); it != doc.end() && !it->is_null()) {
    // A number with a fraction, such as 7.5, is refused and not rounded. Negative whole numbers
    // pass.
    if (!it->is_number_integer()) return base::fail(mismatch(*it, rec + ".request_count", "int"));
    // An unsigned value may exceed what int64_t holds: 9223372036854775808 is one too many and
    // would turn negative in the conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return base::fail(mismatch(*it, rec + ".request_count", "int"));
    }
    in.RequestCount = it->get<int64_t>();
  }
  return in;
}

// The caller's texts go in unchanged. The total is RequestCount as it was sent, which need not
// equal the number of listed requests.
std::string buildAIPrompt(const AIGenerateInput& in) {
  std::string list;
  for (const auto& r : in.Requests) {
    list += "- " + r.Method + " " + r.Name + ": " + r.URL;
    // The description gets a line of its own, indented by two spaces under its request; an empty
    // one adds no line.
    if (!r.Description.empty()) list += "\n  " + r.Description;
    list += "\n";
  }
  // Only the text is dropped when there is no description. The line break after it stays, so a
  // blank line stands between the name and the total.
  const std::string description =
      in.CollectionDescription.empty() ? std::string() : "Description: " + in.CollectionDescription;
  return "You are an API documentation generator. Generate comprehensive, well-structured "
         "documentation for the "
         "following API collection.\n"
         "\n"
         "Collection Name: " +
         in.CollectionName + "\n" + description +
         "\n"
         "Total Requests: " +
         std::to_string(in.RequestCount) +
         "\n"
         "\n"
         "Requests:\n" +
         list +
         "\n"
         "\n"
         "Generate documentation that includes:\n"
         "1. Overview of the API\n"
         "2. Authentication (if applicable, infer from endpoints)\n"
         "3. Endpoints section with method, URL, description, request/response examples\n"
         "4. Error handling notes\n"
         "\n"
         "Use Markdown formatting. Be concise but thorough. Focus on developer usability.";
}

// ordered_json writes keys in the order they are given here, so equal prompts and models give the
// same body text.
ordered_json buildAIRequestBody(const std::string& prompt, const std::string& model) {
  return ordered_json{
      {"max_tokens", 200000},
      {"messages", ordered_json::array({ordered_json{{"content", prompt}, {"role", "user"}}})},
      {"model", model},
      {"temperature", 0.7}};
}

AIHandler::AIHandler(config::AIOptions options, std::chrono::milliseconds timeout)
    : options(std::move(options)), client(timeout) {}

std::unique_ptr<AIHandler> NewAIHandler(config::AIOptions options) {
  return std::make_unique<AIHandler>(std::move(options), std::chrono::seconds(60));
}

void registerAIRoutes(web::RouterGroup& privateV1, AIHandler& h) {
  privateV1.POST("/ai/generate", web::Bind(&h, &AIHandler::Generate));
}

// The body is checked before the settings, so a malformed request gets its 400 even when no key is
// set.
void AIHandler::Generate(web::Context& c) {
  auto doc = web::BindJSON(c);
  if (!doc) return fail(c, 400, doc.error().text());
  auto input = AIGenerateInput::FromJSON(*doc);
  if (!input) return fail(c, 400, input.error().text());
  const std::string prompt = buildAIPrompt(*input);

  std::string model = options.Model;
  if (model.empty()) model = kDefaultAIModel;
  std::string url = options.URL;
  if (url.empty()) url = VELQUIN_AI_DEFAULT_API_URL;
  // No key is built in: without one nothing leaves the machine.
  const std::string& key = options.Key;
  // Only the first gap is reported: with both key and URL missing, the message names the key.
  std::string missing;
  if (key.empty()) {
    missing = "AI_API_KEY is not set";
  } else if (url.empty()) {
    missing = "AI_API_URL is not set";
  }
  if (!missing.empty()) {
    Printf("[AI] Error: {}", missing);
    return fail(c, 500, "AI service unavailable: " + missing);
  }

  const std::string body = base::WriteJSON(buildAIRequestBody(prompt, model));
  auto reply =
      client.Post(url, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}},
                  body, kAIResponseLimit);
  // Logged whether or not a reply came, with status 0 standing for none. The URL goes through
  // shown_url and the key is not part of the line.
  Printf("[AI] Request to AI Service: status={}, url={}, err={}", reply ? reply->status : 0,
         shown_url(url), reply ? std::string("<nil>") : reply.error().text());
  if (!reply) {
    Printf("[AI] Error: {}", reply.error().text());
    return fail(c, 500, "AI service unavailable: " + reply.error().text());
  }
  // Any status but 200 is a failure, other 2xx codes included. A 401 from the service reaches the
  // client as a 500 whose text starts "AI API error 401: ".
  if (reply->status != 200) {
    Printf("[AI] AI API error {}: {}", reply->status, reply->body);
    return fail(c, 500, "AI API error " + std::to_string(reply->status) + ": " + reply->body);
  }
  auto content = parse_answer(reply->body);
  // A reply cut off at kAIResponseLimit, 16 << 20 or 16777216 bytes, is refused even if the part
  // received happens to parse.
  if (reply->truncated || !content) return fail(c, 500, "Failed to parse AI response");
  c.JSON(200, ordered_json{{"content", *content}});
}

}  // namespace velquin::api
