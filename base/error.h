// Error values: an empty Error is success; a non-empty one carries a message and the errors it
// wraps. Fixed errors that callers branch on are constants compared by identity with Is();
// typed errors derive from ErrorPayload and are found with As<T>(). A returned Error must be
// looked at: drop one on purpose with IgnoreError().
#pragma once

#include <fmt/core.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::base {

class ErrorPayload;

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A plain error with a fixed message.
  static Error New(std::string message);
  // An error carried by a typed payload.
  static Error From(std::shared_ptr<const ErrorPayload> payload);

  explicit operator bool() const { return payload_ != nullptr; }
  bool ok() const { return payload_ == nullptr; }
  // Drops the error on purpose, where nothing can be done about it and the failure is seen
  // otherwise.
  void IgnoreError() const {}

  // The full message including the wrapped causes' text; empty on success.
  std::string Message() const;
  // The errors this one wraps directly.
  std::span<const Error> Causes() const;

  // Whether this error is target or wraps it, by identity.
  bool Is(const Error& target) const;

  // The first payload of type T in the chain (this error first, then its causes depth-first).
  template <class T>
  const T* As() const;

  const ErrorPayload* payload() const { return payload_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.payload_ == b.payload_; }

 private:
  std::shared_ptr<const ErrorPayload> payload_;
};

// The payload of an error. Subclass it for typed errors; override Causes() to wrap others.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  virtual std::string Message() const = 0;
  virtual std::span<const Error> Causes() const { return {}; }
};

// "context: cause". Wrapping success gives success.
Error Wrap(const Error& cause, std::string_view context);

// Free form of Error::Is, for call sites that read better that way.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

namespace detail {
Error MakeFormatted(std::string message, std::vector<Error> causes);

template <class A>
void CollectCause(std::vector<Error>& causes, const A& arg) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (arg) causes.push_back(arg);
  }
}
}  // namespace detail

// fmt-style formatted error. Every Error argument is kept as a cause of the result (its text
// formatted in place), so Is() and As() see through it.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return detail::MakeFormatted(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

template <class T>
const T* Error::As() const {
  if (!payload_) return nullptr;
  if (auto* typed = dynamic_cast<const T*>(payload_.get())) return typed;
  for (const Error& cause : payload_->Causes()) {
    if (auto* found = cause.As<T>()) return found;
  }
  return nullptr;
}

}  // namespace cv::base

// Errors format as their message; success formats as "<nil>".
template <>
struct fmt::formatter<cv::base::Error> : fmt::formatter<std::string_view> {
  // Defined in error.cpp, which has fmt's formatting code.
  fmt::format_context::iterator format(const cv::base::Error& err, fmt::format_context& ctx) const;
};

// Propagation helpers for functions that return Error or Result<T>.
#define CV_RETURN_IF_ERROR(expr)              \
  do {                                        \
    if (::cv::base::Error cv_err_ = (expr)) { \
      return cv_err_;                         \
    }                                         \
  } while (0)
