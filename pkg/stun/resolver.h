// Resolution of STUN server names, asynchronous so that no strand waits for DNS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/netip.h"
#include "base/result.h"

namespace cv::stun {

class Resolver {
 public:
  using Done = std::function<void(base::Result<std::vector<base::Addr>> addrs)>;
  virtual ~Resolver() = default;
  // Calls done once, on any thread, with the addresses of the host or the resolver's error.
  virtual void Resolve(const std::string& host, Done done) = 0;
};

// Boost.Asio's asynchronous resolver on the executor.
std::shared_ptr<Resolver> NewAsioResolver();

// The address a name's answer gives: the first of the network's family ("udp4", "udp6"), for
// "udp" the first IPv4 address or else the first. Fails when none fits.
base::Result<base::Addr> PickAddress(const std::vector<base::Addr>& addrs,
                                     const std::string& network);

}  // namespace cv::stun
