// The user-space back end of the control client: engines that serve the UAPI text protocol on
// their sockets in the UAPI socket folder (standing in for named pipes). Each operation
// dials its own connection and closes it before returning.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wireguard/control/wginternal/client.h"
#include "wireguard/ipc/namedpipe/conn.h"
#include "wireguard/ipc/uapi.h"

namespace cv::wireguard::wguser {

// Opens a connection to a socket path.
using DialFunc =
    std::function<base::Result<std::unique_ptr<namedpipe::Conn>>(const std::string& path)>;
// Lists the socket paths of user-space devices.
using FindFunc = std::function<base::Result<std::vector<std::string>>()>;

class Client final : public wginternal::Client {
 public:
  Client(DialFunc dial, FindFunc find) : dial_(std::move(dial)), find_(std::move(find)) {}

  base::Error Close() override { return {}; }
  base::Result<std::vector<wgtypes::Device>> Devices() override;
  // wginternal::ErrNotExist when no socket bears the name.
  base::Result<wgtypes::Device> Device(std::string_view name) override;
  // Succeeds exactly when the engine answers "errno=0"; otherwise "read: wguser: <answer>".
  base::Error ConfigureDevice(std::string_view name, const wgtypes::Config& config) override;

 private:
  base::Result<std::string> PathOf(std::string_view name);
  base::Result<wgtypes::Device> GetDevice(const std::string& path);

  const DialFunc dial_;
  const FindFunc find_;
};

// Dials with the default timeout and insists that the engine runs as this process's own uid
// (root for a root client: the listener admits only root and its own uid); finds the sockets
// in socket_directory.
std::unique_ptr<Client> New(std::string_view socket_directory = ipc::kSocketDirectory);

}  // namespace cv::wireguard::wguser
