// What the executor puts on the wire besides the transport: the target URL
// check, token and header checks, standard reason phrases and the
// multipart/form-data writer. Owned by the httpclient package. Pure
// functions; thread-safe (the quote table is a constant).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/http/client.hpp"
#include "internal/requestprep/url.hpp"

namespace velquin::httpclient {

// The URL must parse, be http or https, and name a host.
base::Result<requestprep::URL> validateTargetURL(std::string_view text);
// The same check of a URL parsed already (a redirect's resolved target).
base::Status checkTargetURL(const requestprep::URL& u);

// RFC 9110 token: the characters methods and header names may use.
bool isToken(std::string_view s);
// No control byte but horizontal tab (CR, LF and NUL above all).
bool isValidHeaderValue(std::string_view s);
// A short text quoted for an error message, control bytes escaped.
std::string quoteForError(std::string_view s);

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
