/*
 * Builds multipart/form-data bodies and supplies the quoting and status text helpers around them.
 * buildMultipart draws one random boundary, then checks, decodes and appends the enabled items in
 * turn, with the start_part lambda writing the delimiter and headers before the content. The first
 * bad item ends the build with a FormError, and the partly written body is dropped.
 */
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
  // Indexed by byte value; a null entry means the byte is copied unchanged.
  std::array<const char*, 256> table{};
  QuoteEscaper() {
    table[static_cast<unsigned char>('\\')] = "\\\\";
    table[static_cast<unsigned char>('"')] = "\\\"";
  }
};
const QuoteEscaper quoteEscaper;

std::string random_boundary() {
  std::array<unsigned char, 30> raw{};
  // If OpenSSL's generator fails, the bytes come from random_device instead, so a boundary is
  // still produced. The 30 bytes become 60 hex digits, a byte of 0xA7 giving "a7".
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
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::string escapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up index the table at 128 to 255 and not below zero.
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
  return std::string(base::http_out::ReasonPhrase(code, base::http_out::PhraseSet::kExecutor));
}

std::expected<MultipartBody, FormError> buildMultipart(const std::vector<FormDataItem>& items) {
  MultipartBody out;
  const std::string boundary = random_boundary();
  out.content_type = "multipart/form-data; boundary=" + boundary;
  bool first = true;
  auto start_part = [&](const std::string& headers) {
    // The line break before a later delimiter belongs to the delimiter, not to the content of the
    // part before it, so content is appended with nothing added after it.
    out.body += first ? "--" : "\r\n--";
    out.body += boundary + "\r\n" + headers + "\r\n";
    first = false;
  };
  for (const auto& item : items) {
    if (!item.Enabled) continue;
    // A "file" item with empty content is sent as a plain field carrying its Value, and its file
    // name and type are then neither checked nor used.
    const bool file = item.Type == "file" && !item.FileContent.empty();
    if (has_line_break(item.Key) || (file && has_line_break(item.FileName)) ||
        (file && !IsValidHeaderValue(item.FileMimeType))) {
      base::Error cause("form field " + QuoteForError(item.Key) +
                        " holds a line break or control byte");
      return std::unexpected(FormError{"Failed to create form part: " + cause.text(), cause});
    }
    std::string disposition =
        "Content-Disposition: form-data; name=\"" + escapeQuotes(item.Key) + "\"";
    if (file) {
      // Decoded before start_part runs, so a part is opened only once its content is known to be
      // good.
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
