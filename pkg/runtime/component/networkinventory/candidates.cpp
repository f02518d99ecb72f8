#include "pkg/runtime/component/networkinventory/candidates.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "pkg/runtime/component/networkinventory/inventory_records.h"

namespace cv::component::networkinventory {
namespace {

using connectivity::ResolvedPolicyRoute;
using runshared::AttachedNetwork;
using runshared::DiscoveredInterface;

const std::vector<ScanAttachment> kNoAttachments;

bool IsPlain4(const base::Addr& addr) { return addr.Is4(); }

// The routes' IPv4 destination prefixes, masked, in route and prefix order, repeats kept.
std::vector<base::Prefix> RoutePrefixes4(const std::vector<ResolvedPolicyRoute>& routes) {
  std::vector<base::Prefix> out;
  for (const ResolvedPolicyRoute& route : routes) {
    for (const base::Prefix& prefix : route.dst_prefixes) {
      if (prefix.IsValid() && IsPlain4(prefix.Addr())) out.push_back(prefix.Masked());
    }
  }
  return out;
}

std::optional<base::Prefix> ParsePlain4Prefix(std::string_view text) {
  base::Result<base::Prefix> prefix = base::ParsePrefix(text);
  if (!prefix.ok() || !IsPlain4(prefix->Addr())) return std::nullopt;
  return *prefix;
}

bool RouteSelected(const connectivity::ResolvedPolicySnapshot& policy,
                   const ResolvedPolicyRoute& route, const connectivity::Target** target) {
  if (route.connectivity_class != "permanent" && route.connectivity_class != "selectable") {
    return false;
  }
  if (route.policy_validity != connectivity::kPolicyValidityValid) return false;
  if (route.dst_node_id != policy.local_node_id) return false;
  if (route.target_id.empty()) return false;
  auto it = std::find_if(policy.targets.begin(), policy.targets.end(),
                         [&](const connectivity::Target& t) { return t.id == route.target_id; });
  if (it == policy.targets.end()) return false;
  if (it->dst != route.dst || it->dst.id.empty()) return false;
  if (it->dst.type != "net" && it->dst.type != "node") return false;
  if (it->dst.type == "node" && it->dst.id != policy.local_node_id) return false;
  *target = &*it;
  return true;
}

bool IPv6Partial(const std::vector<ResolvedPolicyRoute>& routes) {
  for (const ResolvedPolicyRoute& route : routes) {
    for (const base::Prefix& prefix : route.dst_prefixes) {
      if (prefix.IsValid() && !IsPlain4(prefix.Addr())) return true;
    }
  }
  return false;
}

base::Addr NodeAddressForRoutes(const base::Addr& local_address,
                                const std::vector<base::Prefix>& prefixes) {
  base::Addr address = local_address.Is4In6() ? local_address.Unmap() : local_address;
  if (!address.Is4()) return {};
  for (const base::Prefix& prefix : prefixes) {
    if (prefix.Contains(address)) return address;
  }
  return {};
}

AttachedNetwork AttachmentForRoutes(const connectivity::Target& target,
                                    const std::vector<base::Prefix>& route_prefixes,
                                    const std::vector<AttachedNetwork>& attached) {
  AttachedNetwork record;
  record.id = target.dst.id;
  record.type = std::string(base::TrimSpace(target.destination_network_type));
  std::set<std::string> texts;
  for (const base::Prefix& prefix : route_prefixes) texts.insert(prefix.String());
  record.net_addresses.assign(texts.begin(), texts.end());
  for (const AttachedNetwork& network : attached) {
    bool matches = network.id == record.id;
    for (const std::string& text : network.net_addresses) {
      if (matches) break;
      base::Result<base::Prefix> prefix = base::ParsePrefix(text);
      if (!prefix.ok()) continue;
      for (const base::Prefix& route : route_prefixes) {
        if (PrefixesOverlap(*prefix, route)) matches = true;
      }
    }
    if (!matches) continue;
    if (!network.if_name.empty()) record.if_name = network.if_name;
    if (record.type.empty()) record.type = network.type;
    break;
  }
  return record;
}

std::vector<base::Addr> InterfaceAddressesInPrefix(
    const std::vector<DiscoveredInterface>& interfaces, const base::Prefix& prefix) {
  std::set<base::Addr> found;
  for (const DiscoveredInterface& iface : interfaces) {
    for (const std::string& text : iface.addresses) {
      std::optional<base::Prefix> address = ParsePlain4Prefix(text);
      if (address && prefix.Contains(address->Addr())) found.insert(address->Addr());
    }
  }
  return {found.begin(), found.end()};
}

bool Eligible(const DiscoveredInterface& iface) {
  return iface.is_up && !iface.hardware_addr.empty() && !InternalOrTunnelInterface(iface);
}

std::vector<ScanAttachment> DirectAttachments(const std::vector<base::Prefix>& route_prefixes,
                                              const std::vector<DiscoveredInterface>& interfaces,
                                              const AttachedNetwork& record) {
  std::vector<ScanAttachment> out;
  std::set<std::string> keys;
  for (const std::string& text : record.net_addresses) {
    std::optional<base::Prefix> p = ParsePlain4Prefix(text);
    if (!p) continue;
    const base::Prefix network = p->Masked();
    for (const DiscoveredInterface& iface : interfaces) {
      if (!Eligible(iface)) continue;
      for (const std::string& address_text : iface.addresses) {
        std::optional<base::Prefix> a = ParsePlain4Prefix(address_text);
        if (!a || !PrefixesOverlap(a->Masked(), network)) continue;
        for (const base::Prefix& route : route_prefixes) {
          std::optional<base::Prefix> i1 = PrefixIntersection(network, route);
          if (!i1) continue;
          std::optional<base::Prefix> i2 = PrefixIntersection(*i1, a->Masked());
          if (!i2) continue;
          if (!keys.insert(iface.name + "|" + i2->String()).second) continue;
          std::vector<base::Addr> excluded = InterfaceAddressesInPrefix(interfaces, *i2);
          ScanAttachment attachment{.interface_name = iface.name,
                                    .interface_index = iface.index,
                                    .source_address = a->Addr(),
                                    .prefix = *i2,
                                    .excluded = std::nullopt};
          if (!excluded.empty()) attachment.excluded = std::move(excluded);
          out.push_back(std::move(attachment));
        }
      }
    }
  }
  return out;
}

std::vector<ScanAttachment> CompactContainedAttachments(const std::vector<ScanAttachment>& in) {
  std::vector<ScanAttachment> out;
  for (const ScanAttachment& a : in) {
    const bool contained = std::any_of(in.begin(), in.end(), [&](const ScanAttachment& b) {
      return b.interface_name == a.interface_name && b.prefix.Bits() < a.prefix.Bits() &&
             b.prefix.Contains(a.prefix.Addr());
    });
    if (!contained) out.push_back(a);
  }
  return out;
}

std::vector<ScanAttachment> PreferHintedInterface(const std::vector<ScanAttachment>& in,
                                                  std::string_view hint_text) {
  const std::string_view hint = base::TrimSpace(hint_text);
  if (hint.empty()) return in;
  std::vector<base::Prefix> hinted;
  for (const ScanAttachment& a : in) {
    if (a.interface_name == hint) hinted.push_back(a.prefix);
  }
  if (hinted.empty()) return in;
  std::vector<ScanAttachment> out;
  for (const ScanAttachment& a : in) {
    const bool competitor =
        a.interface_name != hint && std::any_of(hinted.begin(), hinted.end(), [&](const auto& p) {
          return PrefixesOverlap(a.prefix, p);
        });
    if (!competitor) out.push_back(a);
  }
  return out;
}

bool AmbiguousAttachments(const std::vector<ScanAttachment>& attachments) {
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    for (std::size_t j = i + 1; j < attachments.size(); ++j) {
      if (attachments[i].interface_name != attachments[j].interface_name &&
          PrefixesOverlap(attachments[i].prefix, attachments[j].prefix)) {
        return true;
      }
    }
  }
  return false;
}

std::string UnsupportedNetworkReason(std::string_view type_text,
                                     const std::vector<base::Prefix>& route_prefixes) {
  const std::string type = base::ToLower(base::TrimSpace(type_text));
  const bool default_route = std::any_of(route_prefixes.begin(), route_prefixes.end(),
                                         [](const base::Prefix& p) { return p.Bits() == 0; });
  if (type.find("internet") != std::string::npos || default_route) return "internet_network";
  if (type == "vpn" || type.find("internal") != std::string::npos ||
      type.find("tunnel") != std::string::npos) {
    return "internal_or_tunnel_network";
  }
  return "";
}

bool InterfaceOverlapsRoutes(const std::vector<base::Prefix>& route_prefixes,
                             const DiscoveredInterface& iface) {
  for (const std::string& text : iface.addresses) {
    std::optional<base::Prefix> a = ParsePlain4Prefix(text);
    if (!a) continue;
    for (const base::Prefix& route : route_prefixes) {
      if (PrefixesOverlap(a->Masked(), route)) return true;
    }
  }
  return false;
}

std::string AttachmentFailure(const std::vector<base::Prefix>& route_prefixes,
                              const std::vector<DiscoveredInterface>& interfaces,
                              const AttachedNetwork& record) {
  if (route_prefixes.empty()) return "ipv6_only";
  for (const DiscoveredInterface& iface : interfaces) {
    if (InterfaceOverlapsRoutes(route_prefixes, iface) && InternalOrTunnelInterface(iface)) {
      return "internal_or_tunnel_interface";
    }
  }
  if (!record.if_name.empty()) return "attachment_unresolved";
  return "routed_only";
}

std::map<std::string, std::vector<platdiscovery::Resolver>> CollectResolvers(
    const std::vector<runshared::LocalNetworkFacts>& facts) {
  std::map<std::string, std::vector<platdiscovery::Resolver>> out;
  for (const runshared::LocalNetworkFacts& entry : facts) {
    if (entry.if_name.empty() || entry.address.empty() || !entry.dns) continue;
    for (const runshared::LocalNetworkDNSResolver& resolver : entry.dns->resolvers) {
      base::Result<base::Addr> address = base::ParseAddr(resolver.address);
      if (!address.ok() || !IsPlain4(*address)) continue;
      out[entry.if_name].push_back({.address = *address, .port = resolver.port});
    }
  }
  return out;
}

void FillNodeCandidate(ScanCandidate& c, const connectivity::ResolvedPolicySnapshot& policy,
                       const std::vector<base::Prefix>& route_prefixes,
                       const system::SystemCfg& cfg) {
  c.disabled = !cfg.inventory_scan.IncludesLocalNode();
  c.node_address = NodeAddressForRoutes(policy.local_address, route_prefixes);
  if (!c.disabled && !c.node_address.IsValid()) {
    c.unsupported =
        c.ipv6_partial && route_prefixes.empty() ? "ipv6_only" : "node_address_unavailable";
  }
}

void FillNetCandidate(ScanCandidate& c, const connectivity::Target& target,
                      const std::vector<base::Prefix>& route_prefixes,
                      const runshared::NetworkSnapshot& network, const CandidateInputs& inputs) {
  const std::vector<DiscoveredInterface> no_interfaces;
  const std::vector<DiscoveredInterface>& interfaces =
      network.discovered.interfaces ? *network.discovered.interfaces : no_interfaces;
  const AttachedNetwork record = AttachmentForRoutes(target, route_prefixes, network.attached);
  std::vector<ScanAttachment> all = PreferHintedInterface(
      CompactContainedAttachments(DirectAttachments(route_prefixes, interfaces, record)),
      record.if_name);
  std::stable_sort(all.begin(), all.end(), [](const ScanAttachment& a, const ScanAttachment& b) {
    const std::string pa = a.prefix.String();
    const std::string pb = b.prefix.String();
    return pa != pb ? pa < pb : a.interface_name < b.interface_name;
  });
  std::vector<ScanAttachment> scanned;
  for (const ScanAttachment& a : all) {
    if (ScanEnabledForInterface(inputs.cfg, a.interface_name)) {
      scanned.push_back(a);
    } else {
      c.disabled_attachments = true;
    }
  }
  if (!all.empty()) {
    c.disabled = scanned.empty();
    if (scanned.empty()) c.disabled_attachments = false;
  } else {
    c.disabled = !ScanEnabledForInterface(inputs.cfg, record.if_name);
  }
  if (c.disabled_attachments) c.partial = true;
  c.all_attachments = all;
  if (!scanned.empty()) c.attachments = scanned;
  if (c.disabled) return;

  if (inputs.scanner_supported && !*inputs.scanner_supported) {
    c.unsupported = "platform_unsupported";
    return;
  }
  c.unsupported = UnsupportedNetworkReason(record.type, route_prefixes);
  if (!c.unsupported.empty()) return;
  if (AmbiguousAttachments(scanned)) {
    c.attachments.reset();
    c.unsupported = "attachment_unresolved";
  } else if (!scanned.empty()) {
    const bool usable = std::any_of(scanned.begin(), scanned.end(), [](const ScanAttachment& a) {
      return UsableAttachmentAddressCount(a) > 0;
    });
    if (!usable) c.unsupported = "no_usable_ipv4_addresses";
  } else {
    c.unsupported = AttachmentFailure(route_prefixes, interfaces, record);
  }
  c.resolvers = CollectResolvers(network.local_facts);
}

}  // namespace

const std::vector<ScanAttachment>& ScanCandidate::Attachments() const {
  return attachments ? *attachments : kNoAttachments;
}

std::string AttachmentKey(const ScanAttachment& attachment) {
  return attachment.interface_name + "|" + attachment.prefix.String();
}

bool PrefixesOverlap(const base::Prefix& a, const base::Prefix& b) {
  return a.Contains(b.Addr()) || b.Contains(a.Addr());
}

std::optional<base::Prefix> PrefixIntersection(const base::Prefix& a, const base::Prefix& b) {
  if (!PrefixesOverlap(a, b)) return std::nullopt;
  return (b.Bits() > a.Bits() ? b : a).Masked();
}

bool InternalOrTunnelInterface(const DiscoveredInterface& iface) {
  const std::string name = base::ToLower(iface.name);
  const std::string kind = base::ToLower(iface.kind);
  if (iface.is_loopback || kind == "tunnel") return true;
  if ((iface.is_internal || iface.is_virtual) && kind != "bridge") return true;
  for (std::string_view word : {"tun", "tap", "wireguard", "wg", "tailscale", "utun"}) {
    if (name.starts_with(word) || kind.find(word) != std::string::npos) return true;
  }
  return false;
}

bool ScanEnabledForInterface(const system::SystemCfg& cfg, std::string_view if_name) {
  const std::string_view name = base::TrimSpace(if_name);
  for (const system::AttachedNetworkConfig& network : cfg.attached_networks) {
    if (network.if_name == name && network.scan) return *network.scan;
  }
  return cfg.inventory_scan.IncludesAttachedNetworks();
}

bool InventoryScanningConfigured(const system::SystemCfg& cfg) {
  if (cfg.inventory_scan.IncludesLocalNode() || cfg.inventory_scan.IncludesAttachedNetworks()) {
    return true;
  }
  return std::any_of(cfg.attached_networks.begin(), cfg.attached_networks.end(),
                     [](const system::AttachedNetworkConfig& n) { return n.scan.value_or(false); });
}

std::pair<std::vector<std::uint16_t>, bool> DerivePorts(
    const std::vector<ResolvedPolicyRoute>& routes,
    const std::vector<std::uint16_t>& configured_ports) {
  std::set<std::uint16_t> ports;
  bool udp = false;
  for (const ResolvedPolicyRoute& route : routes) {
    const std::string protocol = base::ToLower(route.traffic_selector.protocol);
    if (!protocol.empty() && protocol != "tcp") {
      udp = true;
      continue;
    }
    if (protocol.empty()) udp = true;
    bool configured = route.traffic_selector.destination_ports.empty();
    for (const connectivity::PortRange& range : route.traffic_selector.destination_ports) {
      const bool single = range.end == 0 || range.end == range.start;
      if (single && range.start != 0) {
        ports.insert(range.start);
      } else {
        udp = true;
        configured = true;
      }
    }
    for (const connectivity::PolicyRouteService& service : route.dst_services) {
      if (service.port != 0 && base::ToLower(service.protocol) != "udp") ports.insert(service.port);
    }
    if (configured) ports.insert(configured_ports.begin(), configured_ports.end());
  }
  return {{ports.begin(), ports.end()}, udp};
}

std::vector<ScanCandidate> Candidates(const connectivity::ResolvedPolicySnapshot& policy,
                                      const runshared::NetworkSnapshot& network,
                                      const CandidateInputs& inputs) {
  std::map<std::string, std::pair<const connectivity::Target*, std::vector<ResolvedPolicyRoute>>>
      groups;
  for (const ResolvedPolicyRoute& route : policy.routes) {
    const connectivity::Target* target = nullptr;
    if (!RouteSelected(policy, route, &target)) continue;
    auto it = groups.try_emplace(route.target_id, target, std::vector<ResolvedPolicyRoute>{}).first;
    it->second.second.push_back(route);
  }
  std::vector<ScanCandidate> out;
  for (const auto& [id, group] : groups) {
    const connectivity::Target& target = *group.first;
    ScanCandidate c;
    c.target_id = id;
    c.destination = target.dst;
    c.destination_name = target.label;
    c.routes = group.second;
    auto [ports, udp] = DerivePorts(c.routes, inputs.cfg.inventory_scan_ports);
    c.ports = std::move(ports);
    if (udp) c.unsupported_protocols = std::vector<std::string>{"udp"};
    c.ipv6_partial = IPv6Partial(c.routes);
    c.partial = udp || c.ipv6_partial;
    const std::vector<base::Prefix> route_prefixes = RoutePrefixes4(c.routes);
    if (target.dst.type == "node") {
      FillNodeCandidate(c, policy, route_prefixes, inputs.cfg);
    } else {
      FillNetCandidate(c, target, route_prefixes, network, inputs);
    }
    out.push_back(std::move(c));
  }
  return out;  // the map keeps them sorted by target id
}

}  // namespace cv::component::networkinventory
