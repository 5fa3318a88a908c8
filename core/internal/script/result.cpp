/*
 * Shortens long result texts and builds ordered JSON from the list down to each assertion; the
 * conversions don't shorten, so texts must be cut beforehand.
 */
#include "internal/script/result.hpp"

namespace velquin::script {

std::string CutResultText(std::string text) {
  if (text.size() <= kMaxResultText) return text;
  // text[keep] is the first byte dropped: a three-byte character starting at 4095 has a
  // continuation byte at 4096, so keep backs up to 4095.
  size_t keep = kMaxResultText;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  // Added beyond the limit, so cutting the result again would add a second mark.
  text += kCutMark;
  return text;
}

base::ordered_json ToJSON(const AssertionResult& a) {
  return base::ordered_json{{"message", a.Message}, {"passed", a.Passed}};
}

base::ordered_json ToJSON(const TestResult& t) {
  base::ordered_json j = base::ordered_json::object();
  j["name"] = t.Name;
  j["passed"] = t.Passed;
  if (!t.Error.empty()) j["error"] = t.Error;
  if (!t.Assertions.empty()) {
    base::ordered_json list = base::ordered_json::array();
    for (const auto& a : t.Assertions) list.push_back(ToJSON(a));
    j["assertions"] = std::move(list);
  }
  return j;
}

base::ordered_json ToJSON(const std::vector<TestResult>& tests) {
  // An explicit array, since a default-made value would print as null when empty.
  base::ordered_json list = base::ordered_json::array();
  for (const auto& t : tests) list.push_back(ToJSON(t));
  return list;
}

}  // namespace velquin::script
