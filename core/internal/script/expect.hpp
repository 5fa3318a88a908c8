// The expectation chain that pm.expect returns: language words, `not`, the
// `empty` and `json` accessors and the assertion methods, each recording into
// the running call's assertion list and throwing "AssertionError: <message>"
// when it fails. Owned by the script package. Every function here runs on the
// thread of the VM it is given, inside that VM's call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/script/result.hpp"
#include "internal/script/vm.hpp"

namespace velquin::script {

// What every assertion of one chain needs. `actual` and `chain` stay alive
// because the chain holds the one and each of its functions holds the other.
struct expectState {
  VM* vm;
  Value actual;
  bool negated;
  std::vector<AssertionResult>* results;  // the call's current assertion list
  Object chain = nullptr;

  // Records the outcome (inverted when negated); a failure throws.
  void makeAssertion(const std::string& message, bool passed) const;
  // The type test behind `a` and `an`; nullopt for a name it does not know.
  std::optional<bool> checkType(std::string_view type_name) const;
};

// The chain of pm.expect: not negated.
Object buildExpectChain(VM& vm, Value value, std::vector<AssertionResult>& results);
Object createExpectChain(VM& vm, Value value, bool negated, std::vector<AssertionResult>& results);

void buildEmptyAccessor(Object chain, const std::shared_ptr<expectState>& state);
void buildJSONAccessor(Object chain, const std::shared_ptr<expectState>& state);

// A number as the comparison messages write it: the shortest text that reads
// back to the same double, in exponent form ("1e+06", "1e-05") when the
// decimal exponent is below -4 or at least 6; "+Inf", "-Inf", "NaN".
std::string FormatNumber(double d);

}  // namespace velquin::script
