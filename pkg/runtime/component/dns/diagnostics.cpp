#include "pkg/runtime/component/dns/diagnostics.h"

#include <fmt/format.h>

#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/runtime/component/dns/derivation.h"
#include "pkg/runtime/runshared/diagnostics/dns_diagnostics_order.h"
#include "pkg/runtime/runshared/diagnostics/dns_display.h"
#include "pkg/runtime/runshared/diagnostics/dns_resolver_select.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::dns {
namespace rs = runshared;

std::string DNS::ApplierName() const {
  return options_.dns_manager ? options_.dns_manager->GetDNSApplierName() : std::string();
}

namespace {

constexpr std::uint16_t kDefaultDNSPort = 53;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::uint16_t PortOr53(std::uint16_t port) { return port == 0 ? kDefaultDNSPort : port; }

std::string SubjectOrAny(std::string_view type, std::string_view id) {
  std::string s = DNSRuleSubject(type, id);
  return s.empty() ? std::string(kSourceAny) : s;
}

std::vector<rs::DNSSystemResolverSnapshot> SystemResolversOf(const std::vector<Nameserver>& list) {
  std::vector<rs::DNSSystemResolverSnapshot> out;
  for (const Nameserver& ns : list) {
    rs::DNSSystemResolverSnapshot s;
    s.addr = ns.addr.String();
    for (const std::string& d : ns.match_domains) s.suffixes.push_back("M:" + d);
    for (const std::string& d : ns.search_domains) s.suffixes.push_back("S:" + d);
    for (const std::string& d : ns.reverse_zones) s.suffixes.push_back("R:" + d);
    out.push_back(std::move(s));
  }
  return out;
}

rs::DNSStatusSnapshot StatusOf(const DNS& server, const DNSManagerDiagnosticState& capture,
                               const rs::TunnelSnapshot& tunnel) {
  rs::DNSStatusSnapshot s;
  s.applier_name = server.ApplierName();
  s.dns_proxy_ready = server.DNSProxyReadySnapshot();
  s.dns_proxy_last_error = server.DNSProxyLastError();
  s.listen_addrs.push_back(kServiceAddr.String());
  if (const base::Addr node = server.TunnelNodeAddr(); node.IsValid()) {
    s.listen_addrs.push_back(fmt::format("{}:{}", node.String(), kNodeAddrPort));
  }
  s.requests_per_sec = server.QueryRate();
  std::tie(s.system_resolver_registered, s.system_resolver_last_error) =
      server.SystemResolverSnapshot();
  s.system_resolvers = SystemResolversOf(capture.local_dns_entries);
  s.tunnel_state = tunnel.state.empty() ? std::string(rs::kTunnelStateDown) : tunnel.state;
  s.tunnel_interface = tunnel.interface_name;
  if (tunnel.address.IsValid()) s.tunnel_address = tunnel.address.String();
  return s;
}

std::vector<rs::DNSAdvertisedResolverSnapshot> AdvertisedOf(
    const msg::NullableList<msg::DNSResolver>& resolvers) {
  std::vector<rs::DNSAdvertisedResolverSnapshot> out;
  if (!resolvers) return out;
  for (const msg::DNSResolver& r : *resolvers) {
    out.push_back({Trimmed(r.address), PortOr53(r.port), r.transports, Trimmed(r.source),
                   r.priority, rs::NormalizeDNSDomainList(r.search_domains)});
  }
  rs::SortDNSRecords(out);
  return out;
}

std::vector<rs::DNSRelayNodeSnapshot> RelayNodesOf(const DNSManagerDiagnosticState& capture) {
  std::vector<rs::DNSRelayNodeSnapshot> out;
  if (!capture.requested_dns_facts || !capture.requested_dns_facts->facts) return out;
  const std::string local_id = Trimmed(capture.snapshot->local_node_id);
  for (const msg::DNSFactRequested& fact : *capture.requested_dns_facts->facts) {
    rs::DNSRelayNodeSnapshot r;
    r.relay_node_id = Trimmed(fact.node.serial);
    r.is_self = !r.relay_node_id.empty() && r.relay_node_id == local_id;
    r.network_id = Trimmed(fact.network.id);
    r.resolvers = AdvertisedOf(fact.resolvers);
    r.match_domains = rs::NormalizeDNSDomainList(fact.match_domains);
    r.search_domains = rs::NormalizeDNSDomainList(fact.search_domains);
    r.reverse_zones = rs::NormalizeDNSDomainList(fact.reverse_zones);
    const std::optional<connectivity::ResolvedPeer> peer =
        r.relay_node_id.empty() ? std::nullopt : capture.snapshot->PeerByID(r.relay_node_id);
    if (r.is_self) {
      r.unavailable_reason = "local-node";
    } else if (!peer) {
      r.unavailable_reason = "unknown-peer";
    } else if (!peer->address.IsValid()) {
      r.unavailable_reason = "missing-tunnel-address";
    } else {
      r.proxy_addr = rs::DNSEndpointText(peer->address, kDefaultDNSPort);
      if (!peer->tunnel_configured || peer->link_state != connectivity::kPeerLinkStateUp) {
        r.unavailable_reason = "peer-unusable";
      } else if (r.resolvers.empty()) {
        r.unavailable_reason = "no-advertised-resolvers";
      } else {
        r.usable = true;
      }
    }
    out.push_back(std::move(r));
  }
  rs::SortDNSRecords(out);
  return out;
}

std::vector<rs::DNSRelayNetworkSnapshot> RelayNetworksOf(const DNSManagerDiagnosticState& capture) {
  std::vector<rs::DNSRelayNetworkSnapshot> out;
  for (const rs::LocalNetworkFacts& fact : capture.local_network_facts) {
    rs::DNSRelayNetworkSnapshot n;
    n.network_id = Trimmed(fact.network_id);
    n.network_prefix = Trimmed(fact.address);
    n.interface_name = Trimmed(fact.if_name);
    if (const std::shared_ptr<const rs::LocalNetworkDNSFacts>& dns = fact.dns) {
      if (!dns->observed_at.IsZero()) n.observed_at = dns->observed_at;
      n.confidence = Trimmed(dns->confidence);
      n.match_domains = rs::NormalizeDNSDomainList(dns->match_domains);
      n.search_domains = rs::NormalizeDNSDomainList(dns->search_domains);
      n.reverse_zones = rs::NormalizeDNSDomainList(dns->reverse_zones);
      for (const rs::LocalNetworkDNSResolver& r : dns->resolvers) {
        n.resolvers.push_back({Trimmed(r.address), PortOr53(r.port), r.healthy,
                               Trimmed(r.transport), Trimmed(r.source),
                               rs::NormalizeDNSDomainList(r.search_domains)});
      }
      rs::SortDNSRecords(n.resolvers);
    }
    out.push_back(std::move(n));
  }
  rs::SortDNSRecords(out);
  return out;
}

rs::DNSProxyMetricsSnapshot ProxyMetricsOf(const DNSProxyMetrics& m) {
  rs::DNSProxyMetricsSnapshot s;
  const auto& q = m.requester;
  s.requester = {q.messages_sent.load(), q.replies_received.load(), q.transport_failures.load(),
                 q.tcp_retries.load(), q.answer_policy_rejections.load()};
  const auto& r = m.relay;
  s.relay.messages_received = r.messages_received.load();
  s.relay.messages_authorized = r.messages_authorized.load();
  s.relay.upstream_replies_returned = r.upstream_replies_returned.load();
  s.relay.requests_refused = r.requests_refused.load();
  s.relay.upstream_failures = r.upstream_failures.load();
  s.relay.answer_policy_rejections = r.answer_policy_rejections.load();
  s.relay.refusals = {r.malformed_selector.load(), r.unsupported_query.load(),
                      r.unknown_peer.load(), r.route_not_authorized.load(),
                      r.no_eligible_resolver.load()};
  return s;
}

rs::DNSSourceUpstreamSnapshot UpstreamOf(const Nameserver& ns) {
  rs::DNSSourceUpstreamSnapshot u;
  u.kind = ns.proxy ? "remote-relay" : "system";
  u.endpoint = ns.addr.String();
  u.relay_node_id = ns.peer_serial;
  u.network_id = ns.network_id;
  u.transports = ns.transports;
  u.match_domains = ns.match_domains;
  u.search_domains = ns.search_domains;
  u.reverse_zones = ns.reverse_zones;
  u.allowed_prefix_count = static_cast<std::int64_t>(ns.allowed_ips.size());
  return u;
}

std::vector<rs::DNSSourceUpstreamSnapshot> UpstreamsOf(const std::vector<Nameserver>& list) {
  std::vector<rs::DNSSourceUpstreamSnapshot> out;
  for (const Nameserver& ns : list) out.push_back(UpstreamOf(ns));
  return out;
}

std::vector<rs::DNSSourceNetworkZoneSnapshot> ZonesOf(
    const std::vector<NetworkZoneBinding>& zones) {
  std::vector<rs::DNSSourceNetworkZoneSnapshot> out;
  for (const NetworkZoneBinding& z : zones) {
    rs::DNSSourceNetworkZoneSnapshot s;
    s.network_id = z.network_id;
    s.domain = z.domain;
    for (const NetworkInventoryViewKey& v : z.views) {
      s.views.push_back({v.provider_node_id, "", v.target_id});
    }
    s.permitted_prefix_count = static_cast<std::int64_t>(z.permitted_prefixes.size());
    s.connectivity_generation = z.connectivity_generation;
    out.push_back(std::move(s));
  }
  return out;
}

rs::DNSProxyReference ProxyReferenceOf(const SourceResolverProxyReference& r) {
  return {r.relay_node_id, "", r.network_id, "", r.proxy_addr};
}

rs::DNSSourceResolverSnapshot ResolverOf(const SourceResolverSnapshot& r, bool details) {
  rs::DNSSourceResolverSnapshot s;
  s.id = r.id;
  s.source = SubjectOrAny(r.source.type, r.source.id);
  s.implementation = r.implementation;
  s.requests_per_sec = r.requests_per_second;
  for (const DNSRecord& rec : r.local_records) {
    s.local_records.push_back({rec.name, rec.record_type, rec.value});
  }
  rs::SortDNSRecords(s.local_records);
  s.upstreams = UpstreamsOf(r.remote_resolvers);
  rs::SortDNSRecords(s.upstreams);
  s.upstream_count = static_cast<std::int64_t>(s.upstreams.size());
  s.network_zones = ZonesOf(r.network_zones);
  if (r.next_resolver_source) {
    s.next_resolver = SubjectOrAny(r.next_resolver_source->type, r.next_resolver_source->id);
    s.next_resolver_impl = r.next_resolver_impl;
  }
  for (const SourceResolverCachedQueryEntry& e : r.cached_queries) {
    ++(e.network_inventory ? s.network_inventory_cache_entry_count : s.response_cache_entry_count);
    if (details) s.cached_queries.push_back({e.query_key, e.expires_at, e.network_inventory});
  }
  s.adaptive_cache_entry_count = static_cast<std::int64_t>(r.adaptive_cache.size());
  if (details) {
    for (const SourceResolverAdaptiveCacheEntry& e : r.adaptive_cache) {
      rs::DNSAdaptiveCacheEntry a;
      a.query_name = e.query_name;
      if (e.preferred_proxy) a.preferred_proxy = ProxyReferenceOf(*e.preferred_proxy);
      for (const SourceResolverProxyReference& f : e.failed_proxies) {
        a.failed_proxies.push_back(ProxyReferenceOf(f));
      }
      a.last_used_at = e.last_used_at;
      s.adaptive_cache.push_back(std::move(a));
    }
  }
  return s;
}

std::vector<rs::DNSSourceResolverSnapshot> ResolversOf(const DNSManagerDiagnosticState& capture,
                                                       bool details) {
  std::vector<rs::DNSSourceResolverSnapshot> out;
  for (const SourceResolverSnapshot& r : capture.resolvers) out.push_back(ResolverOf(r, details));
  rs::SortDNSRecords(out);
  return out;
}

rs::DNSEffectiveResolutionSnapshot EffectiveOf(const DNSManagerDiagnosticState& capture) {
  const std::string local_id = Trimmed(capture.snapshot->local_node_id);
  const SourceKey source = local_id.empty() ? SourceKey{std::string(kSourceAny), {}}
                                            : SourceKey{std::string(kSourceNode), local_id};
  const SourceResolverContext effective =
      DeriveSourceResolverContext(source, capture.derivation_input);
  const SourceResolverContext any =
      DeriveSourceResolverContext(SourceKey{std::string(kSourceAny), {}}, capture.derivation_input);
  rs::DNSEffectiveResolutionSnapshot e;
  e.source = SubjectOrAny(source.type, source.id);
  e.local_record_count = static_cast<std::int64_t>(effective.local_records.size());
  e.network_zones = ZonesOf(effective.network_zones);
  e.relay_upstreams = UpstreamsOf(effective.remote_resolvers);
  const msg::DNSFactsRequested* facts = capture.requested_dns_facts.get();
  for (rs::DNSSourceUpstreamSnapshot& u : e.relay_upstreams) {
    if (u.kind != "remote-relay" || facts == nullptr || !facts->facts) continue;
    for (const msg::DNSFactRequested& fact : *facts->facts) {
      if (Trimmed(fact.node.serial) == u.relay_node_id &&
          Trimmed(fact.network.id) == u.network_id) {
        u.advertised_resolvers = AdvertisedOf(fact.resolvers);
        break;
      }
    }
  }
  e.system_upstreams = UpstreamsOf(any.remote_resolvers);
  return e;
}

std::vector<rs::DNSNetworkInventoryZoneSnapshot> InventoryOf(const DNS& server) {
  std::shared_ptr<SourceResolverManager> manager = server.SourceResolvers();
  std::vector<rs::DNSNetworkInventoryZoneSnapshot> out;
  if (!manager || !manager->network_inventory()) return out;
  for (const NetworkInventoryZoneDiagnostic& z : manager->network_inventory()->Snapshot()) {
    rs::DNSNetworkInventoryZoneSnapshot zone;
    zone.network_id = z.network_id;
    zone.domain = z.domain;
    for (const NetworkInventoryViewDiagnostic& v : z.views) {
      zone.views.push_back({v.key.provider_node_id, "", v.key.target_id, v.device_count,
                            v.inventory_generation, v.last_success, v.expires_at, v.valid,
                            v.refreshing, v.last_error});
    }
    out.push_back(std::move(zone));
  }
  return out;
}

// The names of one snapshot's identifiers.
class SnapshotNamer {
 public:
  explicit SnapshotNamer(const DNSDiagnosticsEnvironment& env) : security_(env.security.get()) {
    if (env.catalog) {
      for (const rs::NodeCatalogEntry& e : env.catalog->nodes) {
        if (std::string id = Trimmed(e.node_id); !id.empty()) catalog_.emplace(id, &e);
      }
    }
  }

  void Name(rs::DNSSnapshot& s) const {
    rs::DNSEffectiveResolutionSnapshot& e = s.effective_resolution;
    e.source_name = Source(e.source);
    for (rs::DNSSourceUpstreamSnapshot& u : e.relay_upstreams) Name(u);
    for (rs::DNSSourceNetworkZoneSnapshot& z : e.network_zones) Name(z);
    for (rs::DNSTraceSourceSnapshot& t : s.trace_sources) {
      auto [type, id] = Split(t.source);
      t.source_name = Entity(type, id);
    }
    for (rs::DNSRelayNodeSnapshot& r : s.relay_nodes) {
      r.relay_node_name = Node(r.relay_node_id);
      r.network_name = Entity("net", r.network_id);
      auto it = catalog_.find(Trimmed(r.relay_node_id));
      if (it != catalog_.end() && it->second->is_self) r.is_self = true;
    }
    for (rs::DNSRelayNetworkSnapshot& n : s.relay_networks) {
      n.network_name = Entity("net", n.network_id);
    }
    for (rs::DNSSourceResolverSnapshot& r : s.resolvers.resolvers) Name(r);
    for (rs::DNSNetworkInventoryZoneSnapshot& z : s.network_inventory) {
      z.network_name = Entity("net", z.network_id);
      for (rs::DNSNetworkInventoryViewSnapshot& v : z.views) {
        v.provider_node_name = Node(v.provider_node_id);
      }
    }
  }

  void Name(rs::DNSSourceResolverSnapshot& r) const {
    r.source_name = Source(r.source);
    for (rs::DNSSourceUpstreamSnapshot& u : r.upstreams) Name(u);
    for (rs::DNSSourceNetworkZoneSnapshot& z : r.network_zones) Name(z);
    for (rs::DNSAdaptiveCacheEntry& a : r.adaptive_cache) {
      if (a.preferred_proxy) Name(*a.preferred_proxy);
      for (rs::DNSProxyReference& f : a.failed_proxies) Name(f);
    }
  }

 private:
  static std::pair<std::string, std::string> Split(std::string_view text) {
    const std::string_view t = base::TrimSpace(text);
    const std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) return {};
    return {Trimmed(t.substr(0, colon)), Trimmed(t.substr(colon + 1))};
  }
  std::string Entity(const std::string& type, const std::string& id) const {
    const std::string t = Trimmed(type);
    const std::string i = Trimmed(id);
    if (security_ == nullptr || t.empty() || i.empty()) return {};
    return Trimmed(security_->GetSecurityEntityName(t, i));
  }
  std::string Node(const std::string& id) const {
    auto it = catalog_.find(Trimmed(id));
    if (it != catalog_.end()) {
      if (std::string name = Trimmed(it->second->name); !name.empty()) return name;
    }
    return Entity("node", id);
  }
  std::string Source(const std::string& text) const {
    auto [type, id] = Split(text);
    return type == kSourceNode ? Node(id) : Entity(type, id);
  }
  void Name(rs::DNSSourceUpstreamSnapshot& u) const {
    u.relay_node_name = Node(u.relay_node_id);
    u.network_name = Entity("net", u.network_id);
  }
  void Name(rs::DNSSourceNetworkZoneSnapshot& z) const {
    z.network_name = Entity("net", z.network_id);
    for (rs::DNSSourceNetworkViewSnapshot& v : z.views) {
      v.provider_node_name = Node(v.provider_node_id);
    }
  }
  void Name(rs::DNSProxyReference& p) const {
    p.relay_node_name = Node(p.relay_node_id);
    p.network_name = Entity("net", p.network_id);
  }

  const rs::SecurityDiagnosticsService* security_;
  std::map<std::string, const rs::NodeCatalogEntry*> catalog_;
};

}  // namespace

std::string DNSRuleSubject(std::string_view type, std::string_view id) {
  const std::string_view t = base::TrimSpace(type);
  const std::string_view i = base::TrimSpace(id);
  return t.empty() || i.empty() ? std::string() : fmt::format("{}:{}", t, i);
}

std::vector<rs::DNSTraceSourceSnapshot> DNSTraceSources(
    const connectivity::ResolvedPolicySnapshot& snapshot) {
  std::vector<rs::DNSTraceSourceSnapshot> out;
  const std::string local_id = Trimmed(snapshot.local_node_id);
  if (local_id.empty()) return out;
  std::map<std::string, bool> operational;  // by source text, ascending
  for (const connectivity::ResolvedPolicyRoute& route : snapshot.DesiredRoutes()) {
    if (route.src_node_id != local_id || Trimmed(route.src.type) != kSourceNet) continue;
    const std::string source = DNSRuleSubject(route.src.type, route.src.id);
    if (source.empty()) continue;
    operational[source] = operational[source] || route.IsOperational();
  }
  for (const auto& [source, ready] : operational) out.push_back({source, "", ready});
  return out;
}

rs::DNSSnapshot BuildDNSSnapshot(const DNS& server, const DNSDiagnosticsEnvironment& env) {
  std::shared_ptr<SourceResolverManager> manager = server.SourceResolvers();
  DNSManagerDiagnosticState capture;
  if (manager) {
    capture = manager->DiagnosticState();
  } else {
    capture.snapshot = std::make_shared<const connectivity::ResolvedPolicySnapshot>();
  }
  rs::DNSSnapshot s;
  s.status = StatusOf(server, capture, env.tunnel);
  s.relay_nodes = RelayNodesOf(capture);
  s.relay_networks = RelayNetworksOf(capture);
  s.proxy_metrics = ProxyMetricsOf(server.proxy_metrics());
  s.resolvers.resolvers = ResolversOf(capture, false);
  s.network_inventory = InventoryOf(server);
  if (manager) {
    s.effective_resolution = EffectiveOf(capture);
  } else {
    s.effective_resolution.source = std::string(kSourceAny);
  }
  s.trace_sources = DNSTraceSources(*capture.snapshot);
  SnapshotNamer(env).Name(s);
  return s;
}

base::Result<rs::DNSSourceResolverSnapshot> BuildDNSResolverSnapshot(
    const DNS& server, const DNSDiagnosticsEnvironment& env, const std::string& selector) {
  std::shared_ptr<SourceResolverManager> manager = server.SourceResolvers();
  if (!manager) return rs::ErrDiagnosticsUnavailable;
  std::vector<rs::DNSSourceResolverSnapshot> resolvers =
      ResolversOf(manager->DiagnosticState(), true);
  base::Result<std::size_t> picked = rs::SelectDNSResolver(resolvers, selector);
  if (!picked.ok()) return picked.error();
  rs::DNSSourceResolverSnapshot r = std::move(resolvers[*picked]);
  SnapshotNamer(env).Name(r);
  return r;
}

base::Result<rs::DNSCacheClearResult> ClearDNSResolverCaches(const DNS& server,
                                                             const DNSDiagnosticsEnvironment& env,
                                                             const std::string& selector,
                                                             const std::string& target) {
  std::shared_ptr<SourceResolverManager> manager = server.SourceResolvers();
  if (!manager) return rs::ErrDiagnosticsUnavailable;
  const std::vector<rs::DNSSourceResolverSnapshot> resolvers =
      BuildDNSSnapshot(server, env).resolvers.resolvers;
  return rs::ClearDNSCaches(resolvers, selector, target,
                            [&](std::uint64_t id, bool response, bool adaptive) {
                              const SourceResolverManager::Cleared c =
                                  manager->ClearResolverCaches(id, response, adaptive);
                              return rs::DNSCacheClearResult{static_cast<std::int64_t>(c.response),
                                                             static_cast<std::int64_t>(c.adaptive)};
                            });
}

}  // namespace cv::component::dns
