// Error values shared by both programs.
//
// An Error carries the text a caller shows and an optional kind for the
// sentinel cases callers test for (a missing row, for example). Wrapping keeps
// the kind of the cause, so "failed to load collection: sql: no rows in result
// set" still reads as NoRows. Values are plain data: copy and share freely.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velquin::base {

enum class ErrorKind {
  kNone,
  kNoRows,        // a single-row query found nothing
  kNotFound,      // a file or record that is not there
  kInvalidInput,  // the caller handed something unusable
  kTimeout,
  kClosed,       // the handle was closed
  kUnavailable,  // a service the call needs (the database) failed: nothing is known yet
  kTooLarge,     // past a size limit
  kBusy,         // the database stayed taken past the wait's bound (no pool connection came
                 // free, or SQLite's busy time-out ran out on another connection's lock)
  kClientGone,   // the request's client left while it waited: nothing was run for it
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kNone)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  // The innermost cause's text, before any wrapping.
  const std::string& cause() const { return cause_.empty() ? text_ : cause_; }
  // What the failure's source calls it, for callers that tell failures
  // apart by more than their kind: a database's SQLSTATE, or a store's own
  // short word. Empty when the source gave none. Wrapping keeps it.
  const std::string& code() const { return code_; }
  // What the failure concerns in the source's terms (the column or the
  // constraint a database names); empty when it names none.
  const std::string& subject() const { return subject_; }
  Error& WithCode(std::string code, std::string subject = {}) {
    code_ = std::move(code);
    subject_ = std::move(subject);
    return *this;
  }
  // The rest of the source's report beyond the text's first line (a
  // database's DETAIL, HINT and CONTEXT, which may quote stored values and
  // name its processes): for the log, never for an answer. Wrapping keeps it.
  const std::string& detail() const { return detail_; }
  Error& WithDetail(std::string detail) {
    detail_ = std::move(detail);
    return *this;
  }
  // The text with the detail after it, as the log shows a failure.
  std::string report() const { return detail_.empty() ? text_ : text_ + " " + detail_; }

  friend Error wrap(std::string_view outer, const Error& err);

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::string cause_;
  std::string code_;
  std::string subject_;
  std::string detail_;
};

// "outer: cause", keeping the cause's kind and innermost text.
Error wrap(std::string_view outer, const Error& err);

// The value or the error. A thin type over std::expected only so that it can
// be [[nodiscard]] (an alias cannot carry the attribute): dropping a Result
// drops a failure, so it does not compile. Discard one on purpose with
// `(void)` and a comment saying why ignoring it is right.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // What std::expected's own members return comes back as a Result.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Result of an operation with no value.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::kNone) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> fail_wrap(std::string_view outer, const Error& err) {
  return std::unexpected(wrap(outer, err));
}

// The text the stores pass on when a single-row query finds nothing.
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";
inline Error NoRowsError() { return Error(std::string(kNoRowsText), ErrorKind::kNoRows); }

}  // namespace velquin::base
