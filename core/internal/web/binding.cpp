// JSON binding of request bodies and the validation message of missing fields.
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "internal/web/web.hpp"

namespace velquin::web {

base::Result<nlohmann::ordered_json> BindJSON(Context& c) {
  auto body = c.Body();
  if (!body) return base::fail(body.error());
  // A body of nothing but white space reads as an empty stream.
  if (base::TrimSpace(*body).empty()) return base::fail("EOF");
  return base::ParseJSON(*body);
}

std::string RequiredFieldsMessage(std::string_view record, std::span<const std::string> fields) {
  std::string out;
  for (const auto& field : fields) {
    if (!out.empty()) out.push_back('\n');
    out += "Key: '";
    out.append(record);
    out +=
        "." + field + "' Error:Field validation for '" + field + "' failed on the 'required' tag";
  }
  return out;
}

}  // namespace velquin::web
