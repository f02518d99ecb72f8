// The fixed errors of the pipe connections, listeners and diallers, and the typed error that
// carries a system error number ("open <path>: permission denied" wraps one for EACCES).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io_errors.h"

namespace cv::wireguard::namedpipe {

// An operation on a connection that was closed: "file has already been closed".
extern const base::Error ErrFileClosed;
// An I/O deadline passed, or a dial ran out of time: "i/o timeout".
extern const base::Error ErrTimeout;
// Accept on a closed listener: the process-wide closed-connection error, "use of closed
// network connection".
inline const base::Error& ErrPipeListenerClosed = base::ErrNetClosed;

class ErrnoError : public base::ErrorPayload {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Message() const override;

 private:
  int code_;
};

base::Error ErrnoErrorOf(int code);
// "<op> <path>: <system error text>", wrapping the ErrnoError of code.
base::Error PathError(std::string_view op, std::string_view path, int code);

}  // namespace cv::wireguard::namedpipe
