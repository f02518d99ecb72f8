// Usage errors: errors of a wrong command line (argument counts, flag syntax, argument values a
// command rejects before calling the agent), as opposed to errors of the agent or connection.
#pragma once

#include <span>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/error.h"

namespace cv::corva {

// Wraps one error; its message is the wrapped error's, and the wrapped error stays reachable.
class UsageError final : public base::ErrorPayload {
 public:
  explicit UsageError(base::Error wrapped) : wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return wrapped_.Message(); }
  std::span<const base::Error> Causes() const override { return {&wrapped_, 1}; }

 private:
  base::Error wrapped_;
};

// The error wrapped as a usage error; success stays success.
base::Error WrapUsageError(const base::Error& err);

template <class... Args>
base::Error NewUsageError(fmt::format_string<Args...> format, Args&&... args) {
  return WrapUsageError(base::Errorf(format, std::forward<Args>(args)...));
}

inline bool IsUsageError(const base::Error& err) { return err.As<UsageError>() != nullptr; }

}  // namespace cv::corva
