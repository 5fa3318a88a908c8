/*
 * Builds masked copies of request paths and error bodies. RedactErrorBody parses a body that
 * starts like JSON and lets redactValue walk it, sending each string through RedactLogText; a body
 * that does not parse takes the same function as plain text. Quoted spans are masked there first,
 * then base::RedactText sees the rest.
 */
#include "internal/api/log_redaction.hpp"

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/redact.hpp"

namespace velquin::api {

namespace {

// Every "..." span becomes "***"; an unclosed one hides the rest.
std::string hideQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"') {
      out.push_back(s[i]);
      continue;
    }
    out += "\"***\"";
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      // The character after a backslash is skipped, so an escaped quote does not end the span.
      if (s[i] == '\\') ++i;
    }
  }
  return out;
}

// Parsed values are bounded in depth, so this walk is too.
void redactValue(base::ordered_json& v) {
  if (v.is_string()) {
    v = RedactLogText(v.get_ref<const std::string&>());
  } else if (v.is_object()) {
    for (auto& [key, member] : v.items()) {
      // The name decides before the value is looked at, so an object or array under a secret name
      // is replaced whole.
      if (base::IsSecretName(key) && !member.is_null()) {
        member = "REDACTED";
      } else {
        redactValue(member);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) redactValue(e);
  }
}

}  // namespace

std::string RedactSecretPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::string_view prev, prev2;  // the last two non-empty segments
  size_t pos = 0;
  while (true) {
    const size_t slash = path.find('/', pos);
    const std::string_view seg =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // In "/auth/exchange/abc" prev2 is "auth" and prev is "exchange", so "abc" is hidden. Empty
    // segments do not shift the pair: "invitations//abc" hides "abc" too.
    const bool secret =
        !seg.empty() &&
        ((base::ascii::EqualFold(prev, "invitations") && !base::ascii::EqualFold(seg, "pending")) ||
         (base::ascii::EqualFold(prev2, "auth") && base::ascii::EqualFold(prev, "exchange")));
    out.append(secret ? std::string_view("REDACTED") : seg);
    if (!seg.empty()) {
      prev2 = prev;
      prev = seg;
    }
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    pos = slash + 1;
  }
  return out;
}

std::string RedactLogText(std::string_view text) { return base::RedactText(hideQuoted(text)); }

std::string RedactErrorBody(std::string_view body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && (body[first] == '{' || body[first] == '[')) {
    if (auto doc = base::ParseJSON(body)) {
      redactValue(*doc);
      return base::WriteJSON(*doc);
    }
  }
  return RedactLogText(body);
}

}  // namespace velquin::api
