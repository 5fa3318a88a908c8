#include "internal/api/log_redaction.hpp"

#include <cctype>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

namespace {

bool wordChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-';
}

bool spaceChar(char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; }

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
      if (s[i] == '\\') ++i;
    }
  }
  return out;
}

// "scheme://user:pass@host" -> "scheme://***:***@host". The authority is
// taken to run to the next blank, so a password holding "/" or "@" goes too.
std::string hideURLCredentials(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t scheme = s.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < s.size() && !spaceChar(s[end]) && s[end] != '"' && s[end] != '\'') ++end;
    const size_t at = s.substr(start, end - start).rfind('@');
    out.append(s.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      out += "***:***";
      pos = start + at;
    } else {
      pos = start;
    }
  }
  out.append(s.substr(pos));
  return out;
}

// "<secret name>=value" -> "<secret name>=REDACTED"; a value in single quotes
// goes to its closing quote, any other to the next separator.
std::string hideSecretPairs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!wordChar(s[i]) || (i > 0 && wordChar(s[i - 1]))) {
      out.push_back(s[i++]);
      continue;
    }
    size_t end = i;
    while (end < s.size() && wordChar(s[end])) ++end;
    size_t eq = end;
    while (eq < s.size() && (s[eq] == ' ' || s[eq] == '\t')) ++eq;
    if (eq >= s.size() || s[eq] != '=' || !web::IsSecretKey(s.substr(i, end - i))) {
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    out.append(s.substr(i, eq + 1 - i));
    out += "REDACTED";
    size_t v = eq + 1;
    while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
    if (v < s.size() && s[v] == '\'') {
      size_t close = s.find('\'', v + 1);
      v = close == std::string_view::npos ? s.size() : close + 1;
    } else {
      while (v < s.size() && !spaceChar(s[v]) && s[v] != '&' && s[v] != ';' && s[v] != ',' &&
             s[v] != ')' && s[v] != '"' && s[v] != '\'') {
        ++v;
      }
    }
    i = v;
  }
  return out;
}

// Parsed values are bounded in depth, so this walk is too.
void redactValue(base::ordered_json& v) {
  if (v.is_string()) {
    v = RedactLogText(v.get_ref<const std::string&>());
  } else if (v.is_object()) {
    for (auto& [key, member] : v.items()) {
      if (web::IsSecretKey(key) && !member.is_null()) {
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

std::string RedactLogText(std::string_view text) {
  return hideSecretPairs(hideURLCredentials(hideQuoted(text)));
}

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
