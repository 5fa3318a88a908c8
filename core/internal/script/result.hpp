// The records a script run reports: each assertion and each pm.test call,
// which reach the request execution answer and the collection runner's
// results. Owned by the script package. Plain values and pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace velquin::script {

struct AssertionResult {
  std::string Message;  // the positive statement, also under negation
  bool Passed = false;  // the outcome after negation
};

struct TestResult {
  std::string Name;
  bool Passed = false;                      // the test function returned without throwing
  std::string Error;                        // what it threw; left out of the JSON when empty
  std::vector<AssertionResult> Assertions;  // left out of the JSON when empty
};

// What one text of a script's results (a test's name, a test's error, an
// assertion's message, the script's error) keeps: its first 4 KiB, cut at a
// character's edge, and then kCutMark, so that no one text of a script's
// makes its answer long.
inline constexpr size_t kMaxResultText = 4 << 10;
inline constexpr std::string_view kCutMark = "\u2026[cut]";
// `text` as such a text keeps it.
std::string CutResultText(std::string text);

// {"message","passed"}
base::ordered_json ToJSON(const AssertionResult& a);
// {"name","passed","error"?,"assertions"?}
base::ordered_json ToJSON(const TestResult& t);
// Always a JSON list, [] when there are none.
base::ordered_json ToJSON(const std::vector<TestResult>& tests);

}  // namespace velquin::script
