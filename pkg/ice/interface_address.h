// The usable addresses of the host's interfaces, and the overlay endpoints made of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platnet/snapshot.h"

namespace cv::ice {

using InterfaceFilterFn = std::function<bool(const std::string& name)>;
using AddressFilterFn = std::function<bool(const base::Addr& addr)>;

struct InterfaceAddress {
  std::string interface_name;
  std::string address;  // the address text
};

struct InterfaceEndpoint {
  InterfaceAddress interface_address;
  base::AddrPort endpoint;
};

// Not loopback; any IPv4 (link-local included); IPv6 that is neither ::/96, fe80::/10 nor
// ff02::/16.
bool IsSupportedIP(const base::Addr& addr);

// The used addresses of the interfaces that are up, running, and neither loopback, internal
// nor virtual, in snapshot order; absent filters accept everything.
std::vector<InterfaceAddress> InterfaceAddressesFromSnapshot(const platnet::Snapshot& snapshot,
                                                             const InterfaceFilterFn& interfaces,
                                                             const AddressFilterFn& addresses);

// The address and port, numerically resolved.
base::Result<InterfaceEndpoint> NewInterfaceEndpoint(const InterfaceAddress& address,
                                                     std::uint16_t port);

}  // namespace cv::ice
