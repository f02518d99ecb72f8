#include "pkg/runtime/component/dns/reverse_names.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace cv::component::dns {

std::string ReverseIPv4PTRName(const base::Addr& addr) {
  const std::array<std::uint8_t, 4> b = addr.As4();
  return fmt::format("{}.{}.{}.{}.in-addr.arpa.", b[3], b[2], b[1], b[0]);
}

std::string ReverseIPv6PTRName(const base::Addr& addr) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::array<std::uint8_t, 16> b = addr.As16();
  std::string out;
  out.reserve(64 + 9);
  for (auto it = b.rbegin(); it != b.rend(); ++it) {
    out.push_back(kHex[*it & 0xf]);
    out.push_back('.');
    out.push_back(kHex[*it >> 4]);
    out.push_back('.');
  }
  return out + "ip6.arpa.";
}

}  // namespace cv::component::dns
