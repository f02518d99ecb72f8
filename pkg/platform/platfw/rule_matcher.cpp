#include "pkg/platform/platfw/rule_matcher.h"

namespace cv::platfw {
namespace {

bool IsTCPOrUDP(platpacket::Protocol protocol) {
  return protocol == platpacket::kProtocolTCP || protocol == platpacket::kProtocolUDP;
}

std::string_view FamilyOf(const base::Prefix& prefix) {
  if (prefix.Addr().Is4()) return platpacket::kFamilyIPv4.String();
  if (prefix.Addr().Is6()) return platpacket::kFamilyIPv6.String();
  return {};
}

}  // namespace

bool ValidRule(const Rule& rule) {
  if (!rule.src.IsValid() || !rule.dst.IsValid()) return false;
  const std::string_view family = FamilyOf(rule.src);
  if (family.empty() || family != FamilyOf(rule.dst) || family != rule.family.String()) {
    return false;
  }
  if (!rule.service) return true;
  const ServiceMatch& service = *rule.service;
  if (service.has_src_port && (service.src_port == 0 || !IsTCPOrUDP(service.protocol))) {
    return false;
  }
  if (service.has_port && (service.port == 0 || !IsTCPOrUDP(service.protocol))) return false;
  return true;
}

RuleMatcher::RuleMatcher(const std::vector<Rule>& rules) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!ValidRule(rules[i])) continue;
    rules_.push_back(rules[i]);
    rule_indexes_.push_back(i);
  }
  for (std::uint32_t position = 0; position < rules_.size(); ++position) {
    const Rule& rule = rules_[position];
    FamilyBuckets& buckets = rule.family == platpacket::kFamilyIPv4 ? ipv4_ : ipv6_;
    if (!rule.service) {
      buckets.any.push_back(position);
    } else if (rule.service->has_port) {
      buckets.port[ServiceKey(rule.service->protocol, rule.service->port)].push_back(position);
    } else {
      buckets.proto[rule.service->protocol.Number()].push_back(position);
    }
  }
}

const RuleMatcher::FamilyBuckets* RuleMatcher::BucketsFor(platpacket::AddressFamily family) const {
  if (family == platpacket::kFamilyIPv4) return &ipv4_;
  if (family == platpacket::kFamilyIPv6) return &ipv6_;
  return nullptr;
}

void RuleMatcher::Scan(const std::vector<std::uint32_t>& list, const platpacket::Packet& packet,
                       std::size_t& best) const {
  for (std::uint32_t position : list) {
    if (position >= best) return;  // ascending: nothing lower follows
    if (rules_[position].MatchesForwardPacket(packet)) {
      best = position;
      return;
    }
  }
}

std::optional<std::size_t> RuleMatcher::FirstMatchingRule(const platpacket::Packet& packet) const {
  const FamilyBuckets* buckets = BucketsFor(packet.family);
  if (buckets == nullptr) return std::nullopt;
  std::size_t best = rules_.size();
  Scan(buckets->any, packet, best);
  Scan(buckets->proto[packet.protocol.Number()], packet, best);
  if (packet.has_ports && IsTCPOrUDP(packet.protocol)) {
    const auto it = buckets->port.find(ServiceKey(packet.protocol, packet.dst_port));
    if (it != buckets->port.end()) Scan(it->second, packet, best);
  }
  if (best == rules_.size()) return std::nullopt;
  return best;
}

}  // namespace cv::platfw
