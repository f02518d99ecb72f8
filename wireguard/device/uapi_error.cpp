#include "wireguard/device/uapi_error.h"

#include <memory>

namespace cv::wireguard::device {

std::string IPCError::Message() const { return fmt::format("IPC error {}: {}", code_, err_); }

base::Error NewIPCError(std::int64_t code, base::Error err) {
  return base::Error::From(std::make_shared<IPCError>(code, std::move(err)));
}

std::int64_t IpcErrorCode(const base::Error& err) {
  if (!err) return 0;
  if (const auto* ipc = err.As<IPCError>()) return ipc->ErrorCode();
  return kIpcErrorUnknown;
}

}  // namespace cv::wireguard::device
