/*
 * Pulls one uploaded file out of a multipart/form-data body without copying its content.
 * ReadFormFile takes the boundary from the Content-Type, finds the first delimiter, settles on
 * CRLF or bare LF line ends, and then walks the parts, cutting each into a header block and
 * content. parseMediaType serves both the request's Content-Type and a part's Content-Disposition,
 * which share a syntax. A match doesn't stop the walk: the rest of the body must still parse up to
 * the closing delimiter. Nothing is kept between calls.
 */
#include "internal/import_export/multipart.hpp"

#include <map>
#include <optional>

#include "base/ascii.hpp"

namespace velquin::importexport {

namespace {

base::Error malformed(std::string why) {
  return base::Error("multipart: " + std::move(why), base::ErrorKind::kInvalidInput);
}

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "type; a=b; c=\"d;e\"": the lower-case type and the parameters (names
// lower-cased, the first of equal names kept). Quoted values may escape a
// quote or a backslash; other backslashes stay, as in Windows paths.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

std::optional<MediaType> parseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  mt.type = base::ascii::ToLower(trim(v.substr(0, semi)));
  if (mt.type.empty()) return std::nullopt;
  size_t i = semi == std::string_view::npos ? v.size() : semi;
  while (i < v.size()) {
    // Past the type, i must stand on a ";" at each turn, so text after a closing quote, as in
    // a="x"y, fails the whole value.
    if (v[i] != ';') return std::nullopt;
    ++i;
    while (i < v.size() && isBlank(v[i])) ++i;
    if (i == v.size()) break;  // a trailing ";"
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = base::ascii::ToLower(trim(v.substr(i, eq - i)));
    // An empty or odd name refuses the value as a whole: "t;;a=b" yields the name ";a" and stops
    // here.
    if (name.empty() || name.find_first_of(" \t;\"") != std::string::npos) return std::nullopt;
    i = eq + 1;
    while (i < v.size() && isBlank(v[i])) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char ch = v[i++];
        if (ch == '"') {
          closed = true;
          break;
        }
        if (ch == '\\' && i < v.size() && (v[i] == '"' || v[i] == '\\')) ch = v[i++];
        value.push_back(ch);
      }
      if (!closed) return std::nullopt;
    } else {
      size_t end = v.find(';', i);
      if (end == std::string_view::npos) end = v.size();
      value = std::string(trim(v.substr(i, end - i)));
      i = end;
    }
    while (i < v.size() && isBlank(v[i])) ++i;
    mt.params.emplace(std::move(name), std::move(value));
  }
  return mt;
}

int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// RFC 5987 "utf-8'lang'percent%20encoded"; other character sets give nothing.
std::string decodeExtValue(std::string_view v) {
  size_t q1 = v.find('\'');
  size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return "";
  const std::string charset = base::ascii::ToLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return "";
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    // Both hex digits must be present and valid, or the "%" is copied as it stands. "%41" gives 4
    // * 16 + 1 = 65, the letter A, while a final "%4" stays two characters.
    if (v[i] == '%' && i + 2 < v.size() && hexValue(v[i + 1]) >= 0 && hexValue(v[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(v[i + 1]) * 16 + hexValue(v[i + 2])));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

struct PartHeaders {
  std::string disposition;
  std::string contentType;
};

base::Result<PartHeaders> parseHeaders(std::string_view block, std::string_view nl) {
  PartHeaders h;
  // The kept value that a folded line would extend; null after a header that isn't kept, so its
  // folded lines are dropped instead of joining an earlier value.
  std::string* last = nullptr;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find(nl, pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    pos = end + nl.size();
    // In bare LF mode a stray CR before the line end isn't part of the value.
    if (nl.size() == 1 && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && isBlank(line.front())) {
      // An obsolete folded line continues the header before it.
      if (last != nullptr) *last += " " + std::string(trim(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::fail(malformed("malformed part header line"));
    }
    const std::string name = base::ascii::ToLower(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    last = nullptr;
    // The first non-empty value wins; a repeat of the header is skipped along with its folds.
    if (name == "content-disposition" && h.disposition.empty()) {
      h.disposition = std::move(value);
      last = &h.disposition;
    } else if (name == "content-type" && h.contentType.empty()) {
      h.contentType = std::move(value);
      last = &h.contentType;
    }
  }
  return h;
}

// True when a delimiter at `at` (just past "--boundary") really ends the part:
// it is followed by "--" or by blanks and a line end.
bool endsPart(std::string_view body, size_t at) {
  // With the boundary "ab", a content line "--abc" also begins with the delimiter text; the "c"
  // after it shows that it is data. Callers pass an `at` no greater than body.size(), as substr
  // throws beyond that.
  if (body.substr(at, 2) == "--") return true;
  while (at < body.size() && isBlank(body[at])) ++at;
  return body.substr(at, 1) == "\n" || body.substr(at, 2) == "\r\n";
}

}  // namespace

base::Result<FormFile> ReadFormFile(std::string_view contentType, std::string_view body,
                                    std::string_view field, const MultipartLimits& limits) {
  auto mt = parseMediaType(contentType);
  if (!mt || mt->type != "multipart/form-data") {
    return base::fail("request Content-Type isn't multipart/form-data",
                      base::ErrorKind::kInvalidInput);
  }
  auto b = mt->params.find("boundary");
  if (b == mt->params.end() || b->second.empty()) {
    return base::fail("no multipart boundary param in Content-Type",
                      base::ErrorKind::kInvalidInput);
  }
  const std::string& boundary = b->second;
  // RFC 2046 allows at most 70 characters, and a delimiter has to fit on one line.
  if (boundary.size() > 70 || boundary.find_first_of("\r\n") != std::string::npos) {
    return base::fail(malformed("invalid boundary"));
  }
  const std::string dash = "--" + boundary;

  // The first delimiter may follow a preamble.
  size_t pos;
  if (body.starts_with(dash)) {
    pos = 0;
  } else {
    // Searching for the LF alone finds the delimiter after either kind of line end; the step after
    // it moves pos onto the dashes.
    pos = body.find("\n" + dash);
    if (pos == std::string_view::npos) return base::fail(malformed("no boundary in the body"));
    ++pos;
  }
  // Clients that end lines with a bare LF do so throughout.
  std::string nl = "\r\n";
  {
    size_t at = pos + dash.size();
    while (at < body.size() && isBlank(body[at])) ++at;
    if (body.substr(at, 1) == "\n") nl = "\n";
  }
  const std::string delimiter = nl + dash;

  std::optional<FormFile> found;
  size_t parts = 0;
  // Invariant: pos is at the first dash of a delimiter at the start of every turn.
  while (true) {
    size_t at = pos + dash.size();
    if (body.substr(at, 2) == "--") break;  // the closing delimiter; the epilogue is ignored
    while (at < body.size() && isBlank(body[at])) ++at;
    if (body.substr(at, nl.size()) != nl) return base::fail(malformed("malformed boundary line"));
    at += nl.size();
    if (++parts > limits.maxParts) return base::fail(malformed("too many parts"));

    // Headers end at an empty line; a part may have none at all.
    std::string_view block;
    size_t contentStart;
    if (body.substr(at, nl.size()) == nl) {
      contentStart = at + nl.size();
    } else {
      // Searched within the bound only, so many parts cannot rescan the body.
      const std::string_view window = body.substr(at, limits.maxHeaderBytes + 2 * nl.size());
      // The margin of two line ends lets a block of exactly maxHeaderBytes still be found with its
      // blank line: 16384 + 4 bytes by default with CRLF.
      size_t end = window.find(nl + nl);
      if (end == std::string_view::npos) {
        return base::fail(malformed(window.size() < limits.maxHeaderBytes
                                        ? "unexpected end of body in part headers"
                                        : "part headers too large"));
      }
      // end was relative to the window; from here it is an offset into body.
      end += at;
      block = body.substr(at, end - at);
      contentStart = end + 2 * nl.size();
    }
    auto headers = parseHeaders(block, nl);
    if (!headers) return base::fail(headers.error());

    size_t next = contentStart;
    while (true) {
      // The line end before the dashes belongs to the delimiter, so "abc\r\n--b" has the content
      // "abc".
      next = body.find(delimiter, next);
      if (next == std::string_view::npos) {
        return base::fail(malformed("unexpected end of body before the closing boundary"));
      }
      if (endsPart(body, next + delimiter.size())) break;
      ++next;
    }
    if (!found && !headers->disposition.empty()) {
      auto cd = parseMediaType(headers->disposition);
      if (cd && cd->type == "form-data") {
        auto name = cd->params.find("name");
        std::string filename;
        // The plain filename wins whenever it is present, even if empty; filename* is decoded only
        // in its absence.
        if (auto f = cd->params.find("filename"); f != cd->params.end()) {
          filename = f->second;
        } else if (auto fx = cd->params.find("filename*"); fx != cd->params.end()) {
          filename = decodeExtValue(fx->second);
        }
        if (name != cd->params.end() && name->second == field && !filename.empty()) {
          found = FormFile{name->second, filename, headers->contentType,
                           body.substr(contentStart, next - contentStart)};
        }
      }
    }
    // next is at the line end in front of the dashes, so skipping it puts pos on the next
    // delimiter.
    pos = next + nl.size();
  }
  if (!found) return base::fail("http: no such file", base::ErrorKind::kNotFound);
  return *found;
}

}  // namespace velquin::importexport
