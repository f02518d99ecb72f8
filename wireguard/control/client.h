// The control client: reads and changes a WireGuard device's configuration by its interface
// name. It asks its back ends in order, the kernel-driver back end first and then user-space
// engines on their UAPI sockets; a back end that answers with ErrNotExist passes the question
// on. The tunnel component builds one client per operation on one thread and closes it after.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "wireguard/control/wginternal/client.h"
#include "wireguard/control/wgtypes/wgtypes.h"
#include "wireguard/ipc/uapi.h"

namespace cv::wireguard::control {

// The error of a device that no back end knows: "file does not exist".
inline const base::Error& ErrNotExist = wginternal::ErrNotExist;

class Client {
 public:
  explicit Client(std::vector<std::unique_ptr<wginternal::Client>> backends)
      : backends_(std::move(backends)) {}

  // Closes every back end; the first error.
  base::Error Close();
  // Every back end's devices.
  base::Result<std::vector<wgtypes::Device>> Devices();
  base::Result<wgtypes::Device> Device(std::string_view name);
  // Succeeds exactly when the device accepted the whole configuration (a user-space engine
  // answered "errno=0").
  base::Error ConfigureDevice(std::string_view name, const wgtypes::Config& config);

 private:
  std::vector<std::unique_ptr<wginternal::Client>> backends_;
};

// The kernel-driver back end, then the user-space back end finding engines in
// uapi_socket_directory.
std::unique_ptr<Client> New(std::string_view uapi_socket_directory = ipc::kSocketDirectory);

}  // namespace cv::wireguard::control
