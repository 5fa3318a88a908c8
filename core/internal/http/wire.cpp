#include "internal/http/wire.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <random>

#include "internal/requestprep/url.hpp"

namespace velquin::httpclient {

namespace {

// The replacement table of quoted-string escapes, fixed at start.
struct QuoteEscaper {
  std::array<const char*, 256> table{};
  QuoteEscaper() {
    table[static_cast<unsigned char>('\\')] = "\\\\";
    table[static_cast<unsigned char>('"')] = "\\\"";
  }
};
const QuoteEscaper quoteEscaper;

std::string random_boundary() {
  std::array<unsigned char, 30> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// A part header value with a line break would forge headers of its own.
bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

bool isToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool isValidHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::string quoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s.substr(0, 200)) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string escapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (const char* rep = quoteEscaper.table[c]) {
      out += rep;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string standardStatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::expected<MultipartBody, FormError> buildMultipart(const std::vector<FormDataItem>& items) {
  MultipartBody out;
  const std::string boundary = random_boundary();
  out.content_type = "multipart/form-data; boundary=" + boundary;
  bool first = true;
  auto start_part = [&](const std::string& headers) {
    out.body += first ? "--" : "\r\n--";
    out.body += boundary + "\r\n" + headers + "\r\n";
    first = false;
  };
  for (const auto& item : items) {
    if (!item.Enabled) continue;
    const bool file = item.Type == "file" && !item.FileContent.empty();
    if (has_line_break(item.Key) || (file && has_line_break(item.FileName)) ||
        (file && !isValidHeaderValue(item.FileMimeType))) {
      base::Error cause("form field " + quoteForError(item.Key) +
                        " holds a line break or control byte");
      return std::unexpected(FormError{"Failed to create form part: " + cause.text(), cause});
    }
    std::string disposition =
        "Content-Disposition: form-data; name=\"" + escapeQuotes(item.Key) + "\"";
    if (file) {
      auto bytes = requestprep::Base64Decode(item.FileContent);
      if (!bytes) {
        return std::unexpected(
            FormError{"Failed to decode file content: " + bytes.error().text(), bytes.error()});
      }
      const std::string type =
          item.FileMimeType.empty() ? "application/octet-stream" : item.FileMimeType;
      start_part(disposition + "; filename=\"" + escapeQuotes(item.FileName) +
                 "\"\r\nContent-Type: " + type + "\r\n");
      out.body += *bytes;
    } else {
      start_part(disposition + "\r\n");
      out.body += item.Value;
    }
  }
  out.body += "\r\n--" + boundary + "--\r\n";
  return out;
}

}  // namespace velquin::httpclient
