// NetworkScanner: the platform side of discovery as the inventory uses it. Every operation is a
// coroutine on the caller's executor that ends promptly once its context ends; none blocks a
// thread. platformScanner passes each call to the platform discovery scanner with the
// attachment reduced to its binding.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platdiscovery/scanner.h"
#include "pkg/runtime/component/networkinventory/candidates.h"

namespace cv::component::networkinventory {

template <class T>
using Task = boost::asio::awaitable<T>;

class NetworkScanner {
 public:
  virtual ~NetworkScanner() = default;
  virtual Task<base::Result<std::vector<platdiscovery::HostnameObservation>>> DiscoverMDNS(
      base::Context ctx, ScanAttachment attachment, std::vector<base::Addr> addresses) = 0;
  virtual Task<std::vector<std::string>> LookupPTR(
      base::Context ctx, ScanAttachment attachment, base::Addr address,
      std::vector<platdiscovery::Resolver> resolvers) = 0;
  virtual Task<base::Result<std::vector<platdiscovery::Neighbor>>> Neighbors(
      base::Context ctx, ScanAttachment attachment) = 0;
  virtual Task<platdiscovery::TCPProbeResult> ProbeTCP(base::Context ctx, ScanAttachment attachment,
                                                       base::Addr address, std::uint16_t port) = 0;
  virtual bool Supported() const = 0;
  virtual Task<base::Error> Touch(base::Context ctx, ScanAttachment attachment,
                                  base::Addr address) = 0;
};

// The platform's discovery scanner behind the interface.
std::shared_ptr<NetworkScanner> PlatformScanner();

}  // namespace cv::component::networkinventory
