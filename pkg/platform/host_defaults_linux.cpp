#include "pkg/platform/platdns/resolv_conf_applier.h"
#include "pkg/platform/platmasq/manager.h"
#include "pkg/platform/wiring.h"
#include "wireguard/ipc/uapi.h"

namespace cv::platform {

HostConstructors HostDefaults() {
  return {
      [] { return platrt::NewHostRouteApplier(); },
      [](const platnet::Config& config) { return platnet::NewManagerWindows(config); },
      [] { return std::make_shared<plattun::NativeManager>(wireguard::ipc::UAPIListen); },
      [] { return platmasq::NewNoopManager(); },
      [] { return platdns::NewManagerLinux(); },
  };
}

}  // namespace cv::platform
