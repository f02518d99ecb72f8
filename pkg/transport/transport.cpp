#include "pkg/transport/transport.h"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace cv::transport {

std::size_t PacketBufferSizeForTunnelMTU(int mtu) {
  const std::size_t wanted = static_cast<std::size_t>(std::max(mtu, 1500));
  return std::bit_ceil(wanted);
}

}  // namespace cv::transport
