// Established TCP flows through a packet processor, for the tests and benchmarks of its packet
// paths: a policy that allows TCP 443 from this node (or, with NAT, from a private network
// behind it, translated to the tunnel address) to the peer, and a handshake per flow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/netip.h"
#include "base/time.h"
#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/platpacket/packet_builder_testing.h"
#include "pkg/platform/plattun/packet_context.h"
#include "pkg/runtime/component/firewall/firewall_testing.h"
#include "pkg/runtime/component/firewall/packet_processor.h"

namespace cv::component::firewall::testing {

inline constexpr char kFlowLocal[] = "100.64.0.5";
inline constexpr char kFlowRemote[] = "100.64.0.9";

// TCP 443 to the peer from this node, or with nat from 192.168.10.0/24; with_http also allows
// TCP 80, so that the two policies differ in their rules and both keep the flows.
inline connectivity::ResolvedPolicySnapshot HTTPSPolicy(bool nat, bool with_http) {
  auto route =
      Route("r1", kSelf, kPeer, {nat ? "192.168.10.0/24" : "100.64.0.5/32"}, {"100.64.0.9/32"});
  if (nat) {
    route.src = {"net", "office"};
    route.source_network_mode = "private";
    route.packet_dst_prefixes = Prefixes({"100.64.0.9/32"});
  }
  route.traffic_selector.protocol = "tcp";
  route.traffic_selector.destination_ports = {{443, 0}};
  std::vector<connectivity::ResolvedPolicyRoute> routes = {route};
  if (with_http) {
    auto http = route;
    http.id = "r2";
    http.traffic_selector.destination_ports = {{80, 0}};
    routes.push_back(http);
  }
  return Snapshot(routes, kFlowLocal);
}

inline plattun::Disposition SendOutboundPacket(FirewallPacketProcessor& processor,
                                               std::vector<std::uint8_t>& bytes, base::Time now) {
  plattun::PacketContext context(plattun::kDirectionOutbound, bytes, now);
  return processor.ProcessTunnelPacket(context);
}

// As the tunnel device runs an inbound packet: normalisation, then the continuation.
inline plattun::Disposition SendInboundPacket(FirewallPacketProcessor& processor,
                                              std::vector<std::uint8_t>& bytes, base::Time now) {
  plattun::PacketContext context(plattun::kDirectionInbound, bytes, now);
  plattun::NormalizeResult normalized = processor.NormalizeInboundTunnelPacket(context);
  if (!normalized.continuation) return normalized.disposition;
  return normalized.continuation->ProcessInboundTunnelPacket(context);
}

// A data segment each way of one established flow.
struct EstablishedFlow {
  std::vector<std::uint8_t> outbound;
  std::vector<std::uint8_t> inbound;
};

// Opens flow number index (client port 40000 + index; with nat from 192.168.10.<index + 1>)
// through SYN, SYN-ACK and ACK; none when the processor refuses a step.
inline std::optional<EstablishedFlow> EstablishTCPFlow(FirewallPacketProcessor& processor,
                                                       int index, bool nat, base::Time now) {
  namespace pb = platpacket::testing;
  constexpr std::uint8_t kSYN = platpacket::kTCPFlagSYN;
  constexpr std::uint8_t kACK = platpacket::kTCPFlagACK;
  constexpr std::uint8_t kPSH = platpacket::kTCPFlagPSH;
  const pb::Bytes data(100, 0x5A);
  const std::string client = nat ? "192.168.10." + std::to_string(index + 1) : kFlowLocal;
  const auto client_port = static_cast<std::uint16_t>(40000 + index);
  pb::Bytes syn = pb::IPv4(client, kFlowRemote, 6, pb::TCP(client_port, 443, kSYN));
  if (SendOutboundPacket(processor, syn, now) != plattun::DispositionContinue) return {};
  // The reply goes to the address and port the SYN left with.
  const auto sent = platpacket::ParsePacket(syn);
  if (!sent.ok() || sent->src != base::MustParseAddr(kFlowLocal)) return {};
  pb::Bytes syn_ack =
      pb::IPv4(kFlowRemote, kFlowLocal, 6, pb::TCP(443, sent->src_port, kSYN | kACK));
  if (SendInboundPacket(processor, syn_ack, now) != plattun::DispositionContinue) return {};
  pb::Bytes ack = pb::IPv4(client, kFlowRemote, 6, pb::TCP(client_port, 443, kACK));
  if (SendOutboundPacket(processor, ack, now) != plattun::DispositionContinue) return {};
  return EstablishedFlow{
      .outbound = pb::IPv4(client, kFlowRemote, 6, pb::TCP(client_port, 443, kACK | kPSH, data)),
      .inbound =
          pb::IPv4(kFlowRemote, kFlowLocal, 6, pb::TCP(443, sent->src_port, kACK | kPSH, data)),
  };
}

}  // namespace cv::component::firewall::testing
