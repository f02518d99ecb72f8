#include "pkg/platform/platdns/resolv_conf_applier.h"
#include "pkg/platform/platmasq/manager.h"
#include "pkg/platform/wiring.h"

namespace cv::platform {

HostConstructors HostDefaults() {
  return {
      [] { return platrt::NewHostRouteApplier(); },
      [](const platnet::Config& config) { return platnet::NewManagerWindows(config); },
      [] { return platmasq::NewNoopManager(); },
      [] { return platdns::NewManagerLinux(); },
  };
}

}  // namespace cv::platform
