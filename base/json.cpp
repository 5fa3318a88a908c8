#include "base/json.hpp"

namespace velquin::base {

std::string EscapeHTMLInJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string WriteJSON(const ordered_json& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string WriteJSON(const json& value) {
  return EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

const char* JSONTypeName(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string:
      return "string";
    case ordered_json::value_t::boolean:
      return "bool";
    case ordered_json::value_t::object:
      return "object";
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

Result<ordered_json> ParseJSON(std::string_view text) {
  try {
    return ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto close = msg.find("] "); msg.starts_with("[json.exception.") && close != std::string::npos) {
      msg = msg.substr(close + 2);
    }
    return fail(msg, ErrorKind::kInvalidInput);
  }
}

}  // namespace velquin::base
