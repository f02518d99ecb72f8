#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/strings.h"
#include "pkg/runtime/component/network/local_facts.h"

namespace cv::component::network {
namespace {

void SortUnique(std::vector<std::string>& texts) {
  std::ranges::sort(texts);
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

// Addresses first (IPv4 before IPv6, by value), then other texts in byte order.
int CompareDNSAddresses(const std::string& a, const std::string& b) {
  base::Result<base::Addr> pa = base::ParseAddr(a);
  base::Result<base::Addr> pb = base::ParseAddr(b);
  if (pa.ok() != pb.ok()) return pa.ok() ? -1 : 1;
  if (pa.ok()) return pa->Compare(*pb);
  return a.compare(b);
}

bool ResolverLess(const runshared::LocalNetworkDNSResolver& a,
                  const runshared::LocalNetworkDNSResolver& b) {
  if (int c = CompareDNSAddresses(a.address, b.address); c != 0) return c < 0;
  const auto joined = [](const runshared::LocalNetworkDNSResolver& r) {
    std::string out;
    for (std::size_t i = 0; i < r.search_domains.size(); ++i) {
      if (i > 0) out.push_back('\0');
      out += r.search_domains[i];
    }
    return out;
  };
  return std::make_tuple(a.port, a.transport, a.source, joined(a), a.healthy) <
         std::make_tuple(b.port, b.transport, b.source, joined(b), b.healthy);
}

struct ComparableFact {
  runshared::LocalNetworkFacts fact;
  std::optional<runshared::LocalNetworkDNSFacts> dns;

  friend bool operator==(const ComparableFact& a, const ComparableFact& b) {
    return a.fact.network_id == b.fact.network_id && a.fact.address == b.fact.address &&
           a.fact.if_name == b.fact.if_name && a.fact.gw_mac == b.fact.gw_mac && a.dns == b.dns;
  }
};

ComparableFact NormalizeLocalFactForCompare(const runshared::LocalNetworkFacts& fact) {
  ComparableFact out{fact, std::nullopt};
  if (fact.dns) {
    runshared::LocalNetworkDNSFacts& dns = out.dns.emplace(*fact.dns);
    for (runshared::LocalNetworkDNSResolver& resolver : dns.resolvers) {
      SortUnique(resolver.search_domains);
    }
    std::ranges::sort(dns.resolvers, ResolverLess);
    SortUnique(dns.search_domains);
    SortUnique(dns.match_domains);
    SortUnique(dns.reverse_zones);
    dns.observed_at = {};
  }
  return out;
}

}  // namespace

std::vector<ResolvedLocalNetwork> ResolvedLocalNetworksForFacts(
    const connectivity::ResolvedPolicySnapshot& snapshot) {
  if (snapshot.local_node_id.empty()) return {};
  struct NetworkEntry {
    std::string network_type;
    std::set<base::Prefix> prefixes;
  };
  std::map<std::string, NetworkEntry> entries;
  // The desired entries, in place: a policy lists a route or more for every peer.
  for (const connectivity::ResolvedLocalNetwork& network : snapshot.local_networks) {
    if (network.IsDesired() && !network.network_id.empty()) {
      entries.insert_or_assign(network.network_id, NetworkEntry{network.network_type, {}});
    }
  }
  const auto add = [&](const connectivity::SubjectRef& subject,
                       const std::vector<base::Prefix>& prefixes) {
    if (subject.type != "net") return;
    auto it = entries.find(subject.id);
    if (it == entries.end()) return;
    for (const base::Prefix& prefix : prefixes) it->second.prefixes.insert(prefix.Masked());
  };
  for (const connectivity::ResolvedPolicyRoute& route : snapshot.routes) {
    if (!route.IsDesired()) continue;
    if (route.src_node_id == snapshot.local_node_id) add(route.src, route.src_prefixes);
    if (route.dst_node_id == snapshot.local_node_id) add(route.dst, route.dst_prefixes);
  }
  std::vector<ResolvedLocalNetwork> out;  // the map keeps ids in byte order
  for (const auto& [id, entry] : entries) {
    if (entry.prefixes.empty()) continue;
    std::string smallest;
    for (const base::Prefix& prefix : entry.prefixes) {
      const std::string text = prefix.String();
      if (smallest.empty() || text < smallest) smallest = text;
    }
    out.push_back({id, entry.network_type, smallest});
  }
  return out;
}

std::optional<std::string> NormalizeDomain(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  std::string out = base::ToLower(base::TrimSpace(text));
  if (out.empty() || out == ".") return std::nullopt;
  return out;
}

std::string DeriveReverseZone(const base::Prefix& prefix) {
  if (!prefix.IsValid() || !prefix.Addr().Is4()) return "";
  const int octets = prefix.Bits() / 8;
  if (octets == 0) return "";
  const std::array<std::uint8_t, 4> bytes = prefix.Masked().Addr().As4();
  std::string zone;
  for (int i = octets - 1; i >= 0; --i) zone += std::to_string(bytes[i]) + ".";
  return zone + "in-addr.arpa.";
}

std::string DNSConfidence(std::string_view applier_name) {
  if (applier_name == "resolv.conf") return "resolv-conf";
  if (applier_name == "NetworkManager" || applier_name == "systemd-resolved") {
    return "interface-dhcp";
  }
  return "unknown";
}

bool EqualLocalFactsIgnoringObservedAt(const std::vector<runshared::LocalNetworkFacts>& a,
                                       const std::vector<runshared::LocalNetworkFacts>& b) {
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
    return NormalizeLocalFactForCompare(x) == NormalizeLocalFactForCompare(y);
  });
}

}  // namespace cv::component::network
