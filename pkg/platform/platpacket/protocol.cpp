#include "pkg/platform/platpacket/protocol.h"

#include <algorithm>

#include "base/strings.h"

namespace cv::platpacket {

std::string_view AddressFamily::String() const {
  switch (value_) {
    case Value::kIPv4:
      return "ipv4";
    case Value::kIPv6:
      return "ipv6";
    case Value::kNone:
      break;
  }
  return "";
}

std::string Protocol::String() const {
  switch (number_) {
    case 1:
      return "icmp";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    case 58:
      return "icmpv6";
    default:
      return std::to_string(number_);
  }
}

base::Result<Protocol> ParseProtocol(std::string_view text) {
  const std::string name = base::ToLower(base::TrimSpace(text));
  if (name == "tcp") return kProtocolTCP;
  if (name == "udp") return kProtocolUDP;
  if (name == "icmp") return kProtocolICMP;
  if (name == "icmpv6") return kProtocolICMPv6;
  if (name.empty()) return base::Error::New("empty protocol");
  const bool numeric =
      std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric) return base::Errorf("unknown protocol {}", base::Quote(text));
  unsigned value = 0;
  for (char c : name) {
    // Saturate above the range so that long digit strings cannot wrap around.
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 256u);
  }
  if (value > 255) return base::Errorf("invalid numeric protocol {}", base::Quote(text));
  return Protocol(static_cast<std::uint8_t>(value));
}

}  // namespace cv::platpacket
