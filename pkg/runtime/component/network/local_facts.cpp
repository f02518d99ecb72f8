// The local network facts: one collection, run under local_facts_collection_mu_.
#include "pkg/runtime/component/network/local_facts.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/runtime/component/network/component.h"

namespace cv::component::network {
namespace {

constexpr std::string_view kAgentResolverSource = "corvanet";

const runshared::DiscoveredInterface* NetworkInterfaceForPrefix(
    const runshared::DiscoveredNetworkFacts& facts, const base::Prefix& network) {
  if (!facts.interfaces) return nullptr;
  for (const runshared::DiscoveredInterface& interface : *facts.interfaces) {
    if (interface.is_loopback || interface.is_internal) continue;
    for (const std::string& address : interface.addresses) {
      base::Result<base::Prefix> parsed = base::ParsePrefix(address);
      if (parsed.ok() && network.Contains(parsed->Addr())) return &interface;
    }
  }
  return nullptr;
}

void AppendNew(std::vector<std::string>& list, std::set<std::string>& seen, std::string text) {
  if (seen.insert(text).second) list.push_back(std::move(text));
}

}  // namespace

void Component::RefreshLocalNetworkFacts() { CollectAndStoreLocalFacts(); }

std::vector<runshared::LocalNetworkFacts> Component::GetLocalNetworkFacts() const {
  base::ReaderLock lock(mu_);
  return local_facts_;
}

bool Component::AcceptResolver(const base::Prefix& network, const std::string& network_text,
                               const platdns::Resolver& resolver) const {
  const base::Addr address = resolver.entry.Addr().Unmap();
  const std::string address_text = resolver.entry.Addr().String();
  const bool in_range = network.Contains(address);
  bool via_underlay = false;
  bool default_route = false;
  std::string routed_if;
  if (!in_range && networking_) {
    base::Result<platnet::RouteDecision> decision =
        networking_->RouteTo(base::Background(), platnet::RouteTarget(address));
    if (!decision.ok()) {
      log().Debugf("Network: DNS resolver {} route lookup failed for network {}: {}", address_text,
                   network_text, decision.error());
    } else {
      routed_if = std::string(base::TrimSpace(decision->interface_name));
      via_underlay = !routed_if.empty();
      default_route = decision->is_os_default;
    }
  }
  const bool accepted = in_range || via_underlay;
  log().Debugf(
      "Network: {} DNS resolver {} (source={}) for {} (inRange={} viaUnderlay={} routedIf={} "
      "defaultRoute={})",
      accepted ? "accepted" : "rejecting", address_text, resolver.source, network_text, in_range,
      via_underlay, base::Quote(routed_if), default_route);
  return accepted;
}

runshared::LocalNetworkFacts Component::CollectNetworkFact(
    const runshared::DiscoveredNetworkFacts& discovered, const std::string& network_id,
    const std::string& address, const std::vector<platdns::Resolver>& resolvers,
    const std::string& applier_name) const {
  runshared::LocalNetworkFacts fact{network_id, address, "", "", nullptr};
  base::Result<base::Prefix> parsed = base::ParsePrefix(address);
  if (!parsed.ok()) return fact;
  const base::Prefix network = parsed->Masked();
  const runshared::DiscoveredInterface* interface = NetworkInterfaceForPrefix(discovered, network);
  if (interface == nullptr) return fact;
  fact.if_name = interface->name;
  for (const runshared::DiscoveredGateway& gateway : interface->gateways) {
    if (!gateway.hardware_addr.empty()) {
      fact.gw_mac = gateway.hardware_addr;
      break;
    }
  }

  auto dns = std::make_shared<runshared::LocalNetworkDNSFacts>();
  std::set<std::string> seen_search;
  std::set<std::string> seen_match;
  for (const platdns::Resolver& resolver : resolvers) {
    if (resolver.source == kAgentResolverSource) continue;
    runshared::LocalNetworkDNSResolver candidate{resolver.entry.Addr().String(),
                                                 resolver.entry.Port(),
                                                 "udp-tcp",
                                                 resolver.source,
                                                 {},
                                                 true};
    for (const std::string& domain : resolver.search_domains) {
      if (std::optional<std::string> normalized = NormalizeDomain(domain)) {
        candidate.search_domains.push_back(*normalized);
        AppendNew(dns->search_domains, seen_search, *normalized);
      }
    }
    for (const std::string& domain : resolver.match_domains) {
      if (std::optional<std::string> normalized = NormalizeDomain(domain)) {
        AppendNew(dns->match_domains, seen_match, *normalized);
      }
    }
    if (AcceptResolver(network, address, resolver)) dns->resolvers.push_back(std::move(candidate));
  }
  if (std::string zone = DeriveReverseZone(network); !zone.empty()) {
    dns->reverse_zones.push_back(std::move(zone));
  }
  dns->observed_at = base::Time::Now();
  dns->confidence = DNSConfidence(applier_name);
  fact.dns = std::move(dns);
  return fact;
}

void Component::CollectAndStoreLocalFacts() {
  base::MutexLock collection(local_facts_collection_mu_);
  runshared::DiscoveredNetworkFacts discovered;
  {
    base::ReaderLock lock(mu_);
    discovered = discovered_facts_;
  }
  std::vector<ResolvedLocalNetwork> served;
  if (std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get()) {
    // Read in place: the networks are a small part of a policy that lists every peer.
    connectivity->ReadResolvedPolicySnapshot(
        [&served](const auto& policy) { served = ResolvedLocalNetworksForFacts(policy); });
  }

  if (served.empty()) {
    bool had_facts;
    {
      base::MutexLock lock(mu_);
      had_facts = !local_facts_.empty();
      local_facts_.clear();
      if (had_facts) PublishNetworkChangedLocked();
    }
    if (had_facts) {
      log().Debug(
          "Network: local DNS facts cleared (no controller-validated local networks), marking "
          "report as pending");
      RestoreState();
    }
    return;
  }

  std::vector<platdns::Resolver> resolvers;
  std::string applier_name;
  if (dns_) {
    if (base::Result<std::vector<platdns::Resolver>> listed = dns_->GetDNSResolvers();
        listed.ok()) {
      resolvers = std::move(*listed);
    }
    applier_name = dns_->GetDNSApplierName();
  }

  std::vector<runshared::LocalNetworkFacts> facts;
  for (const ResolvedLocalNetwork& network : served) {
    facts.push_back(CollectNetworkFact(discovered, network.network_id, network.address, resolvers,
                                       applier_name));
  }

  bool differ;
  {
    base::MutexLock lock(mu_);
    differ = !EqualLocalFactsIgnoringObservedAt(local_facts_, facts);
    local_facts_ = facts;
    if (differ) PublishNetworkChangedLocked();
  }
  if (!differ) return;

  log().Debugf(
      "Local network facts collected: {} validated local network(s), {} system DNS "
      "resolver(s) from {}",
      facts.size(), resolvers.size(), base::Quote(applier_name));
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const runshared::LocalNetworkFacts& fact = facts[i];
    log().Debugf("  [{}] {}: ifName={} gwMac={} dns={}", i, fact.address, fact.if_name, fact.gw_mac,
                 fact.dns != nullptr);
    if (!fact.dns) continue;
    for (std::size_t j = 0; j < fact.dns->resolvers.size(); ++j) {
      const runshared::LocalNetworkDNSResolver& resolver = fact.dns->resolvers[j];
      log().Debugf("    resolver[{}]: {}:{} (source={})", j, resolver.address, resolver.port,
                   resolver.source);
    }
    if (fact.dns->reverse_zones.empty()) {
      log().Debug("    reverseZones: none");
    } else {
      log().Debugf("    reverseZones: {}", fmt::join(fact.dns->reverse_zones, ", "));
    }
    if (!fact.dns->search_domains.empty()) {
      log().Debugf("    searchDomains: {}", fmt::join(fact.dns->search_domains, ", "));
    }
  }
  log().Debug("Network: local DNS facts changed, marking report as pending");
  RestoreState();
}

}  // namespace cv::component::network
