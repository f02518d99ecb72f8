#include "pkg/runtime/component/firewall/source_nat_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace cv::component::firewall {
namespace {

bool SameFamilyValid(const base::Prefix& a, const base::Prefix& b) {
  return a.IsValid() && b.IsValid() && a.Addr().Is4() == b.Addr().Is4();
}

bool IsIPv6Prefix(const base::Prefix& prefix) { return prefix.IsValid() && !prefix.Addr().Is4(); }

class PolicyBuilder {
 public:
  explicit PolicyBuilder(const connectivity::ResolvedPolicySnapshot& snapshot)
      : snapshot_(snapshot) {}

  void BuildSourceRouteNATPolicy(const connectivity::ResolvedPolicyRoute& route) {
    const auto& srcs = route.src_prefixes;
    const auto& dsts =
        route.packet_dst_prefixes.empty() ? route.dst_prefixes : route.packet_dst_prefixes;
    if (srcs.empty() || dsts.empty()) {
      policy_.errors.push_back(base::Errorf(
          "route {} requires source NAT but has an empty source or destination projection",
          route.id));
      policy_.drop_all_outbound_ipv4 = true;
      return;
    }
    const base::Addr& local = snapshot_.local_address;
    bool any_pair = false;
    for (const auto& src_given : srcs) {
      for (const auto& dst_given : dsts) {
        const base::Prefix src = src_given.Masked();
        const base::Prefix dst = dst_given.Masked();
        if (!SameFamilyValid(src, dst)) continue;
        any_pair = true;
        const bool valid = !route.packet_dst_prefixes.empty() && src.Addr().Is4() && local.Is4();
        AddGuard({src, dst, local, valid, false});
        if (valid) {
          const platnat::Rule rule{src, dst, local};
          if (std::find(policy_.rules.begin(), policy_.rules.end(), rule) == policy_.rules.end()) {
            policy_.rules.push_back(rule);
          }
        } else {
          policy_.errors.push_back(
              base::Errorf("route {} requires unsupported or invalid source NAT: {} -> {} via {}",
                           route.id, src.String(), dst.String(), local.String()));
        }
      }
    }
    if (!any_pair) {
      policy_.errors.push_back(
          base::Errorf("route {} requires source NAT but has no safe packet projection", route.id));
      policy_.drop_all_outbound_ipv4 = true;
    }
  }

  void BuildDestinationIPv6NATGuards(const connectivity::ResolvedPolicyRoute& route) {
    const auto& srcs =
        route.packet_src_prefixes.empty() ? route.src_prefixes : route.packet_src_prefixes;
    const auto& dsts =
        route.packet_dst_prefixes.empty() ? route.dst_prefixes : route.packet_dst_prefixes;
    for (const auto& src_given : srcs) {
      for (const auto& dst_given : dsts) {
        const base::Prefix src = src_given.Masked();
        const base::Prefix dst = dst_given.Masked();
        if (!IsIPv6Prefix(src) || !IsIPv6Prefix(dst)) continue;
        if (!AddGuard({src, dst, base::Addr(), false, true})) continue;
        policy_.errors.push_back(
            base::Errorf("route {} requires unsupported IPv6 destination-side NAT: {} -> {}",
                         route.id, src.String(), dst.String()));
      }
    }
  }

  SourceNATPolicy Finish() && { return std::move(policy_); }

 private:
  // False when an equal guard was seen before.
  bool AddGuard(const SourceNATGuard& guard) {
    if (std::find(policy_.guards.begin(), policy_.guards.end(), guard) != policy_.guards.end()) {
      return false;
    }
    policy_.guards.push_back(guard);
    return true;
  }

  const connectivity::ResolvedPolicySnapshot& snapshot_;
  SourceNATPolicy policy_;
};

}  // namespace

SourceNATPolicy BuildSourceNATPolicy(const connectivity::ResolvedPolicySnapshot& snapshot) {
  PolicyBuilder builder(snapshot);
  const std::string& local = snapshot.local_node_id;
  const auto is_local = [&](const std::string& id) { return !local.empty() && id == local; };
  for (const auto& route : snapshot.OperationalRoutes()) {
    if (is_local(route.src_node_id) && !is_local(route.dst_node_id) && route.src.type == "net" &&
        route.source_network_mode == "private") {
      builder.BuildSourceRouteNATPolicy(route);
    }
    if (is_local(route.dst_node_id) && !is_local(route.src_node_id) && route.dst.type == "net") {
      builder.BuildDestinationIPv6NATGuards(route);
    }
  }
  return std::move(builder).Finish();
}

SourceNATRequirementResult SourceNATRequirement(const std::vector<SourceNATGuard>& guards,
                                                bool inbound, const platpacket::Packet& packet) {
  for (const auto& guard : guards) {
    if (guard.inbound == inbound && guard.source.Contains(packet.src) &&
        guard.destination.Contains(packet.dst)) {
      return {true, guard.valid};
    }
  }
  return {};
}

bool FlowMatchesSourceNAT(const std::vector<SourceNATGuard>& guards,
                          const platct::FlowSnapshot& flow) {
  const platpacket::Packet& packet = flow.forward_packet;
  const platct::Tuple& original = flow.forward_tuple;
  const platct::Tuple& wire = flow.wire_mapping.forward;
  const bool translated = wire != original;
  const SourceNATRequirementResult requirement = SourceNATRequirement(guards, false, packet);
  if (!requirement.required) return !translated || wire.src == original.src;
  if (!requirement.valid || !translated) return false;
  for (const auto& guard : guards) {
    if (guard.inbound || !guard.valid || !guard.source.Contains(packet.src) ||
        !guard.destination.Contains(packet.dst) || guard.translated_source != wire.src) {
      continue;
    }
    return wire.kind == original.kind && wire.dst == original.dst &&
           wire.dst_port == original.dst_port;
  }
  return false;
}

}  // namespace cv::component::firewall
