// The expectation chain that pm.expect returns: language words, `not`, the
// `empty` and `json` accessors and the assertion methods, each recording into
// the running call's assertion list and throwing "AssertionError: <message>"
// when it fails. An assertion that cannot be made on its value (a word the
// value's kind does not answer, an unknown type name) fails whatever `not`
// says. The chain objects are made by the prelude's script in the
// interpreter; the assertions run here. Owned by the script package. Every
// function here runs on the thread of the VM it is given, inside that VM's
// call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/script/result.hpp"
#include "internal/script/vm.hpp"

namespace velquin::script {

// What every assertion of one chain needs.
struct expectState {
  VM* vm;
  Value actual;
  bool negated;
  std::vector<AssertionResult>* results;  // the call's current assertion list

  // Records the outcome (inverted when negated); a failure throws.
  void makeAssertion(const std::string& message, bool passed) const;
  // An assertion that cannot be made on this value: see failUnmade.
  [[noreturn]] void cannotMake(const std::string& why) const;
  // The type test behind `a` and `an`; nullopt for a name it does not know.
  std::optional<bool> checkType(std::string_view type_name) const;
};

// The running call's assertion list, as the VM's host data reaches it.
using ResultsOf = std::vector<AssertionResult>& (*)(VM& vm);
// The body of the call's response when `v` is pm.response, else null.
using ResponseBodyOf = const std::string* (*)(VM& vm, Value v);

// The function pm.expect: given a value, it builds the chain for it, not
// negated (createExpectChain of the prelude, kPrelude in vm.hpp). Every
// chain it builds records into `results(vm)` of the VM running it, and reads
// the response's body through `body`.
Object buildExpectChain(VM& vm, ResultsOf results, ResponseBodyOf body);

// An assertion that cannot be made (a word asked of a value it cannot judge,
// a type name or a word no assertion knows): `why` recorded as failed and
// thrown, whatever the negation, so that `not` never turns it into a pass.
[[noreturn]] void failUnmade(VM& vm, std::vector<AssertionResult>& results, const std::string& why);

// A word no assertion knows, read on pm.expect's chain or on pm.response.to:
// "Unknown assertion: <word>", through failUnmade.
[[noreturn]] void failUnknownWord(VM& vm, std::vector<AssertionResult>& results, Value word);

// A number as the comparison messages write it: the shortest text that reads
// back to the same double, in exponent form ("1e+06", "1e-05") when the
// decimal exponent is below -4 or at least 6; "+Inf", "-Inf", "NaN".
std::string FormatNumber(double d);

}  // namespace velquin::script
