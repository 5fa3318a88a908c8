// Reading a JSON request body into a handler's payload fields, with the
// reader's error texts and the required-field message of the API, and the
// {"error": text} answer that handlers give when reading (or anything else)
// fails. Used by the API's handlers and the access-key routes. One
// BodyReader per request; not shared between threads.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/web/web.hpp"

namespace velquin::web {

class BodyReader {
 public:
  // `record` names the payload in messages ("ConnectDatabasePayload").
  BodyReader(Context& c, std::string record);

  // Each getter records a type mismatch or, when required, a missing or
  // empty value; `field` is the payload field's name used in the messages.
  std::string Text(const char* key, const char* field, bool required = false);
  int64_t Integer(const char* key, const char* field, bool required = false);
  bool Boolean(const char* key, const char* field, bool required = false);
  // An object (or array) value kept as JSON; required means present and not null.
  std::optional<nlohmann::ordered_json> Raw(const char* key, const char* field,
                                            bool required = false);

  // The first failure (unreadable body, then type mismatches, then the
  // missing required fields), or success.
  base::Status Finish() const;

 private:
  const nlohmann::ordered_json* find(const char* key);

  std::string record_;
  nlohmann::ordered_json body_;
  std::optional<std::string> error_;
  std::vector<std::string> missing_;
};

// Answers {"error": text} with the status.
void Fail(Context& c, int status, const std::string& text);

}  // namespace velquin::web
