#include "internal/requestprep/body.hpp"

#include <cctype>

#include "base/utf8.hpp"

namespace velquin::requestprep {

std::string stripJSONComments(std::string_view body) {
  size_t first = 0;
  while (first < body.size() && std::isspace(static_cast<unsigned char>(body[first]))) ++first;
  if (first == body.size() || (body[first] != '{' && body[first] != '[')) return std::string(body);

  std::string out;
  out.reserve(body.size());
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char ch = body[i];
    if (ch == '\n') {
      // JSON strings cannot hold a raw line feed, so an unclosed quote ends here.
      inString = false;
      out += ch;
    } else if (inString) {
      out += ch;
      if (ch == '\\' && i + 1 < body.size() && body[i + 1] != '\n') {
        out += body[++i];
      } else if (ch == '"') {
        inString = false;
      }
    } else if (ch == '"') {
      inString = true;
      out += ch;
    } else if (ch == '/' && i + 1 < body.size() && body[i + 1] == '/') {
      // The line's carriage return goes with the comment.
      while (i + 1 < body.size() && body[i + 1] != '\n') ++i;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string parseBody(std::string_view body, bool present) {
  if (!present) return "";
  return std::string(base::TrimSpace(stripJSONComments(body)));
}

}  // namespace velquin::requestprep
