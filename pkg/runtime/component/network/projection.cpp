#include "pkg/runtime/component/network/projection.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>

#include "base/strings.h"
#include "pkg/runtime/component/network/discovered_prefixes.h"

namespace cv::component::network {
namespace {

std::vector<std::string> MapResolverTransports(std::string_view transport) {
  if (transport == "tcp") return {"tcp"};
  if (transport == "udp") return {"udp"};
  if (transport == "tcp-udp" || transport == "udp-tcp") return {"udp", "tcp"};
  return {};
}

bool ProjectedLess(const ProjectedAttachment& a, const ProjectedAttachment& b) {
  if (a.address.empty() != b.address.empty()) return !a.address.empty();
  if (int c = ComparePrefixStrings(a.address, b.address); c != 0) return c < 0;
  if (a.if_name != b.if_name) return a.if_name < b.if_name;
  return a.network_id < b.network_id;
}

bool Ipv4PrefixesOverlap(const base::Prefix& a, const base::Prefix& b) {
  return a.Addr().Is4() && b.Addr().Is4() && (a.Contains(b.Addr()) || b.Contains(a.Addr()));
}

}  // namespace

int ComparePrefixStrings(const std::string& a, const std::string& b) {
  base::Result<base::Prefix> pa = base::ParsePrefix(a);
  base::Result<base::Prefix> pb = base::ParsePrefix(b);
  if (pa.ok() && pb.ok()) {
    if (int c = pa->Addr().Compare(pb->Addr()); c != 0) return c;
    return pa->Bits() - pb->Bits();
  }
  return a.compare(b);
}

std::optional<msg::AttachedNetworkDNSFacts> MapDNSFactsForReport(
    const runshared::LocalNetworkDNSFacts* facts) {
  if (facts == nullptr) return std::nullopt;
  msg::AttachedNetworkDNSFacts out;
  std::vector<msg::AttachedNetworkDNSResolver>& resolvers = out.resolvers.emplace();
  for (std::size_t i = 0; i < facts->resolvers.size(); ++i) {
    const runshared::LocalNetworkDNSResolver& r = facts->resolvers[i];
    resolvers.push_back({r.address, r.port, MapResolverTransports(r.transport), r.source,
                         r.search_domains, static_cast<std::int64_t>(i + 1) * 10});
  }
  out.match_domains = facts->match_domains;
  out.search_domains = facts->search_domains;
  out.reverse_zones = facts->reverse_zones;
  return out;
}

AttachmentProjection BuildAttachmentProjection(
    const std::vector<runshared::AttachedNetwork>& attached,
    const runshared::DiscoveredNetworkFacts& discovered,
    const std::vector<runshared::LocalNetworkFacts>& local_facts) {
  const auto index = IndexDiscoveredPrefixes(discovered);
  std::map<std::string, runshared::NetworkMetrics, std::less<>> metrics_by_interface;
  if (discovered.interfaces) {
    for (const runshared::DiscoveredInterface& interface : *discovered.interfaces) {
      metrics_by_interface.insert_or_assign(interface.name, InterfaceMetrics(interface));
    }
  }
  std::map<std::string, std::optional<msg::AttachedNetworkDNSFacts>> dns_by_address;
  for (const runshared::LocalNetworkFacts& fact : local_facts) {
    base::Result<base::Prefix> parsed = base::ParsePrefix(fact.address);
    if (!parsed.ok()) continue;
    dns_by_address.insert_or_assign(parsed->Masked().String(),
                                    MapDNSFactsForReport(fact.dns.get()));
  }

  AttachmentProjection out;
  std::map<std::string, std::vector<ProjectedAttachment>> groups;
  for (const runshared::AttachedNetwork& network : attached) {
    const std::string name(base::TrimSpace(network.if_name));
    if (name.empty()) continue;
    auto it = index.find(name);
    if (it == index.end()) {
      ProjectedAttachment entry;
      entry.if_name = name;
      if (auto m = metrics_by_interface.find(name); m != metrics_by_interface.end()) {
        entry.metrics = m->second;
      }
      out.entries.push_back(std::move(entry));
      continue;
    }
    for (const DiscoveredPrefix& prefix : it->second) {
      auto dns = dns_by_address.find(prefix.net_address);
      groups[prefix.net_address].push_back(
          {"", prefix.net_address, name, prefix.gw_mac, network.name, network.type,
           dns == dns_by_address.end() ? std::nullopt : dns->second, prefix.metrics});
    }
  }
  for (auto& [text, group] : groups) {
    std::ranges::stable_sort(group, ProjectedLess);
    std::vector<std::string> candidates;
    for (const ProjectedAttachment& entry : group) {
      if (candidates.empty() || candidates.back() != entry.if_name) {
        candidates.push_back(entry.if_name);
      }
    }
    if (candidates.size() >= 2) {
      out.duplicates.push_back(
          {text, candidates, group.front().if_name,
           std::vector<std::string>(candidates.begin() + 1, candidates.end())});
    }
    out.entries.push_back(std::move(group.front()));
  }
  std::ranges::stable_sort(out.entries, ProjectedLess);
  std::ranges::stable_sort(out.duplicates, [](const auto& a, const auto& b) {
    return ComparePrefixStrings(a.prefix, b.prefix) < 0;
  });
  return out;
}

bool IsEligibleManifestStatusInterface(const runshared::DiscoveredInterface& interface) {
  if (interface.is_internal || interface.is_loopback) return false;
  if (IsBlacklistedInterface(interface.name)) return false;
  const std::string kind = base::ToLower(interface.kind);
  if (kind == "tunnel") return false;
  const std::string name = base::ToLower(interface.name);
  static constexpr std::array<std::string_view, 6> kTunnelWords = {"tun", "tap",       "wireguard",
                                                                   "wg",  "tailscale", "utun"};
  for (std::string_view word : kTunnelWords) {
    if (name.starts_with(word) || kind.find(word) != std::string::npos) return false;
  }
  return true;
}

std::vector<ProjectedAttachment> BuildManifestStatusProjection(
    const std::vector<ManifestNetwork>& networks,
    const runshared::DiscoveredNetworkFacts& discovered) {
  struct StatusPrefix {
    base::Prefix prefix;
    ProjectedAttachment projection;
  };
  std::vector<StatusPrefix> status_prefixes;
  ForEachDiscoveredPrefix(discovered, [&](const base::Prefix& prefix, const std::string& text,
                                          const std::string& gw_mac,
                                          const runshared::DiscoveredInterface& interface) {
    if (IsEligibleManifestStatusInterface(interface)) {
      status_prefixes.push_back(
          {prefix,
           {"", text, interface.name, gw_mac, "", "", std::nullopt, InterfaceMetrics(interface)}});
    }
    return true;
  });

  std::vector<ProjectedAttachment> out;
  std::set<std::string> seen;
  for (const ManifestNetwork& network : networks) {
    if (base::TrimSpace(network.id).empty()) continue;
    for (const std::string& address : network.addresses) {
      base::Result<base::Prefix> parsed = base::ParsePrefix(address);
      if (!parsed.ok() || !parsed->Addr().Is4() || parsed->Bits() <= 0) continue;
      const base::Prefix masked = parsed->Masked();
      for (const StatusPrefix& status : status_prefixes) {
        if (!Ipv4PrefixesOverlap(status.prefix, masked)) continue;
        ProjectedAttachment entry = status.projection;
        entry.network_id = network.id;
        if (seen.insert(entry.network_id + "|" + entry.if_name + "|" + entry.address).second) {
          out.push_back(std::move(entry));
        }
      }
    }
  }
  std::ranges::stable_sort(out, ProjectedLess);
  return out;
}

}  // namespace cv::component::network
