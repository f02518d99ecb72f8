#include "wireguard/conn/addr_endpoint.h"

namespace cv::wireguard::conn {

std::vector<std::uint8_t> AddrPortEndpoint::DstToBytes() const {
  std::vector<std::uint8_t> bytes = dst_.Addr().AsSlice();
  bytes.push_back(static_cast<std::uint8_t>(dst_.Port() >> 8));
  bytes.push_back(static_cast<std::uint8_t>(dst_.Port() & 0xff));
  return bytes;
}

}  // namespace cv::wireguard::conn
