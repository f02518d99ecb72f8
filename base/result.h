// Result<T>: a value or an Error (g++ 12 has no std::expected). Reading the value of a failed
// Result is a programming error: it aborts the process with the error's text.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace cv::base {

namespace detail {
// Prints "value of a failed Result: <message>" to stderr and aborts.
[[noreturn]] void AbortOnFailedValue(const Error& error);
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    assert(error_ && "a Result built from an Error must hold a failure");
  }

  bool ok() const { return value_.has_value(); }

  const Error& error() const { return error_; }

  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }

  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }
  T&& operator*() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  T& Checked() {
    if (!value_) detail::AbortOnFailedValue(error_);
    return *value_;
  }
  const T& Checked() const {
    if (!value_) detail::AbortOnFailedValue(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace cv::base

// Assigns the value of a Result expression to `lhs`, or returns its error.
#define CV_ASSIGN_OR_RETURN(lhs, expr) \
  CV_ASSIGN_OR_RETURN_IMPL_(CV_CONCAT_(cv_res_, __LINE__), lhs, expr)
#define CV_CONCAT_INNER_(a, b) a##b
#define CV_CONCAT_(a, b) CV_CONCAT_INNER_(a, b)
#define CV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.error();              \
  lhs = std::move(tmp).value()
