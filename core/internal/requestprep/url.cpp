#include "internal/requestprep/url.hpp"

#include <algorithm>
#include <cstdint>

#include "base/ascii.hpp"
#include "base/redact.hpp"

namespace velquin::requestprep {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Quotes a short piece for an error text, escaping what is not printable.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Every "%" must start a two-digit hex escape.
base::Status check_escapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
      return base::fail("invalid URL escape " +
                        quote(s.substr(i, std::min<size_t>(3, s.size() - i))));
    }
    i += 2;
  }
  return {};
}

bool valid_optional_port(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  return std::all_of(colon_port.begin() + 1, colon_port.end(), is_digit);
}

bool valid_userinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

base::Status check_host(std::string_view host) {
  std::string_view name = host;
  std::string_view colon_port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return base::fail("missing ']' in host");
    colon_port = host.substr(close + 1);
    if (!valid_optional_port(colon_port))
      return base::fail("invalid port " + quote(colon_port) + " after host");
    return {};  // the literal itself is checked by whoever connects
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
    if (!valid_optional_port(colon_port))
      return base::fail("invalid port " + quote(colon_port) + " after host");
    name = host.substr(0, colon);
  }
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || is_alpha(c) || is_digit(c) || kAllowed.find(c) != std::string_view::npos)
      continue;
    return base::fail("invalid character " + quote(std::string_view(&c, 1)) + " in host name");
  }
  return {};
}

// RFC 3986 5.2.4, on a path that starts with "/".
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  bool trailing_slash = false;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    const bool last = slash == path.size();
    if (pos == 0 && seg.empty()) {
      // the leading slash
    } else if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    pos = slash + 1;
  }
  std::string result;
  for (auto seg : out) {
    result.push_back('/');
    result.append(seg);
  }
  if (trailing_slash || result.empty()) result.push_back('/');
  return result;
}

std::string resolve_path(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref.front() != '/') {
    auto i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  if (full.front() != '/') full.insert(full.begin(), '/');
  return remove_dot_segments(full);
}

bool wire_escape(unsigned char c) {
  static constexpr std::string_view kEscaped = "\"<>\\^`{|}";
  return c <= 0x20 || c >= 0x7f || kEscaped.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escape_for_wire(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (wire_escape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    std::string inner(
        h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (auto zone = inner.find("%25"); zone != std::string::npos) inner.replace(zone, 3, "%");
    return inner;
  }
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority) {
      out += "//";
      if (userinfo) out += *userinfo + "@";
      out += host;
    }
    if (!path.empty() && path.front() != '/' && has_authority) out.push_back('/');
    out += path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string URL::WireString() const {
  std::string out = scheme + "://";
  if (userinfo) out += escape_for_wire(*userinfo) + "@";
  out += host;
  if (path.empty()) {
    out.push_back('/');
  } else {
    if (path.front() != '/') out.push_back('/');
    out += escape_for_wire(path);
  }
  if (!raw_query.empty()) out += "?" + escape_for_wire(raw_query);
  return out;
}

std::string URL::Redacted() const { return base::RedactURL(String()); }

base::Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto st = check_escapes(*u.fragment); !st) return base::fail(st.error());
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (is_alpha(c)) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::fail("missing protocol scheme");
      u.scheme = base::ascii::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash == std::string_view::npos) slash = authority.size();
    rest = authority.substr(slash);
    authority = authority.substr(0, slash);
    u.has_authority = true;
    std::string_view hostport = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      if (!valid_userinfo(info)) return base::fail("invalid userinfo");
      if (auto st = check_escapes(info); !st) return base::fail(st.error());
      u.userinfo = std::string(info);
      hostport = authority.substr(at + 1);
    }
    if (auto st = check_host(hostport); !st) return base::fail(st.error());
    u.host = std::string(hostport);
  }
  if (auto st = check_escapes(rest); !st) return base::fail(st.error());
  u.path = std::string(rest);
  return u;
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL out = ref;
  if (ref.scheme.empty()) out.scheme = base.scheme;
  if (!ref.scheme.empty() || ref.has_authority) {
    if (ref.opaque.empty()) out.path = resolve_path(ref.path, "");
    return out;
  }
  if (!ref.opaque.empty()) return out;
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    out.raw_query = base.raw_query;
    out.force_query = base.force_query;
    if (!ref.fragment) out.fragment = base.fragment;
  }
  out.has_authority = base.has_authority;
  out.userinfo = base.userinfo;
  out.host = base.host;
  out.path = resolve_path(base.path, ref.path);
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return std::nullopt;
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_unreserved(static_cast<char>(c))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_unreserved(static_cast<char>(c))) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

QueryPairs ParseQuery(std::string_view q) {
  QueryPairs pairs;
  size_t pos = 0;
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view piece = q.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.find(';') != std::string_view::npos || piece.empty()) continue;
    std::string_view name = piece, value;
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    auto n = QueryUnescape(name);
    auto v = QueryUnescape(value);
    if (!n || !v) continue;
    pairs.emplace_back(std::move(*n), std::move(*v));
  }
  return pairs;
}

std::string EncodeQuery(const QueryPairs& pairs) {
  QueryPairs sorted = pairs;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name) + "=" + QueryEscape(value);
  }
  return out;
}

void SetQueryValue(QueryPairs& pairs, const std::string& name, const std::string& value) {
  std::erase_if(pairs, [&](const auto& p) { return p.first == name; });
  pairs.emplace_back(name, value);
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const size_t left = bytes.size() - i; left > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(left == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](size_t at) {
    return base::fail("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;  // symbols in the current quantum
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) return bad(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (i == text.size()) {
    if (have != 0) return bad(text.size());
    return out;
  }
  // Padding: "==" after two symbols, "=" after three, then only line ends.
  if (have < 2) return bad(i);
  int pads = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c != '=' || pads == 4 - have) return bad(i);
    ++pads;
  }
  if (pads != 4 - have) return bad(text.size());
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

}  // namespace velquin::requestprep
