// The records a script run reports: each assertion and each pm.test call,
// which reach the request execution answer and the collection runner's
// results. Owned by the script package. Plain values and pure functions;
// thread-safe.
#pragma once

#include <string>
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

// {"message","passed"}
base::ordered_json ToJSON(const AssertionResult& a);
// {"name","passed","error"?,"assertions"?}
base::ordered_json ToJSON(const TestResult& t);
// Always a JSON list, [] when there are none.
base::ordered_json ToJSON(const std::vector<TestResult>& tests);

}  // namespace velquin::script
