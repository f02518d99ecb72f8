// The engine's UAPI listener. The protected named pipe of the UAPI stands in as a unix socket
// "<name>.sock" in a root-only folder (0700, the socket 0600) that admits only root and the
// agent's own uid (SO_PEERCRED): a UAPI "get" hands out the private key. The tunnel manager
// opens the listener; the tunnel component accepts connections and serves each one with
// Device::IpcHandle. Accept and Close may be called from any thread; Accept waits on the
// calling thread, the listener has none of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "wireguard/ipc/uapi_conn.h"

namespace cv::wireguard::namedpipe {
class Listener;
}  // namespace cv::wireguard::namedpipe

namespace cv::wireguard::ipc {

// The folder standing in for the pipe namespace
// "\\.\pipe\ProtectedPrefix\Administrators\WireGuard\".
inline constexpr std::string_view kSocketDirectory = "/run/corvanet/wireguard";
inline constexpr std::string_view kSocketExtension = ".sock";

class UAPIListener {
 public:
  explicit UAPIListener(std::unique_ptr<namedpipe::Listener> listener);
  ~UAPIListener();
  UAPIListener(const UAPIListener&) = delete;
  UAPIListener& operator=(const UAPIListener&) = delete;

  // The next connection, or the error of this attempt. A failure to take a connection (too many
  // open files, short of memory) is passing: a later call may succeed. Only
  // namedpipe::ErrPipeListenerClosed, after Close, is final: every later call returns it at once.
  base::Result<std::shared_ptr<UAPIConn>> Accept();
  // Makes a pending Accept return; idempotent, always succeeds.
  base::Error Close();
  // The socket's path.
  const std::string& Addr() const;

 private:
  const std::unique_ptr<namedpipe::Listener> listener_;
};

// The listener for interface name at kSocketDirectory/<name>.sock. A name that is empty or
// holds "/" (or is "." or "..") is refused with "invalid interface name %q"; a name whose socket
// a live listener holds fails with "open <path>: address already in use".
base::Result<std::shared_ptr<UAPIListener>> UAPIListen(std::string_view name);
// The same at an explicit socket path, which must name its folder; the folder is made (or
// checked to be) the caller's own and set to mode 0700.
base::Result<std::shared_ptr<UAPIListener>> UAPIListenAt(std::string_view path);

}  // namespace cv::wireguard::ipc
