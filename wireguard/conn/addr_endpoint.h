// An Endpoint that is a destination address and port and nothing else: it keeps no source
// address, so ClearSrc does nothing and the source reads as unknown.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "wireguard/conn/conn.h"

namespace cv::wireguard::conn {

class AddrPortEndpoint : public Endpoint {
 public:
  explicit AddrPortEndpoint(base::AddrPort dst) : dst_(std::move(dst)) {}

  void ClearSrc() override {}
  base::Addr DstIP() const override { return dst_.Addr(); }
  // The address bytes (4 or 16) followed by the port in network order.
  std::vector<std::uint8_t> DstToBytes() const override;
  std::string DstToString() const override { return dst_.String(); }
  base::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }

  const base::AddrPort& Dst() const { return dst_; }

 private:
  base::AddrPort dst_;
};

}  // namespace cv::wireguard::conn
