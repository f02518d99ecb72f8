#include "pkg/platform/plattun/manager.h"

#include <net/if.h>

#include <string>
#include <utility>

#include "pkg/platform/plattun/packet_processing_device.h"

namespace cv::plattun {

logging::Logger NativeTunnelDevice::Log() {
  base::MutexLock lock(log_mu_);
  return log_;
}

void NativeTunnelDevice::SetLogger(logging::Logger logger) {
  tun_dev_->SetLogger(logger);
  base::MutexLock lock(log_mu_);
  log_ = std::move(logger);
}

base::Result<std::shared_ptr<NativeTunnelDevice>> NewNativeTunnelDevice(std::string_view name,
                                                                        int mtu,
                                                                        logging::Logger logger) {
  // A failed lookup counts as no interface of that name.
  if (::if_nametoindex(std::string(name).c_str()) != 0) {
    return base::Errorf("network interface '{}' already exists", name);
  }
  base::Result<std::unique_ptr<wireguard::tun::NativeTun>> tun_dev =
      wireguard::tun::CreateTUNWithRequestedGUID(name, std::nullopt, mtu);
  if (!tun_dev.ok()) return tun_dev.error();
  return std::make_shared<NativeTunnelDevice>(std::move(tun_dev).value(), std::move(logger));
}

base::Result<std::shared_ptr<TunnelDevice>> NativeManager::CreateTunnel(std::string_view name,
                                                                        int mtu,
                                                                        logging::Logger logger) {
  base::Result<std::shared_ptr<NativeTunnelDevice>> device =
      NewNativeTunnelDevice(name, mtu, std::move(logger));
  if (!device.ok()) return device.error();
  base::Result<std::shared_ptr<TunnelDevice>> wrapped =
      WrapTunnelDeviceWithRegisteredProcessors(*device);
  if (!wrapped.ok()) (*device)->Close().IgnoreError();  // leave no adapter behind
  return wrapped;
}

base::Result<std::shared_ptr<UAPIListener>> NativeManager::OpenUAPI(logging::Logger,
                                                                    std::string_view name) {
  base::Result<std::shared_ptr<UAPIListener>> listener =
      uapi_listen_ ? uapi_listen_(name) : base::Result<std::shared_ptr<UAPIListener>>(nullptr);
  if (!listener.ok()) {
    return base::Errorf("error listening on UAPI: {}", listener.error().Message());
  }
  if (!*listener) return base::Error::New("error listening on UAPI");
  return listener;
}

}  // namespace cv::plattun
