/*
 * Prepares libcurl requests and looks up reason phrases. A handle is created only once the
 * process-wide set-up has succeeded, and it gets its scheme and proxy limits before the caller
 * sees it. URLs and header lines go through one control-byte scan before libcurl is given them,
 * and a refusal comes back as a Status with nothing set or added. The phrases sit in a constant
 * table whose rows carry one bit for each caller set. The only state kept between calls is the
 * outcome of the global set-up.
 */
#include "base/http_out.hpp"

#include <algorithm>
#include <mutex>

namespace velquin::base::http_out {

namespace {

// The parameter is unsigned so that bytes from 0x80 up (UTF-8 text) pass; as a signed char they
// would be negative and count as below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool has_control(std::string_view s, bool tab_allowed) {
  return std::any_of(s.begin(), s.end(), [tab_allowed](char c) {
    const auto u = static_cast<unsigned char>(c);
    return is_control(u) && !(tab_allowed && u == '\t');
  });
}

struct Phrase {
  long code;
  std::string_view text;
  // The PhraseSet bits of the callers that use this spelling, ORed together.
  unsigned sets;
};

// The enumerators are 1, 2 and 4, so any mix keeps its bits apart: P | S is 6.
constexpr unsigned E = static_cast<unsigned>(PhraseSet::kExecutor);
constexpr unsigned P = static_cast<unsigned>(PhraseSet::kHealthProbe);
constexpr unsigned S = static_cast<unsigned>(PhraseSet::kSyncClient);

// One row a spelling; a code spelt differently by some set has a row each.
constexpr Phrase kPhrases[] = {
    {100, "Continue", E | P | S},
    {101, "Switching Protocols", E | P | S},
    {102, "Processing", P},
    {103, "Early Hints", E},
    {200, "OK", E | P | S},
    {201, "Created", E | P | S},
    {202, "Accepted", E | P | S},
    {203, "Non-Authoritative Information", E | P},
    {203, "Non Authoritative Information", S},
    {204, "No Content", E | P | S},
    {205, "Reset Content", E | P | S},
    {206, "Partial Content", E | P | S},
    {207, "Multi-Status", E | P},
    {208, "Already Reported", P},
    {226, "IM Used", P},
    {300, "Multiple Choices", E | P | S},
    {301, "Moved Permanently", E | P | S},
    {302, "Found", E | P | S},
    {303, "See Other", E | P | S},
    {304, "Not Modified", E | P | S},
    {305, "Use Proxy", P},
    {307, "Temporary Redirect", E | P | S},
    {308, "Permanent Redirect", E | P | S},
    {400, "Bad Request", E | P | S},
    {401, "Unauthorized", E | P | S},
    {402, "Payment Required", E | P | S},
    {403, "Forbidden", E | P | S},
    {404, "Not Found", E | P | S},
    {405, "Method Not Allowed", E | P | S},
    {406, "Not Acceptable", E | P | S},
    {407, "Proxy Authentication Required", E | P | S},
    {408, "Request Timeout", E | P | S},
    {409, "Conflict", E | P | S},
    {410, "Gone", E | P | S},
    {411, "Length Required", E | P | S},
    {412, "Precondition Failed", E | P | S},
    {413, "Request Entity Too Large", E},
    {413, "Payload Too Large", P | S},
    {414, "Request URI Too Long", E},
    {414, "URI Too Long", P | S},
    {415, "Unsupported Media Type", E | P | S},
    {416, "Requested Range Not Satisfiable", E},
    {416, "Range Not Satisfiable", P | S},
    {417, "Expectation Failed", E | P | S},
    {418, "I'm a teapot", E | P | S},
    {421, "Misdirected Request", E | P | S},
    {422, "Unprocessable Entity", E | P | S},
    {423, "Locked", P | S},
    {424, "Failed Dependency", P | S},
    {425, "Too Early", E},
    {426, "Upgrade Required", E | P | S},
    {428, "Precondition Required", E | P | S},
    {429, "Too Many Requests", E | P | S},
    {431, "Request Header Fields Too Large", E | P | S},
    {451, "Unavailable For Legal Reasons", E | P | S},
    {500, "Internal Server Error", E | P | S},
    {501, "Not Implemented", E | P | S},
    {502, "Bad Gateway", E | P | S},
    {503, "Service Unavailable", E | P | S},
    {504, "Gateway Timeout", E | P | S},
    {505, "HTTP Version Not Supported", E | P | S},
    {506, "Variant Also Negotiates", P | S},
    {507, "Insufficient Storage", E | P | S},
    {508, "Loop Detected", P | S},
    {510, "Not Extended", P | S},
    {511, "Network Authentication Required", E | P | S},
};

}  // namespace

bool GlobalInit() {
  // A function-local static: threads that arrive during the first call wait for it, and a failure
  // is remembered too, never retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

void ApplyBaseline(CURL* h, Schemes schemes) {
  const char* allowed = schemes == Schemes::kHttpsOnly ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, allowed);
  // Redirects have a protocol list of their own. Left at libcurl's default, it would let an
  // https-only handle follow a redirect to plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, allowed);
  // Never a proxy from the environment (http_proxy, HTTPS_PROXY, ALL_PROXY):
  // an empty proxy turns them off, and no host goes through one anyway.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Requests run on many threads; a time-out must not raise a signal.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
}

Easy NewEasy(Schemes schemes) {
  // Comes first because curl_easy_init would otherwise run the global set-up itself, outside the
  // once-only guard.
  if (!GlobalInit()) return nullptr;
  Easy h(curl_easy_init());
  if (h) ApplyBaseline(h.get(), schemes);
  return h;
}

base::Status SetURL(CURL* h, const std::string& url) {
  // Tab is refused here, unlike in headers. An embedded NUL must be caught before c_str(), which
  // would silently cut the URL there. Percent-encoded breaks such as %0D%0A are ordinary
  // characters and pass.
  if (has_control(url, false)) return base::fail("URL holds a control byte");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  return {};
}

bool IsToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  // all_of is true for an empty range, so the empty name needs its own test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool IsValidHeaderValue(std::string_view s) { return !has_control(s, true); }

std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The limit counts input bytes, and an escaped control byte takes four characters, so the result
  // can reach 802 with its quotes.
  for (unsigned char c : s.substr(0, 200)) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (is_control(c)) {
      out += "\\x";
      // High half first: 0x7f gives 7, then 15, and is written \x7f.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

base::Status CurlList::AddHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name)) return base::fail("invalid header field name " + QuoteForError(name));
  if (!IsValidHeaderValue(value))
    return base::fail("invalid header field value for " + QuoteForError(name));
  std::string line(name);
  if (value.empty()) {
    line.push_back(';');
  } else {
    line += ": ";
    line += value;
  }
  // Both parts have passed their checks, so here AddLine can fail only for want of memory.
  return AddLine(line);
}

base::Status CurlList::AddLine(std::string_view line) {
  if (has_control(line, true)) return base::fail("invalid header line " + QuoteForError(line));
  // The std::string supplies the ending NUL that a string_view does not promise, and libcurl
  // copies the text. On failure the append returns null and leaves the old list as it was, still
  // owned by list_.
  curl_slist* next = curl_slist_append(list_.get(), std::string(line).c_str());
  if (next == nullptr) return base::fail(std::string("out of memory building a request"));
  (void)list_.release();  // the head stays; `next` is the same list, one longer
  // Had list_ still owned the head, this reset would free the very nodes `next` points to.
  list_.reset(next);
  return {};
}

std::string_view ReasonPhrase(long code, PhraseSet set) {
  const auto bit = static_cast<unsigned>(set);
  // For 413 and kSyncClient (4), the first 413 row has sets 1 and is passed over; the second has
  // 6, and 6 & 4 is not zero, so "Payload Too Large" is returned. The view points into a string
  // literal and stays valid.
  for (const auto& p : kPhrases) {
    if (p.code == code && (p.sets & bit) != 0) return p.text;
  }
  return {};
}

}  // namespace velquin::base::http_out
