// A UDP address as the transports report a datagram's source.
#pragma once

#include <string>
#include <utility>

#include "base/netip.h"
#include "pkg/transport/borrowed_packet.h"

namespace cv::ice {

class UDPAddr final : public transport::NetAddr {
 public:
  explicit UDPAddr(base::AddrPort addr) : addr_(std::move(addr)) {}
  std::string Network() const override { return "udp"; }
  std::string String() const override { return addr_.String(); }
  const base::AddrPort& addr() const { return addr_; }

 private:
  base::AddrPort addr_;
};

}  // namespace cv::ice
