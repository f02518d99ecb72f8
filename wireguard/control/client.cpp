#include "wireguard/control/client.h"

#include "wireguard/control/internal/wguser/client.h"
#include "wireguard/control/internal/wgwindows/client.h"

namespace cv::wireguard::control {

base::Error Client::Close() {
  base::Error first;
  for (const auto& backend : backends_) {
    base::Error err = backend->Close();
    if (err && !first) first = err;
  }
  return first;
}

base::Result<std::vector<wgtypes::Device>> Client::Devices() {
  std::vector<wgtypes::Device> devices;
  for (const auto& backend : backends_) {
    CV_ASSIGN_OR_RETURN(std::vector<wgtypes::Device> found, backend->Devices());
    for (wgtypes::Device& device : found) devices.push_back(std::move(device));
  }
  return devices;
}

base::Result<wgtypes::Device> Client::Device(std::string_view name) {
  for (const auto& backend : backends_) {
    auto device = backend->Device(name);
    if (device.ok() || !device.error().Is(ErrNotExist)) return device;
  }
  return ErrNotExist;
}

base::Error Client::ConfigureDevice(std::string_view name, const wgtypes::Config& config) {
  for (const auto& backend : backends_) {
    base::Error err = backend->ConfigureDevice(name, config);
    if (!err.Is(ErrNotExist)) return err;
  }
  return ErrNotExist;
}

std::unique_ptr<Client> New(std::string_view uapi_socket_directory) {
  std::vector<std::unique_ptr<wginternal::Client>> backends;
  backends.push_back(wgwindows::New());
  backends.push_back(wguser::New(uapi_socket_directory));
  return std::make_unique<Client>(std::move(backends));
}

}  // namespace cv::wireguard::control
