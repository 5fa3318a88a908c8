// What the executor puts on the wire besides the transport: the target URL
// check, the status text of an answer without a reason phrase and the
// multipart/form-data writer (header and token rules are base/http_out's). Owned by the httpclient
// package. Pure functions; thread-safe (the quote table is a constant).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_out.hpp"
#include "internal/http/client.hpp"
#include "internal/requestprep/url.hpp"

namespace velquin::httpclient {

// The URL must parse, be http or https, and name a host.
base::Result<requestprep::URL> validateTargetURL(std::string_view text);
// The same check of a URL parsed already (a redirect's resolved target).
base::Status checkTargetURL(const requestprep::URL& u);

// The token, header value and error quoting rules of every outgoing request.
using base::http_out::IsToken;
using base::http_out::IsValidHeaderValue;
using base::http_out::QuoteForError;

// The phrase of an answer whose status line has none (HTTP/2); "" for a code without one.
std::string standardStatusText(int code);

// Backslash and double quote escaped for a quoted-string.
std::string escapeQuotes(std::string_view s);

struct MultipartBody {
  std::string body;
  std::string content_type;  // multipart/form-data; boundary=...
};

struct FormError {
  std::string user_text;  // the response record's Error
  base::Error cause;      // the error Execute returns
};

// Enabled items in order; a "file" item with content becomes a file part.
std::expected<MultipartBody, FormError> buildMultipart(const std::vector<FormDataItem>& items);

}  // namespace velquin::httpclient
