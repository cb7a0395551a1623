// Errors are values: a message, and optionally the error it wraps. Nothing is
// thrown across modules; operations return an Error (empty on success) and
// hand results back through out-parameters.
#ifndef EGRESS_BASE_ERROR_H_
#define EGRESS_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string message);

  // An error whose text is |message| (which normally already contains the
  // cause's text, e.g. "select 1: " + cause.message()) and which keeps
  // |cause| attached, so that Is() sees through it.
  static Error Wrap(std::string message, Error cause);

  // "prefix" + cause's text, keeping the cause: the common "%s: %w" shape
  // when |prefix| ends in ": ".
  static Error Prefix(std::string_view prefix, Error cause);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // Empty for the empty error.
  const std::string& message() const;

  // The wrapped error, or the empty error.
  Error cause() const;

  // True when this error is |target| or wraps it, at any depth. Identity is
  // by origin: copies of one error compare equal, two New() calls with the
  // same text do not.
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// Double-quoted text with backslash escapes (the %q form): printable UTF-8 is
// kept, \a \b \f \n \r \t \v \\ \" are escaped, other control bytes and
// invalid UTF-8 bytes become \xNN, other non-printable runes \uNNNN.
std::string Quote(std::string_view text);

}  // namespace base

#endif  // EGRESS_BASE_ERROR_H_
