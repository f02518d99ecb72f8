#include <optional>
#include <utility>

#include "pkg/platform/platdiscovery/scanner_linux.h"
#include "pkg/runtime/component/networkinventory/component.h"

namespace cv::component::networkinventory {

Task<platdiscovery::TCPProbeResult> ProbeLocalTCP(base::Context ctx, base::Addr address,
                                                  std::uint16_t port) {
  return platdiscovery::ProbeTCPConnect(std::move(ctx), std::move(address), port, std::nullopt);
}

}  // namespace cv::component::networkinventory
