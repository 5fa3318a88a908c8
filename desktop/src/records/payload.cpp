/*
 * Rewrites a pulled payload in place before its record is read. Fills shared by records with an id
 * come first, then the step that the type's table entry names; the conversion of request headers
 * stands apart and is called by the apply itself. Nothing here reports an error: a value that
 * cannot be converted is left alone, and the record's reader refuses it later if it does not fit.
 */
#include "desktop/src/records/payload.hpp"

#include <charconv>

#include "base/json.hpp"
#include "base/time.hpp"
#include "desktop/src/records/item_types.hpp"
#include "desktop/src/records/records.hpp"

namespace velquin::records {

namespace {

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Unix seconds of a due date text, or nothing when it is in neither form.
std::optional<int64_t> due_date_seconds(std::string_view text) {
  // The length is tested first, so the fixed positions are within the text. The digit checks
  // matter because from_chars would accept a minus sign.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-' && digits(text.substr(0, 4)) &&
      digits(text.substr(5, 2)) && digits(text.substr(8, 2))) {
    base::CivilTime c;
    std::from_chars(text.data(), text.data() + 4, c.year);
    std::from_chars(text.data() + 5, text.data() + 7, c.month);
    std::from_chars(text.data() + 8, text.data() + 10, c.day);
    auto t = base::Time::FromCivil(c);
    // A well-formed text can still name no real day, such as 2030-02-30; it then stays text.
    if (!t) return std::nullopt;
    return t->Unix();
  }
  auto t = base::Time::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return t->Unix();
}

}  // namespace

void prepare_pulled_payload(std::string_view item_type, std::string_view item_id,
                            nlohmann::json& payload) {
  const ItemType* type = find_item_type(item_type);
  // Preferences stop here, since their key is not an id.
  if (!payload.is_object() || type == nullptr || !has_item_id(*type)) return;
  auto& obj = payload.get_ref<nlohmann::json::object_t&>();
  if (!obj.contains("id")) obj.emplace("id", std::string(item_id));
  if (!obj.contains("user_id")) obj.emplace("user_id", default_user_id());
  if (!obj.contains("created_at")) {
    // Copies the value unjudged: an updated_at of 5 gives a created_at of 5. Without updated_at
    // the key stays absent.
    if (auto it = obj.find("updated_at"); it != obj.end()) obj.emplace("created_at", it->second);
  }
  if (type->prepare != nullptr) type->prepare(obj);
}

void prepare_task_payload(nlohmann::json::object_t& obj) {
  if (auto it = obj.find("due_date"); it != obj.end() && it->second.is_string()) {
    if (auto secs = due_date_seconds(it->second.get_ref<const std::string&>())) {
      it->second = *secs;
    }
  }
}

void prepare_request_payload(nlohmann::json::object_t& obj) {
  if (auto it = obj.find("auth_config"); it != obj.end() && it->second.is_string()) {
    const auto& text = it->second.get_ref<const std::string&>();
    if (text == "null") {
      it->second = nullptr;
    } else if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      // Parses without exceptions. Text such as "a" "b" passes the quote test but not the parse;
      // the result is then no string and the payload keeps its text.
      auto inner = nlohmann::json::parse(text, nullptr, false);
      if (inner.is_string()) it->second = std::move(inner);
    }
  }
}

void prepare_environment_payload(nlohmann::json::object_t& obj) {
  if (auto it = obj.find("variables");
      it != obj.end() && (it->second.is_array() || it->second.is_object())) {
    it->second = base::WritePlainJSON(it->second);
  }
}

void convert_request_headers(nlohmann::json& payload) {
  // Runs ahead of the other steps, so it checks for an object itself.
  if (!payload.is_object()) return;
  auto it = payload.find("headers");
  if (it == payload.end() || it->is_string() || it->is_null()) return;
  *it = base::WritePlainJSON(*it);
}

}  // namespace velquin::records
