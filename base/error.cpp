/*
 * Prefixes an error's text with context and carries the rest over.
 */
#include "base/error.hpp"

namespace velquin::base {

Error wrap(std::string_view outer, const Error& err) {
  Error e;
  e.text_.reserve(outer.size() + 2 + err.text_.size());
  e.text_.append(outer).append(": ").append(err.text_);
  e.kind_ = err.kind_;
  // cause(), not cause_: the field is empty until a first wrap.
  e.cause_ = err.cause();
  e.code_ = err.code_;
  e.subject_ = err.subject_;
  e.detail_ = err.detail_;
  return e;
}

}  // namespace velquin::base
