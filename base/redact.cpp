#include "base/redact.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace velquin::base {

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsLower(c) || IsUpper(c) || IsDigit(c); }

constexpr std::string_view kContained[] = {"password", "passwd",     "passphrase", "secret",
                                           "token",    "credential", "signature",  "jwt",
                                           "bearer",   "cookie",     "session",    "sessid"};
constexpr std::string_view kShort[] = {"pass", "pwd", "key", "keys", "auth",
                                       "sig",  "sid", "otp", "hmac"};
constexpr std::string_view kPrefixes[] = {"api", "access", "private", "client", "app", "user",
                                          "db",  "x",      "master",  "new",    "old", "auth"};

// A short word, after any run of prefixes; `w` is in lower case. No prefix
// begins another, so at most one fits at each place.
bool ShortWord(std::string_view w) {
  while (true) {
    for (std::string_view s : kShort) {
      if (w == s) return true;
    }
    const auto* p = std::find_if(std::begin(kPrefixes), std::end(kPrefixes),
                                 [&](std::string_view p) { return w.starts_with(p); });
    if (p == std::end(kPrefixes)) return false;
    w.remove_prefix(p->size());
  }
}

bool SecretWord(std::string_view word) {
  const std::string w = ascii::ToLower(word);
  for (std::string_view c : kContained) {
    if (w.find(c) != std::string::npos) return true;
  }
  return ShortWord(w);
}

// A run of letters and digits, whole and cut where its letter case turns or
// digits begin or end.
bool SecretRun(std::string_view run) {
  if (SecretWord(run)) return true;
  size_t from = 0;
  for (size_t i = 1; i <= run.size(); ++i) {
    const bool cut =
        i == run.size() || (IsLower(run[i - 1]) && IsUpper(run[i])) ||
        (IsUpper(run[i - 1]) && IsUpper(run[i]) && i + 1 < run.size() && IsLower(run[i + 1])) ||
        (IsDigit(run[i - 1]) != IsDigit(run[i]));
    if (!cut) continue;
    if (i - from < run.size() && SecretWord(run.substr(from, i - from))) return true;
    from = i;
  }
  return false;
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  const char l = ascii::Lower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// Query-name decoding for the judgement only: "+" is a blank, a bad escape
// stays as it is.
std::string DecodeName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool NameChar(char c) {
  return IsAlnum(c) || c == '_' || c == '-' || c == '.' || c == '[' || c == ']';
}

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "scheme://user:pass@host" -> "scheme://***:***@host" wherever it occurs.
std::string HideUserInfo(std::string_view s) {
  std::string out;
  size_t pos = 0;
  for (size_t scheme; (scheme = s.find("://", pos)) != std::string_view::npos;) {
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < s.size() && !Blank(s[end]) && s[end] != '"' && s[end] != '\'') ++end;
    // One URL to the end of its run, whatever "://" it holds further on.
    const size_t at = s.substr(start, end - start).rfind('@');
    out.append(s.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      out.append(kRedactedUserInfo);
      out.append(s.substr(start + at, end - start - at));
    } else {
      out.append(s.substr(start, end - start));
    }
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

// "<secret name>=value" -> "<secret name>=REDACTED" wherever it occurs.
std::string HideSecretPairs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!NameChar(s[i]) || (i > 0 && NameChar(s[i - 1]))) {
      out.push_back(s[i++]);
      continue;
    }
    size_t end = i;
    while (end < s.size() && NameChar(s[end])) ++end;
    size_t eq = end;
    while (eq < s.size() && (s[eq] == ' ' || s[eq] == '\t')) ++eq;
    if (eq >= s.size() || s[eq] != '=' || !IsSecretName(s.substr(i, end - i))) {
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    size_t v = eq + 1;
    while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
    out.append(s.substr(i, v - i));
    out.append(kRedacted);
    if (v < s.size() && s[v] == '\'') {
      // A quoted value ends at its first quote that no backslash escapes.
      for (++v; v < s.size() && s[v] != '\''; ++v) {
        if (s[v] == '\\') ++v;
      }
      v = std::min(v + 1, s.size());
    } else {
      while (v < s.size() && !Blank(s[v]) && s[v] != '&' && s[v] != ';' && s[v] != ',' &&
             s[v] != ')' && s[v] != '"' && s[v] != '\'') {
        ++v;
      }
    }
    i = v;
  }
  return out;
}

// Where the user information of the URL whose authority begins at `start`
// ends (the position of its closing "@"), or npos without one.
//
// The authority runs to the first "/", "?" or "#", and its user information
// to its last "@". A password typed into an address unescaped may hold those
// three characters too, and then the authority seems to end inside it:
// "u:pa/ss@h" reads as host "u", port "pa". A port is digits only, so when
// what follows the authority's ":" is not, the text is taken for
// "user:password" and the user information runs to the last "@" of the
// whole URL. "h:8080/a@b" keeps its host; so does a password of digits alone
// up to its first "/", "?" or "#", which cannot be told from a port.
size_t UserInfoEnd(std::string_view url, size_t start) {
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // An IPv6 literal keeps its colons inside its brackets.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    host = close == std::string_view::npos ? std::string_view() : host.substr(close + 1);
  }
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    const bool is_port =
        !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return IsDigit(c); });
    const size_t last = url.rfind('@');
    if (!is_port && last != std::string_view::npos && last >= end) return last;
  }
  return at == std::string_view::npos ? std::string_view::npos : start + at;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  if (ascii::EqualFold(name, "code")) return true;
  size_t i = 0;
  while (i < name.size()) {
    if (!IsAlnum(name[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < name.size() && IsAlnum(name[end])) ++end;
    if (SecretRun(name.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

std::string RedactQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  size_t pos = 0;
  while (true) {
    size_t end = query.find_first_of("&;", pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(pos, end - pos);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && IsSecretName(DecodeName(pair.substr(0, eq)))) {
      out.append(pair.substr(0, eq + 1));
      out.append(kRedacted);
    } else {
      out.append(pair);
    }
    if (end == query.size()) break;
    out.push_back(query[end]);
    pos = end + 1;
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos || rest.starts_with("//")) {
    const size_t start = scheme != std::string_view::npos ? scheme + 3 : 2;
    const size_t at = UserInfoEnd(rest, start);
    out.append(rest.substr(0, start));
    if (at != std::string_view::npos) {
      out.append(kRedactedUserInfo);
      rest = rest.substr(at);
    } else {
      rest = rest.substr(start);
    }
  }
  std::string_view fragment;
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    out.append(rest.substr(0, q + 1));
    out.append(RedactQuery(rest.substr(q + 1)));
  } else {
    out.append(rest);
  }
  if (hash != std::string_view::npos) {
    out.push_back('#');
    out.append(RedactQuery(fragment));
  }
  return out;
}

std::string RedactText(std::string_view text) { return HideSecretPairs(HideUserInfo(text)); }

}  // namespace velquin::base
