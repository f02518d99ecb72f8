#include "pkg/runtime/component/firewall/rule_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/strings.h"
#include "pkg/platform/platpacket/protocol.h"

namespace cv::component::firewall {
namespace {

using platfw::PolicyRef;
using platfw::Rule;
using platfw::RuleSnapshot;
using platfw::ServiceMatch;
using platpacket::AddressFamily;

struct KeyLess {
  bool operator()(const platfw::RuleKey& a, const platfw::RuleKey& b) const {
    const int order = a.Compare(b);
    if (order != 0) return order < 0;
    return a.deny < b.deny;  // Compare leaves deny out; the index must tell them apart
  }
};

// A service, or the rejection text of the selector.
struct SelectorService {
  std::optional<ServiceMatch> service;
  std::string rejection;
};

SelectorService ServiceFromRouteSelector(const connectivity::TrafficSelector& selector) {
  if (!selector.source_ports.empty()) {
    return {{}, "source-port selectors are not supported by firewall projection"};
  }
  if (selector.protocol.empty()) {
    if (selector.destination_ports.empty()) return {};
    return {{}, "destination-port selector requires a protocol"};
  }
  auto parsed = platpacket::ParseProtocol(selector.protocol);
  if (!parsed.ok()) {
    return {{},
            fmt::format("invalid protocol selector {}: {}", base::Quote(selector.protocol),
                        parsed.error().Message())};
  }
  const platpacket::Protocol protocol = parsed.value();
  if (selector.destination_ports.empty()) return {ServiceMatch{.protocol = protocol}, {}};
  if (selector.destination_ports.size() > 1) {
    return {{}, "multiple destination-port selectors are not supported by firewall projection"};
  }
  const connectivity::PortRange& range = selector.destination_ports.front();
  const std::uint16_t end = range.end == 0 ? range.start : range.end;
  if (range.start != 0 && range.start == end) {
    if (protocol == platpacket::kProtocolTCP || protocol == platpacket::kProtocolUDP) {
      return {ServiceMatch{.protocol = protocol, .port = end, .has_port = true}, {}};
    }
    return {{}, fmt::format("protocol {} does not support destination ports", protocol.String())};
  }
  return {{},
          fmt::format("destination-port range {}-{} is not supported by firewall projection",
                      range.start, end)};
}

std::string SubjectText(const connectivity::SubjectRef& subject) {
  if (!subject.type.empty() && !subject.id.empty()) return subject.type + ":" + subject.id;
  return subject.type.empty() ? subject.id : subject.type;
}

std::vector<PolicyRef> PolicyRefsFromRoute(const connectivity::ResolvedPolicyRoute& route) {
  std::vector<PolicyRef> refs;
  refs.reserve(route.policies.size());
  for (const auto& policy : route.policies) {
    refs.push_back({policy.manifest_index, std::string(base::TrimSpace(policy.summary))});
  }
  return MergePolicyRefs(std::move(refs));
}

std::vector<platfw::PolicyRefSnapshot> PolicyRefSnapshots(const std::vector<PolicyRef>& refs) {
  std::vector<platfw::PolicyRefSnapshot> out;
  out.reserve(refs.size());
  for (const auto& ref : refs) out.push_back({ref.index, ref.summary});
  return out;
}

RuleSnapshot RouteFailureSnapshot(const connectivity::ResolvedPolicyRoute& route,
                                  const std::vector<PolicyRef>& refs) {
  RuleSnapshot row;
  row.source = SubjectText(route.src);
  row.destination = SubjectText(route.dst);
  row.policy_refs = PolicyRefSnapshots(refs);
  return row;
}

std::optional<AddressFamily> CommonFamily(const base::Prefix& prefix) {
  if (!prefix.IsValid()) return std::nullopt;
  return prefix.Addr().Is4() ? platpacket::kFamilyIPv4 : platpacket::kFamilyIPv6;
}

bool SharesFamily(const base::Prefix& a, const base::Prefix& b) {
  const auto fa = CommonFamily(a);
  return fa && fa == CommonFamily(b);
}

bool HasCommonFamilyPrefixPair(const std::vector<base::Prefix>& srcs,
                               const std::vector<base::Prefix>& dsts) {
  for (const auto& src : srcs) {
    for (const auto& dst : dsts) {
      if (SharesFamily(src, dst)) return true;
    }
  }
  return false;
}

class RuleBuilder {
 public:
  void AddRouteProjection(const std::string& route_id, const std::vector<PolicyRef>& refs,
                          const std::optional<ServiceMatch>& service, const RuleSnapshot& row,
                          const std::vector<base::Prefix>& srcs,
                          const std::vector<base::Prefix>& dsts) {
    if (srcs.empty() || dsts.empty()) {
      if (srcs.empty()) AddRouteValidationErrors(route_id, refs, "src prefixes are empty", row);
      if (dsts.empty()) AddRouteValidationErrors(route_id, refs, "dst prefixes are empty", row);
      return;
    }
    const bool any_common = HasCommonFamilyPrefixPair(srcs, dsts);
    for (const auto& src : srcs) {
      for (const auto& dst : dsts) {
        if (SharesFamily(src, dst)) {
          AddRule(*CommonFamily(src), src, dst, service, refs);
        } else if (!any_common) {
          RuleSnapshot pair_row;
          pair_row.source = src.String();
          pair_row.destination = dst.String();
          AddRouteValidationErrors(route_id, refs,
                                   fmt::format("mixed or invalid address families: {} -> {}",
                                               src.String(), dst.String()),
                                   pair_row);
        }
      }
    }
  }

  void AddRouteValidationErrors(const std::string& route_id, const std::vector<PolicyRef>& refs,
                                const std::string& reason, const RuleSnapshot& row) {
    if (refs.empty()) {
      AddValidationErrorSnapshot(route_id, std::nullopt, reason, row);
      return;
    }
    for (const auto& ref : refs) AddValidationErrorSnapshot(route_id, ref, reason, row);
  }

  void AddRule(AddressFamily family, const base::Prefix& src, const base::Prefix& dst,
               const std::optional<ServiceMatch>& service, const std::vector<PolicyRef>& refs) {
    Rule rule{.family = family,
              .src = src.Masked(),
              .dst = dst.Masked(),
              .service = service,
              .policy_refs = MergePolicyRefs(refs),
              .deny = false};
    const platfw::RuleKey key = rule.Key();
    if (auto it = index_.find(key); it != index_.end()) {
      Rule& existing = rules_[it->second];
      existing.policy_refs = Merged(existing.policy_refs, rule.policy_refs);
      return;
    }
    index_.emplace(key, rules_.size());
    rules_.push_back(std::move(rule));
  }

  void CollapseCoveredRules() {
    if (rules_.size() < 2) return;
    std::vector<bool> kept(rules_.size(), true);
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (!kept[i]) continue;
      for (std::size_t j = 0; j < rules_.size(); ++j) {
        if (j == i || !kept[j] || !rules_[j].Covers(rules_[i])) continue;
        rules_[j].policy_refs = Merged(rules_[j].policy_refs, rules_[i].policy_refs);
        kept[i] = false;
        break;
      }
    }
    std::vector<Rule> collapsed;
    collapsed.reserve(rules_.size());
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (kept[i]) collapsed.push_back(std::move(rules_[i]));
    }
    rules_ = std::move(collapsed);
    RebuildIndex();
  }

  void EmitAutomaticICMPAllowRules() {
    const std::vector<Rule> visited = rules_;
    for (const auto& rule : visited) {
      if (!rule.service || NoServiceRuleCovers(rule)) continue;
      const platpacket::Protocol icmp = rule.family == platpacket::kFamilyIPv4
                                            ? platpacket::kProtocolICMP
                                            : platpacket::kProtocolICMPv6;
      AddRule(rule.family, rule.src, rule.dst, ServiceMatch{.protocol = icmp}, rule.policy_refs);
    }
  }

  void SortRules() {
    std::sort(rules_.begin(), rules_.end(),
              [](const Rule& a, const Rule& b) { return a.Compare(b) < 0; });
    for (auto& rule : rules_) rule.policy_refs = MergePolicyRefs(std::move(rule.policy_refs));
    RebuildIndex();
  }

  BuildResult Finish(std::vector<Rule> deny_rules) && {
    BuildResult result;
    result.rules = std::move(deny_rules);
    result.rules.insert(result.rules.end(), std::make_move_iterator(rules_.begin()),
                        std::make_move_iterator(rules_.end()));
    result.failed_rules = std::move(failed_rules_);
    result.errors = std::move(errors_);
    return result;
  }

 private:
  static std::vector<PolicyRef> Merged(std::vector<PolicyRef> a, const std::vector<PolicyRef>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return MergePolicyRefs(std::move(a));
  }

  bool NoServiceRuleCovers(const Rule& rule) const {
    return std::any_of(rules_.begin(), rules_.end(), [&](const Rule& other) {
      return !other.service && other.family == rule.family &&
             platfw::PrefixCovers(other.src, rule.src) && platfw::PrefixCovers(other.dst, rule.dst);
    });
  }

  void AddValidationErrorSnapshot(const std::string& route_id, const std::optional<PolicyRef>& ref,
                                  const std::string& reason, const RuleSnapshot& row) {
    errors_.push_back({ref, route_id, reason});
    RuleSnapshot failed = row;
    failed.error = reason;
    if (failed.policy_refs.empty() && ref) failed.policy_refs = PolicyRefSnapshots({*ref});
    failed_rules_.push_back(std::move(failed));
  }

  void RebuildIndex() {
    index_.clear();
    for (std::size_t i = 0; i < rules_.size(); ++i) index_.emplace(rules_[i].Key(), i);
  }

  std::vector<Rule> rules_;
  std::map<platfw::RuleKey, std::size_t, KeyLess> index_;
  std::vector<RuleSnapshot> failed_rules_;
  std::vector<ValidationError> errors_;
};

std::vector<Rule> BuildTunnelPortDenyRules(const base::Addr& local, std::uint16_t tunnel_port) {
  std::vector<Rule> out;
  if (!local.IsValid() || tunnel_port == 0) return out;
  const ServiceMatch service{
      .protocol = platpacket::kProtocolUDP, .src_port = tunnel_port, .has_src_port = true};
  const base::Addr v4 = local.Is4In6() ? local.Unmap() : local;
  const struct {
    AddressFamily family;
    base::Prefix src;
    base::Prefix dst;
  } candidates[] = {
      {platpacket::kFamilyIPv4, base::PrefixFrom(v4, 32), base::MustParsePrefix("0.0.0.0/0")},
      {platpacket::kFamilyIPv6, base::PrefixFrom(local, 128), base::MustParsePrefix("::/0")},
  };
  for (const auto& c : candidates) {
    if (!c.src.IsValid() || (c.family == platpacket::kFamilyIPv4) != c.src.Addr().Is4()) continue;
    out.push_back(
        {.family = c.family, .src = c.src, .dst = c.dst, .service = service, .deny = true});
  }
  return out;
}

}  // namespace

std::string ValidationError::Error() const {
  if (policy) {
    if (!policy->summary.empty()) {
      return fmt::format("policy {}: {}: {}", policy->index, policy->summary, reason);
    }
    return fmt::format("policy {}: {}", policy->index, reason);
  }
  if (route_id.empty()) return reason;
  return fmt::format("route {}: {}", route_id, reason);
}

std::vector<PolicyRef> MergePolicyRefs(std::vector<PolicyRef> refs) {
  std::sort(refs.begin(), refs.end(),
            [](const PolicyRef& a, const PolicyRef& b) { return a.Compare(b) < 0; });
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

BuildResult BuildRulesFromSnapshot(std::uint16_t tunnel_port,
                                   const connectivity::ResolvedPolicySnapshot& snapshot) {
  RuleBuilder builder;
  const std::string& local = snapshot.local_node_id;
  for (const auto& route : snapshot.OperationalRoutes()) {
    const bool outbound = !local.empty() && local == route.src_node_id;
    const bool inbound = !local.empty() && local == route.dst_node_id;
    if (!outbound && !inbound) continue;
    const std::vector<PolicyRef> refs = PolicyRefsFromRoute(route);
    const RuleSnapshot row = RouteFailureSnapshot(route, refs);
    SelectorService selected = ServiceFromRouteSelector(route.traffic_selector);
    if (!selected.rejection.empty()) {
      builder.AddRouteValidationErrors(route.id, refs, selected.rejection, row);
      continue;
    }
    const auto& dsts =
        route.packet_dst_prefixes.empty() ? route.dst_prefixes : route.packet_dst_prefixes;
    if (outbound) {
      builder.AddRouteProjection(route.id, refs, selected.service, row, route.src_prefixes, dsts);
    }
    if (inbound) {
      const auto& srcs =
          route.packet_src_prefixes.empty() ? route.src_prefixes : route.packet_src_prefixes;
      builder.AddRouteProjection(route.id, refs, selected.service, row, srcs, dsts);
    }
  }
  builder.CollapseCoveredRules();
  builder.EmitAutomaticICMPAllowRules();
  builder.CollapseCoveredRules();
  builder.SortRules();
  return std::move(builder).Finish(BuildTunnelPortDenyRules(snapshot.local_address, tunnel_port));
}

}  // namespace cv::component::firewall
