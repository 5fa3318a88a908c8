// URL parsing and rebuilding, reference resolution for redirects, the form
// codec of query strings (decode, sorted re-encode) and standard base64.
// Used by request preparation and by the HTTP executor. Owned by the
// requestprep package. Plain values and pure functions; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velquin::requestprep {

// A URL split into its parts, each kept as written (raw) so that rebuilding
// changes nothing but what the caller changed.
struct URL {
  std::string scheme;  // lower case; "" for a relative reference
  std::string opaque;  // "scheme:rest" with rest not starting with "/"
  bool has_authority = false;
  std::optional<std::string> userinfo;  // raw, without "@"
  std::string host;                     // raw, "[...]" kept for IPv6
  std::string port;                     // digits, "" when absent
  std::string path;                     // raw
  std::string raw_query;                // without "?"
  bool force_query = false;             // a "?" with nothing after it
  std::optional<std::string> fragment;  // raw, without "#"

  // Host without brackets.
  std::string Hostname() const;
  bool IsAbs() const { return !scheme.empty(); }

  std::string String() const;
  // The form curl is handed: no fragment, at least "/" as path, and bytes
  // that may not travel in a request line percent-encoded.
  std::string WireString() const;
  // String() through base::RedactURL (no user information, no values of
  // secret query or fragment names), for error texts and logs.
  std::string Redacted() const;
};

// Parses an absolute URL or a relative reference. Errors name the fault,
// never the URL (it may hold credentials).
base::Result<URL> ParseURL(std::string_view text);

// RFC 3986 reference resolution against a base.
URL ResolveReference(const URL& base, const URL& ref);

// Query pairs in the order of the text.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on "&"; a pair holding ";" or a malformed percent escape is dropped,
// an empty piece is skipped, "+" decodes to a blank.
QueryPairs ParseQuery(std::string_view raw_query);

// Sorted by name (values of one name keep their order), form-encoded, every
// pair written with "=".
std::string EncodeQuery(const QueryPairs& pairs);

// Form encoding of one name or value: unreserved bytes stay, a blank becomes
// "+", everything else %XX.
std::string QueryEscape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);
// Every byte but the unreserved ones as %XX, a blank included ("%20").
std::string PercentEncode(std::string_view s);

// Replaces every value of `name` with `value`, or appends it.
void SetQueryValue(QueryPairs& pairs, const std::string& name, const std::string& value);

// Standard base64 (RFC 4648) with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Strict about padding and the alphabet; line ends are skipped.
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace velquin::requestprep
