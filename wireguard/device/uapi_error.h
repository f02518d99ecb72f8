// The error of a failed UAPI operation: a negative Linux error number, which the connection
// handler answers as "errno=<code>", and the cause. Tests and callers find it with
// Error::As<IPCError>().
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"

namespace cv::wireguard::device {

inline constexpr std::int64_t kIpcErrorIO = -5;          // -EIO: reading or writing failed
inline constexpr std::int64_t kIpcErrorProtocol = -71;   // -EPROTO: a set line without "="
inline constexpr std::int64_t kIpcErrorInvalid = -22;    // -EINVAL: a bad key or value
inline constexpr std::int64_t kIpcErrorPortInUse = -98;  // -EADDRINUSE: the bind update failed
inline constexpr std::int64_t kIpcErrorUnknown = -55;    // -ENOANO: any error that is no IPCError

class IPCError final : public base::ErrorPayload {
 public:
  IPCError(std::int64_t code, base::Error err) : code_(code), err_(std::move(err)) {}

  // "IPC error %d: %v"
  std::string Message() const override;
  std::span<const base::Error> Causes() const override { return {&err_, 1}; }

  std::int64_t ErrorCode() const { return code_; }
  const base::Error& Unwrap() const { return err_; }

 private:
  std::int64_t code_;
  base::Error err_;
};

base::Error NewIPCError(std::int64_t code, base::Error err);

// An IPCError with code whose cause is formatted as base::Errorf does (Error arguments are kept
// as causes).
template <class... Args>
base::Error IpcErrorf(std::int64_t code, fmt::format_string<Args...> format, Args&&... args) {
  return NewIPCError(code, base::Errorf(format, std::forward<Args>(args)...));
}

// The code to answer for err: its IPCError's code, or kIpcErrorUnknown; 0 for success.
std::int64_t IpcErrorCode(const base::Error& err);

}  // namespace cv::wireguard::device
