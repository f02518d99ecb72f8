#include "pkg/platform/platfw/rule.h"

#include <fmt/format.h>

namespace cv::platfw {
namespace {

int Sign(int value) { return (value > 0) - (value < 0); }

int CompareBool(bool a, bool b) { return static_cast<int>(a) - static_cast<int>(b); }

// The prefix with its host bits cleared; the empty prefix for an invalid one.
base::Prefix MaskedOrEmpty(const base::Prefix& prefix) {
  return prefix.IsValid() ? prefix.Masked() : base::Prefix{};
}

// Masked addresses first (invalid before IPv4 before IPv6, then the address bits), then the
// shorter prefix, then the unmasked addresses.
int ComparePrefix(const base::Prefix& a, const base::Prefix& b) {
  const base::Addr masked_a = a.IsValid() ? a.Masked().Addr() : base::Addr{};
  const base::Addr masked_b = b.IsValid() ? b.Masked().Addr() : base::Addr{};
  if (int c = masked_a.Compare(masked_b); c != 0) return c;
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits() ? -1 : 1;
  const base::Addr unmasked_a = a.IsValid() ? a.Addr() : base::Addr{};
  const base::Addr unmasked_b = b.IsValid() ? b.Addr() : base::Addr{};
  return unmasked_a.Compare(unmasked_b);
}

bool IsTCPOrUDP(platpacket::Protocol protocol) {
  return protocol == platpacket::kProtocolTCP || protocol == platpacket::kProtocolUDP;
}

}  // namespace

int ServiceMatch::Compare(const ServiceMatch& other) const {
  if (protocol != other.protocol) return protocol.Number() - other.protocol.Number();
  if (int c = CompareBool(has_port, other.has_port); c != 0) return c;
  if (port != other.port) return static_cast<int>(port) - static_cast<int>(other.port);
  if (int c = CompareBool(has_src_port, other.has_src_port); c != 0) return c;
  return static_cast<int>(src_port) - static_cast<int>(other.src_port);
}

std::string ServiceMatch::String() const {
  const std::string name = protocol.String();
  if (has_src_port && has_port) return fmt::format("{} {}->{}", name, src_port, port);
  if (has_src_port) return fmt::format("{} {}->Any", name, src_port);
  if (has_port) return fmt::format("{}/{}", name, port);
  return name;
}

int PolicyRef::Compare(const PolicyRef& other) const {
  if (index != other.index) return index < other.index ? -1 : 1;
  return Sign(summary.compare(other.summary));
}

int RuleKey::Compare(const RuleKey& other) const {
  if (family != other.family) return family < other.family ? -1 : 1;
  if (int c = ComparePrefix(src, other.src); c != 0) return c;
  if (int c = ComparePrefix(dst, other.dst); c != 0) return c;
  if (int c = CompareBool(has_service, other.has_service); c != 0) return c;
  return service.Compare(other.service);
}

RuleKey Rule::Key() const {
  return RuleKey{
      .family = family,
      .src = MaskedOrEmpty(src),
      .dst = MaskedOrEmpty(dst),
      .service = service.value_or(ServiceMatch{}),
      .has_service = service.has_value(),
      .deny = deny,
  };
}

bool Rule::Covers(const Rule& other) const {
  return deny == other.deny && family == other.family && service == other.service &&
         PrefixCovers(src, other.src) && PrefixCovers(dst, other.dst);
}

bool Rule::MatchesForwardPacket(const platpacket::Packet& packet) const {
  // Contains is false for an address of the other family.
  if (packet.family != family || !src.Contains(packet.src) || !dst.Contains(packet.dst)) {
    return false;
  }
  if (!service) return true;
  if (packet.protocol != service->protocol) return false;
  const bool has_ports = packet.has_ports && IsTCPOrUDP(packet.protocol);
  if (service->has_src_port && (!has_ports || packet.src_port != service->src_port)) return false;
  if (!service->has_port) return true;
  return has_ports && packet.dst_port == service->port;
}

bool PrefixCovers(const base::Prefix& outer, const base::Prefix& inner) {
  if (!outer.IsValid() || !inner.IsValid()) return false;
  if (outer.Addr().BitLen() != inner.Addr().BitLen() || inner.Bits() < outer.Bits()) return false;
  return outer.Masked().Contains(inner.Masked().Addr());
}

}  // namespace cv::platfw
