// The reverse-lookup (PTR) names of addresses. Stateless.
#pragma once

#include <string>

#include "base/netip.h"

namespace cv::component::dns {

// "3.2.1.10.in-addr.arpa." for 10.1.2.3; only for IPv4 addresses.
std::string ReverseIPv4PTRName(const base::Addr& addr);
// The 32 nibbles from the last to the first, each followed by ".", then "ip6.arpa.".
std::string ReverseIPv6PTRName(const base::Addr& addr);

}  // namespace cv::component::dns
