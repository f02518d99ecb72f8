// IP addresses, prefixes and address:port pairs with the semantics of Go's net/netip: value
// types with an invalid zero value, strict parsing, RFC 5952 text forms and a total order.
// IPv4 and IPv4-mapped IPv6 addresses are distinct values (use Unmap() to fold them).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/core.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace cv::base {

class Addr {
 public:
  Addr() = default;  // the invalid address

  // 0 for the invalid address, 32 for IPv4, 128 for IPv6.
  int BitLen() const;
  bool IsValid() const { return family_ != Family::kInvalid; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address (dropping the zone); others unchanged.
  Addr Unmap() const;

  // IPv6 zone ("eth0", "3") or empty.
  const std::string& Zone() const { return zone_; }
  // The address with its zone replaced (empty removes it); IPv4 and invalid addresses ignore it.
  Addr WithZone(std::string_view zone) const;

  // The classifications below look through IPv4-mapped IPv6 addresses, as Go's do.
  bool IsLoopback() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsMulticast() const;
  bool IsUnspecified() const;  // 0.0.0.0 or :: (without zone)
  bool IsGlobalUnicast() const;

  // Four bytes of an IPv4 or IPv4-mapped address; throws std::logic_error for others.
  std::array<std::uint8_t, 4> As4() const;
  // Sixteen bytes; IPv4 addresses come out IPv4-mapped.
  std::array<std::uint8_t, 16> As16() const;
  // 4 bytes for IPv4, 16 for IPv6, none for the invalid address.
  std::vector<std::uint8_t> AsSlice() const;

  // The next and previous address of the same family (zone kept); invalid on wrap-around.
  Addr Next() const;
  Addr Prev() const;

  // "invalid IP", "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0".
  std::string String() const;

  // Go's order: bit length (invalid < IPv4 < IPv6), then address bytes, then zone.
  int Compare(const Addr& other) const;
  friend bool operator==(const Addr& a, const Addr& b) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    return a.Compare(b) <=> 0;
  }

 private:
  enum class Family : std::uint8_t { kInvalid, kV4, kV6 };
  friend Addr AddrFrom4(const std::array<std::uint8_t, 4>& bytes);
  friend Addr AddrFrom16(const std::array<std::uint8_t, 16>& bytes);

  // IPv4 addresses are kept IPv4-mapped, so both families share one layout.
  std::array<std::uint8_t, 16> bytes_{};
  Family family_ = Family::kInvalid;
  std::string zone_;
};

Addr AddrFrom4(const std::array<std::uint8_t, 4>& bytes);
// Always an IPv6 address, also for IPv4-mapped bytes.
Addr AddrFrom16(const std::array<std::uint8_t, 16>& bytes);
// 4 or 16 bytes; nullopt for any other length.
std::optional<Addr> AddrFromSlice(std::span<const std::uint8_t> bytes);
Addr IPv4Unspecified();
Addr IPv6Unspecified();

// Accepts what Go's netip.ParseAddr accepts: dotted IPv4 without leading zeros, IPv6 with an
// optional embedded IPv4 tail and an optional "%zone". Errors read like Go's.
Result<Addr> ParseAddr(std::string_view text);
// For constants in code and tests: throws std::invalid_argument on bad text.
Addr MustParseAddr(std::string_view text);

class Prefix {
 public:
  Prefix() = default;  // the invalid prefix

  const base::Addr& Addr() const { return addr_; }
  // -1 for an invalid prefix.
  int Bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0; }
  bool IsSingleIP() const;
  // The prefix with its host bits cleared; the invalid prefix for an invalid one.
  Prefix Masked() const;
  // Whether addr lies inside (same family, no zone; IPv4-mapped is not IPv4).
  bool Contains(const base::Addr& addr) const;
  bool Overlaps(const Prefix& other) const;

  // "10.0.0.0/8", "2001:db8::/32"; "invalid Prefix" when invalid.
  std::string String() const;

  // Family, then address, then prefix length; invalid prefixes first.
  int Compare(const Prefix& other) const;
  friend bool operator==(const Prefix& a, const Prefix& b) = default;
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
    return a.Compare(b) <=> 0;
  }

 private:
  friend Prefix PrefixFrom(const base::Addr& addr, int bits);

  base::Addr addr_;
  int bits_ = -1;
};

// The prefix addr/bits without masking; the zone is dropped. Invalid (Bits() == -1, Addr()
// kept) when bits is outside [0, addr.BitLen()] or addr is invalid.
Prefix PrefixFrom(const Addr& addr, int bits);
// Accepts what Go's netip.ParsePrefix accepts: no zone, decimal bits without sign or leading
// zero, within the family's length. The address is not masked.
Result<Prefix> ParsePrefix(std::string_view text);
Prefix MustParsePrefix(std::string_view text);

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(base::Addr addr, std::uint16_t port) : addr_(std::move(addr)), port_(port) {}

  const base::Addr& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:53"; "invalid AddrPort" when invalid.
  std::string String() const;

  friend bool operator==(const AddrPort& a, const AddrPort& b) = default;
  // Address first, then port.
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b);

 private:
  base::Addr addr_;
  std::uint16_t port_ = 0;
};

inline AddrPort AddrPortFrom(Addr addr, std::uint16_t port) {
  return AddrPort(std::move(addr), port);
}
// "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:53"; IPv6 needs brackets, IPv4 must not have them.
Result<AddrPort> ParseAddrPort(std::string_view text);
AddrPort MustParseAddrPort(std::string_view text);

// A socket address ready for bind/connect/sendto.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// sockaddr_in for IPv4, sockaddr_in6 for IPv6 (IPv4-mapped stays IPv6). The zone becomes the
// scope id: the index of the interface it names, else the zone read as a decimal index. Fails
// for an invalid address or a zone that is neither.
Result<SockAddr> ToSockAddr(const AddrPort& addr_port);
// From AF_INET or AF_INET6 (a scope id becomes the interface name, or its decimal form when no
// interface has that index). IPv4-mapped IPv6 stays IPv6: Unmap() it where that matters.
Result<AddrPort> FromSockAddr(const sockaddr* address, socklen_t length);

// JSON forms are the text forms; the invalid value is "" (as Go's MarshalText writes it).
// from_json throws nlohmann's exceptions on bad input, as nlohmann's get<>() does.
void to_json(nlohmann::ordered_json& json, const Addr& addr);
void from_json(const nlohmann::ordered_json& json, Addr& addr);
void to_json(nlohmann::ordered_json& json, const Prefix& prefix);
void from_json(const nlohmann::ordered_json& json, Prefix& prefix);
void to_json(nlohmann::ordered_json& json, const AddrPort& addr_port);
void from_json(const nlohmann::ordered_json& json, AddrPort& addr_port);

}  // namespace cv::base

template <>
struct std::hash<cv::base::Addr> {
  std::size_t operator()(const cv::base::Addr& addr) const noexcept;
};
template <>
struct std::hash<cv::base::Prefix> {
  std::size_t operator()(const cv::base::Prefix& prefix) const noexcept;
};
template <>
struct std::hash<cv::base::AddrPort> {
  std::size_t operator()(const cv::base::AddrPort& addr_port) const noexcept;
};

// Addresses format as their String() in logs and error texts (defined in netip.cpp, which has
// fmt's formatting code).
template <>
struct fmt::formatter<cv::base::Addr> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const cv::base::Addr& addr, fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<cv::base::Prefix> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const cv::base::Prefix& prefix,
                                       fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<cv::base::AddrPort> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const cv::base::AddrPort& addr_port,
                                       fmt::format_context& ctx) const;
};
