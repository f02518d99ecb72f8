#include "pkg/runtime/component/dns/derivation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>
#include <utility>

#include "base/strings.h"
#include "pkg/runtime/component/dns/names.h"

namespace cv::component::dns {
namespace {

using connectivity::ResolvedPeer;
using connectivity::ResolvedPolicyRoute;
using connectivity::ResolvedPolicySnapshot;

std::optional<DNSRecord> NodeAddressRecord(std::string_view node_id, const base::Addr& addr,
                                           std::string_view domain,
                                           const std::map<std::string, std::string>& names) {
  const std::string host = DerivationNodeRecordHostname(node_id, domain, names);
  if (host.empty() || !addr.IsValid()) return std::nullopt;
  return DNSRecord{host, addr.Is4() ? "A" : "AAAA", addr.String()};
}

}  // namespace

std::vector<DNSRecord> DerivationLocalRecordsForSource(const SourceResolverDerivationInput& input) {
  const std::string domain = DerivationNormalizeOrganizationDomain(input.organization_domain);
  if (domain.empty()) return {};
  const ResolvedPolicySnapshot& snap = *input.snapshot;
  std::vector<DNSRecord> records;
  if (snap.local_address.IsValid()) {
    if (auto r = NodeAddressRecord(snap.local_node_id, snap.local_address, domain,
                                   input.node_dns_names)) {
      records.push_back(std::move(*r));
    }
  }
  for (const ResolvedPeer& peer : snap.peers) {
    if (!peer.requirement.Any()) continue;
    if (auto r = NodeAddressRecord(peer.node_id, peer.address, domain, input.node_dns_names)) {
      records.push_back(std::move(*r));
    }
  }
  return DerivationDedupeDNSRecords(std::move(records));
}

namespace {

std::vector<Nameserver> ProxyNameservers(const msg::DNSFactsRequested* facts,
                                         const SourceKey& source,
                                         const ResolvedPolicySnapshot& snap) {
  const std::string local = std::string(base::TrimSpace(snap.local_node_id));
  if (local.empty() || facts == nullptr || !facts->facts || facts->facts->empty() ||
      source.type == kSourceAny || base::TrimSpace(source.id).empty()) {
    return {};
  }
  std::vector<Nameserver> out;
  for (const msg::DNSFactRequested& fact : *facts->facts) {
    const std::string serial(base::TrimSpace(fact.node.serial));
    const std::string network(base::TrimSpace(fact.network.id));
    if (serial.empty() || serial == local || network.empty() || !fact.resolvers ||
        fact.resolvers->empty()) {
      continue;
    }
    std::optional<ResolvedPeer> relay = snap.PeerByID(serial);
    if (!relay || !relay->tunnel_configured || !relay->address.IsValid() ||
        relay->link_state != connectivity::kPeerLinkStateUp) {
      continue;
    }
    std::vector<base::Prefix> allowed =
        DNSRelayAllowedAnswerPrefixes(local, serial, source, snap, network);
    if (allowed.empty()) continue;
    Nameserver ns;
    ns.peer_serial = serial;
    ns.network_id = network;
    ns.match_domains = NormalizeDNSSuffixSlice(fact.match_domains);
    std::vector<std::string> search = fact.search_domains;
    for (const msg::DNSResolver& r : *fact.resolvers) {
      search.insert(search.end(), r.search_domains.begin(), r.search_domains.end());
    }
    ns.search_domains = NormalizeDNSSuffixSlice(search);
    ns.reverse_zones = NormalizeDNSSuffixSlice(fact.reverse_zones);
    ns.transports = {"udp", "tcp"};
    ns.allowed_ips = std::move(allowed);
    ns.addr = base::AddrPort(relay->address.Unmap(), 53);
    ns.proxy = DNSProxyUpstream{DNSProxySelector{source, network, false}};
    out.push_back(std::move(ns));
  }
  return DerivationDedupeNameservers(std::move(out));
}

std::vector<NetworkZoneBinding> NetworkZones(const SourceKey& source,
                                             const SourceResolverDerivationInput& input) {
  if (!input.inventory_view) return {};
  const ResolvedPolicySnapshot& snap = *input.snapshot;
  struct Group {
    std::set<NetworkInventoryViewKey> views;
    std::set<std::string> prefix_texts;
    std::vector<base::Prefix> prefixes;
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  for (const ResolvedPolicyRoute& route : snap.routes) {
    std::optional<RouteInventoryView> view = input.inventory_view(route);
    if (!view || SourceKeyFromSubject(route.src.type, route.src.id) != source) continue;
    Group& g = groups[{route.dst.id, view->domain}];
    g.views.insert({view->provider_node_id, view->target_id});
    for (const base::Prefix& p : route.dst_prefixes) {
      if (!p.IsValid() || !p.Addr().Is4()) continue;
      const base::Prefix masked = p.Masked();
      if (g.prefix_texts.insert(masked.String()).second) g.prefixes.push_back(masked);
    }
  }
  std::vector<NetworkZoneBinding> zones;
  for (auto& [key, g] : groups) {
    NetworkZoneBinding z;
    z.network_id = key.first;
    z.domain = key.second;
    z.views.assign(g.views.begin(), g.views.end());
    z.permitted_prefixes = std::move(g.prefixes);
    std::sort(z.permitted_prefixes.begin(), z.permitted_prefixes.end(),
              [](const base::Prefix& a, const base::Prefix& b) { return a.String() < b.String(); });
    z.connectivity_generation = snap.generation;
    zones.push_back(std::move(z));
  }
  std::sort(zones.begin(), zones.end(),
            [](const NetworkZoneBinding& a, const NetworkZoneBinding& b) {
              return std::tie(a.domain, a.network_id) < std::tie(b.domain, b.network_id);
            });
  return zones;
}

}  // namespace

SourceResolverContext DeriveSourceResolverContext(const SourceKey& key,
                                                  const SourceResolverDerivationInput& input) {
  const SourceKey source = key.Normalized();
  SourceResolverContext ctx;
  ctx.local_records = DerivationLocalRecordsForSource(input);
  ctx.network_zones = NetworkZones(source, input);
  if (source.type == kSourceAny) {
    ctx.remote_resolvers = DerivationDedupeNameservers(input.local_dns_entries);
  } else {
    ctx.remote_resolvers =
        ProxyNameservers(input.requested_dns_facts.get(), source, *input.snapshot);
  }
  ctx.source = source;
  return ctx;
}

std::vector<ResolvedPolicyRoute> DNSRelayAllowedAnswerRoutes(std::string_view local_node_id,
                                                             std::string_view relay_node_id,
                                                             const SourceKey& key,
                                                             const ResolvedPolicySnapshot& snapshot,
                                                             std::string_view network_id) {
  const std::string_view local = base::TrimSpace(local_node_id);
  const std::string_view relay = base::TrimSpace(relay_node_id);
  const std::string_view network = base::TrimSpace(network_id);
  const SourceKey source = key.Normalized();
  if (local.empty() || relay.empty() || local == relay || network.empty() ||
      source.type == kSourceAny || source.id.empty()) {
    return {};
  }
  std::string_view next_hop;
  if (local == snapshot.local_node_id) {
    next_hop = relay;
  } else if (relay == snapshot.local_node_id) {
    next_hop = local;
  } else {
    return {};
  }
  std::vector<ResolvedPolicyRoute> taken;
  bool leads_there = false;
  for (const ResolvedPolicyRoute& route : snapshot.OperationalRoutes()) {
    if (route.src_node_id != local || route.dst_node_id != relay ||
        route.next_hop_peer_id != next_hop || route.dst.type != kSourceNet ||
        SourceKeyFromSubject(route.src.type, route.src.id) != source) {
      continue;
    }
    if (std::none_of(route.dst_prefixes.begin(), route.dst_prefixes.end(),
                     [](const base::Prefix& p) { return p.IsValid(); })) {
      continue;
    }
    if (base::TrimSpace(route.dst.id) == network) leads_there = true;
    taken.push_back(route);
  }
  if (!leads_there) return {};
  return taken;
}

std::vector<base::Prefix> DNSRelayAllowedAnswerPrefixes(std::string_view local_node_id,
                                                        std::string_view relay_node_id,
                                                        const SourceKey& source,
                                                        const ResolvedPolicySnapshot& snapshot,
                                                        std::string_view network_id) {
  std::vector<base::Prefix> prefixes;
  for (const ResolvedPolicyRoute& route :
       DNSRelayAllowedAnswerRoutes(local_node_id, relay_node_id, source, snapshot, network_id)) {
    for (const base::Prefix& p : route.dst_prefixes) {
      if (p.IsValid()) prefixes.push_back(p);
    }
  }
  return DerivationDedupePrefixes(std::move(prefixes));
}

std::vector<base::Prefix> DerivationDedupePrefixes(std::vector<base::Prefix> prefixes) {
  if (prefixes.size() < 2) return prefixes;
  std::vector<base::Prefix> out;
  std::set<std::string> seen;
  for (const base::Prefix& p : prefixes) {
    const base::Prefix masked = p.Masked();
    if (seen.insert(masked.String()).second) out.push_back(masked);
  }
  std::sort(out.begin(), out.end(),
            [](const base::Prefix& a, const base::Prefix& b) { return a.String() < b.String(); });
  return out;
}

std::vector<Nameserver> DerivationDedupeNameservers(std::vector<Nameserver> nameservers) {
  if (nameservers.size() < 2) return nameservers;
  std::vector<Nameserver> out;
  std::set<std::string> seen;
  for (Nameserver& ns : nameservers) {
    const std::string key =
        fmt::format("{}|{}|{}|{}|{}|{}", ns.peer_serial, ns.network_id, ns.addr.String(),
                    fmt::join(ns.match_domains, ","), fmt::join(ns.search_domains, ","),
                    fmt::join(ns.reverse_zones, ","));
    if (seen.insert(key).second) out.push_back(std::move(ns));
  }
  return out;
}

std::string DerivationNormalizeDNSLabel(std::string_view label) {
  const std::string lower = base::ToLower(base::TrimSpace(label));
  std::string out;
  for (const char c : lower) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (keep && (c != '-' || (!out.empty() && out.back() != '-'))) {
      out.push_back(c);
    } else if (!keep && !out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > 63) {
    out.resize(63);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

std::string DerivationNormalizeOrganizationDomain(std::string_view domain) {
  std::string text(base::TrimSpace(base::ToLower(domain)));
  if (!text.empty() && text.back() == '.') text.pop_back();
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    std::string label =
        DerivationNormalizeDNSLabel(std::string_view(text).substr(start, dot - start));
    if (!label.empty()) labels.push_back(std::move(label));
    start = dot + 1;
  }
  return fmt::format("{}", fmt::join(labels, "."));
}

std::string DerivationNodeRecordHostname(std::string_view node_id, std::string_view domain,
                                         const std::map<std::string, std::string>& names) {
  const std::string id(base::TrimSpace(node_id));
  const std::string dom = DerivationNormalizeOrganizationDomain(domain);
  if (id.empty() || dom.empty()) return {};
  if (auto it = names.find(id); it != names.end() && !base::TrimSpace(it->second).empty()) {
    const std::string name = DerivationNormalizeOrganizationDomain(it->second);
    if (!name.empty()) {
      return name.find('.') != std::string::npos ? name : fmt::format("{}.{}", name, dom);
    }
  }
  const std::string label = DerivationNormalizeDNSLabel(id);
  return label.empty() ? std::string() : fmt::format("{}.{}", label, dom);
}

std::vector<DNSRecord> DerivationDedupeDNSRecords(std::vector<DNSRecord> records) {
  if (records.size() < 2) return records;
  std::vector<DNSRecord> out;
  std::set<std::string> seen;
  for (DNSRecord& r : records) {
    const std::string name = base::ToLower(base::TrimSpace(r.name));
    std::string type(base::TrimSpace(r.record_type));
    for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string value = base::ToLower(base::TrimSpace(r.value));
    if (name.empty() || type.empty() || value.empty()) continue;
    if (seen.insert(name + "|" + type + "|" + value).second) out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const DNSRecord& a, const DNSRecord& b) {
    return std::tie(a.name, a.record_type, a.value) < std::tie(b.name, b.record_type, b.value);
  });
  return out;
}

}  // namespace cv::component::dns
