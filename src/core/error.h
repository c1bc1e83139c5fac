// Errors are values. An Error is a message plus, optionally, the platform or
// library code it came from and the error it wraps. Wrapping keeps the whole
// chain: the message reads "failed to get latest version: <inner message>"
// while a caller can still ask whether some link of the chain carries a given
// code (Error::is) or find the innermost cause.
//
// Result<T> is what a function that can fail returns: a value or an Error.
// It is our own small type rather than std::expected because the fuzzing
// build uses clang 14, whose libstdc++ headers hide std::expected.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace quastel {

class Error {
 public:
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  // An error whose message is `message` (which should already contain the
  // cause's text where the context format puts it) and which wraps `cause`.
  static Error wrapping(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  // The code of this link only (may be empty).
  std::error_code code() const { return code_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }
  const Error& innermost() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }
  // True when this error or any error it wraps carries `code`.
  bool is(std::error_code code) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->code_ && e->code_ == code) return true;
    return false;
  }
  // True when some link's code is equivalent to the portable condition, e.g.
  // a Windows ERROR_FILE_NOT_FOUND for std::errc::no_such_file_or_directory.
  bool is(std::errc condition) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->code_ && e->code_ == condition) return true;
    return false;
  }
  // True when this error or any error it wraps has a code of `category`.
  bool hasCategory(const std::error_category& category) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->code_ && e->code_.category() == category) return true;
    return false;
  }
 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  Error&& takeError() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation that yields nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT
  Result(std::optional<Error> error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }
  Error&& takeError() { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace quastel
