#include "pkg/ice/interface_address.h"

#include <fmt/format.h>

#include <algorithm>

namespace cv::ice {

bool IsSupportedIP(const base::Addr& addr) {
  if (!addr.IsValid() || addr.IsLoopback()) return false;
  if (addr.Is4() || addr.Is4In6()) return true;
  const auto bytes = addr.As16();
  if (std::all_of(bytes.begin(), bytes.begin() + 12, [](std::uint8_t b) { return b == 0; })) {
    return false;
  }
  return !addr.IsLinkLocalUnicast() && !addr.IsLinkLocalMulticast();
}

std::vector<InterfaceAddress> InterfaceAddressesFromSnapshot(const platnet::Snapshot& snapshot,
                                                             const InterfaceFilterFn& interfaces,
                                                             const AddressFilterFn& addresses) {
  std::vector<InterfaceAddress> out;
  for (const platnet::Interface& itf : snapshot.interfaces) {
    if (!itf.is_up || !itf.is_running || itf.is_loopback || itf.is_internal || itf.is_virtual) {
      continue;
    }
    if (interfaces && !interfaces(itf.name)) continue;
    for (const base::Prefix& prefix : itf.addresses) {
      const base::Addr& addr = prefix.Addr();
      if (!IsSupportedIP(addr) || (addresses && !addresses(addr))) continue;
      out.push_back({itf.name, addr.String()});
    }
  }
  return out;
}

base::Result<InterfaceEndpoint> NewInterfaceEndpoint(const InterfaceAddress& address,
                                                     std::uint16_t port) {
  const std::string text = address.address.find(':') != std::string::npos
                               ? fmt::format("[{}]:{}", address.address, port)
                               : fmt::format("{}:{}", address.address, port);
  CV_ASSIGN_OR_RETURN(base::AddrPort endpoint, base::ParseAddrPort(text));
  return InterfaceEndpoint{address, std::move(endpoint)};
}

}  // namespace cv::ice
