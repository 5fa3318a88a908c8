// What the account, organization and invitation handlers share about a
// request: the e-mail check's flag in the request context, the error and
// message answers, the body rules with their validation messages, and the
// bearer ID token checked without provisioning a user.
//
// Owned by the handlers package. Pure functions over one request's context;
// a FieldRules belongs to one request. The ID-token check reads the
// middleware's provider client, which is safe to use from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/firebase/firebase.hpp"
#include "internal/web/web.hpp"

namespace velquin::handlers {

// {"error": error}, and with a cause {"error": error, "details": cause}.
void answerError(web::Context& c, int status, std::string_view error);
void answerError(web::Context& c, int status, std::string_view error, const base::Error& details);
// {"message": message}.
void answerMessage(web::Context& c, int status, std::string_view message);

// A syntactically valid address: a dot-atom local part of at most 64 bytes,
// "@", host-name labels; 254 bytes at most; UTF-8 letters allowed.
bool isEmail(std::string_view s);

// Validation of a bound body, one message line per failing field in the
// order checked, naming the first rule it breaks:
// "Key: '<Record>.<Field>' Error:Field validation for '<Field>' failed on the '<tag>' tag".
class FieldRules {
 public:
  explicit FieldRules(std::string record) : record_(std::move(record)) {}

  // Required, then `min` to `max` characters (code points).
  FieldRules& Length(const char* field, std::string_view value, size_t min, size_t max);
  // Required, then an e-mail address.
  FieldRules& Email(const char* field, std::string_view value);
  // Required, then one of the allowed values exactly.
  FieldRules& OneOf(const char* field, std::string_view value,
                    std::initializer_list<std::string_view> allowed);
  base::Status Finish() const;

 private:
  void broke(const char* field, const char* tag);

  std::string record_;
  std::vector<std::string> lines_;
};

// The request's "Bearer <token>" verified by the provider's client, without
// touching `users`; nullopt when there is none, it does not verify, or the
// provider's client is off.
std::optional<firebase::Token> verifiedBearerToken(const web::Context& c);

}  // namespace velquin::handlers
