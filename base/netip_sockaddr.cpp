// Conversion between AddrPort and the kernel's socket addresses.
#include <net/if.h>

#include <charconv>
#include <cstring>

#include "base/netip.h"
#include "base/strings.h"

namespace cv::base {
namespace {

bool ParseScopeId(std::string_view zone, std::uint32_t& scope_id) {
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope_id);
  return ec == std::errc() && end == zone.data() + zone.size();
}

}  // namespace

Result<SockAddr> ToSockAddr(const AddrPort& addr_port) {
  const Addr& addr = addr_port.Addr();
  SockAddr out;
  if (addr.Is4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(addr_port.Port());
    std::array<std::uint8_t, 4> bytes = addr.As4();
    std::memcpy(&sin.sin_addr, bytes.data(), bytes.size());
    std::memcpy(&out.storage, &sin, sizeof(sin));
    out.length = sizeof(sin);
    return out;
  }
  if (!addr.Is6()) return Error::New("no socket address for an invalid IP address");
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(addr_port.Port());
  std::array<std::uint8_t, 16> bytes = addr.As16();
  std::memcpy(&sin6.sin6_addr, bytes.data(), bytes.size());
  if (const std::string& zone = addr.Zone(); !zone.empty()) {
    // An interface name first, then a decimal index, as Go's net package resolves zones.
    sin6.sin6_scope_id = if_nametoindex(zone.c_str());
    if (sin6.sin6_scope_id == 0 && !ParseScopeId(zone, sin6.sin6_scope_id)) {
      return Errorf("address {}: no network interface named {}", addr_port, Quote(zone));
    }
  }
  std::memcpy(&out.storage, &sin6, sizeof(sin6));
  out.length = sizeof(sin6);
  return out;
}

Result<AddrPort> FromSockAddr(const sockaddr* address, socklen_t length) {
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) {
    return Error::New("socket address too short");
  }
  if (address->sa_family == AF_INET) {
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in))) {
      return Error::New("IPv4 socket address too short");
    }
    sockaddr_in sin;
    std::memcpy(&sin, address, sizeof(sin));
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
    return AddrPort(AddrFrom4(bytes), ntohs(sin.sin_port));
  }
  if (address->sa_family == AF_INET6) {
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      return Error::New("IPv6 socket address too short");
    }
    sockaddr_in6 sin6;
    std::memcpy(&sin6, address, sizeof(sin6));
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
    Addr addr = AddrFrom16(bytes);
    if (sin6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      addr = addr.WithZone(if_indextoname(sin6.sin6_scope_id, name) != nullptr
                               ? std::string(name)
                               : std::to_string(sin6.sin6_scope_id));
    }
    return AddrPort(std::move(addr), ntohs(sin6.sin6_port));
  }
  return Errorf("unsupported socket address family {}", address->sa_family);
}

}  // namespace cv::base
