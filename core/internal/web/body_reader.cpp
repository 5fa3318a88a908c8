/*
 * Parses the request body once in the constructor, then lets a handler pull out fields one by one
 * without checking each. Getters return a default on trouble and note it in shared state, so
 * Finish must be called after the last getter and before the values are used.
 */
#include "internal/web/body_reader.hpp"

#include "base/json.hpp"

namespace velquin::web {

void Fail(Context& c, int status, const std::string& text) {
  c.JSON(status, nlohmann::json{{"error", text}});
}

// On either failure body_ stays null, so every later look-up finds nothing and the getters fall
// back to their defaults.
BodyReader::BodyReader(Context& c, std::string record) : record_(std::move(record)) {
  auto body = BindJSON(c);
  if (!body) {
    error_ = body.error().text();
  } else if (!body->is_object()) {
    error_ =
        std::string("json: cannot unmarshal ") + base::JSONTypeName(*body) + " into " + record_;
  } else {
    body_ = std::move(*body);
  }
}

// An absent key and an explicit null look the same to callers. After the first error everything
// reads as absent, which keeps that error from being replaced. The pointer refers into body_ and
// is valid only while the reader lives.
const nlohmann::ordered_json* BodyReader::find(const char* key) {
  if (error_ || !body_.is_object()) return nullptr;
  auto it = body_.find(key);
  if (it == body_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string BodyReader::Text(const char* key, const char* field, bool required) {
  const auto* v = find(key);
  std::string out;
  if (v != nullptr) {
    if (!v->is_string()) {
      if (!error_) {
        error_ = std::string("json: cannot unmarshal ") + base::JSONTypeName(*v) + " into field " +
                 record_ + "." + key + " of type string";
      }
      return "";
    }
    out = v->get<std::string>();
  }
  // A wrong type has returned above, so it is not also listed as missing. Only "" counts as empty;
  // a single blank passes.
  if (required && out.empty()) missing_.push_back(field);
  return out;
}

int64_t BodyReader::Integer(const char* key, const char* field, bool required) {
  const auto* v = find(key);
  if (v == nullptr) {
    if (required) missing_.push_back(field);
    return 0;
  }
  // A number past the signed range would wrap into another value.
  const bool fits = v->is_number_integer() &&
                    !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t{INT64_MAX});
  // 9223372036854775808, one past INT64_MAX, is held as unsigned and refused here. So is 3.0,
  // which parses as a float.
  if (!fits) {
    if (!error_) {
      error_ = std::string("json: cannot unmarshal ") + base::JSONTypeName(*v) + " into field " +
               record_ + "." + key + " of type int";
    }
    return 0;
  }
  const int64_t n = v->get<int64_t>();
  // Zero counts as missing, so a required integer can never be 0.
  if (required && n == 0) missing_.push_back(field);
  return n;
}

// Unlike a zero in Integer, an explicit false satisfies required.
bool BodyReader::Boolean(const char* key, const char* field, bool required) {
  const auto* v = find(key);
  if (v == nullptr) {
    if (required) missing_.push_back(field);
    return false;
  }
  if (!v->is_boolean()) {
    if (!error_) {
      error_ = std::string("json: cannot unmarshal ") + base::JSONTypeName(*v) + " into field " +
               record_ + "." + key + " of type bool";
    }
    return false;
  }
  return v->get<bool>();
}

std::optional<nlohmann::ordered_json> BodyReader::Raw(const char* key, const char* field,
                                                      bool required) {
  const auto* v = find(key);
  if (v == nullptr) {
    if (required) missing_.push_back(field);
    return std::nullopt;
  }
  // Returns a copy, which may outlive the reader. The type is not checked, and an empty {}
  // satisfies required.
  return *v;
}

base::Status BodyReader::Finish() const {
  // Tested first because fields read after an error may sit in missing_ although the client sent
  // them.
  if (error_) return base::fail(*error_, base::ErrorKind::kInvalidInput);
  if (!missing_.empty()) {
    return base::fail(RequiredFieldsMessage(record_, missing_), base::ErrorKind::kInvalidInput);
  }
  return {};
}

}  // namespace velquin::web
