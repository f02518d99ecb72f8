#include "pkg/runtime/component/dns/relay_service.h"

#include <utility>

#include "base/strings.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/runtime/component/dns/derivation.h"
#include "pkg/runtime/component/dns/names.h"
#include "pkg/runtime/component/dns/simple_store.h"

namespace cv::component::dns {

const base::Error ErrDNSProxyRequestRefused = base::Error::New("DNS proxy request refused");
const base::Error ErrDNSProxyUpstreamFailed = base::Error::New("DNS proxy upstream failed");

namespace {

RelayQueryResult Refused(std::string reason) {
  RelayQueryResult r;
  r.error = base::Error::From(std::make_shared<DNSProxyFailure>(reason, ErrDNSProxyRequestRefused));
  r.refusal_reason = std::move(reason);
  return r;
}

// The usable peer at the requester's address (IPv4-mapped counts as IPv4); its trimmed ID.
std::string RequestingPeer(const connectivity::ResolvedPolicySnapshot& snapshot,
                           const base::Addr& requester) {
  const base::Addr want = requester.Unmap();
  for (const connectivity::ResolvedPeer& p : snapshot.peers) {
    if (!p.tunnel_configured || !p.address.IsValid() ||
        p.link_state != connectivity::kPeerLinkStateUp) {
      continue;
    }
    if (p.address.Unmap() == want) return std::string(base::TrimSpace(p.node_id));
  }
  return {};
}

}  // namespace

bool RelayQueryRequestAllowed(const dnsmsg::Message& q) {
  if (q.header.response || q.header.opcode != dnsmsg::kOpcodeQuery ||
      q.header.rcode != dnsmsg::kRcodeSuccess || q.question.size() != 1) {
    return false;
  }
  const dnsmsg::Question& question = q.question.front();
  if (question.klass != dnsmsg::kClassIN || question.type == dnsmsg::kDNSTypeOPT) return false;
  return question.type < dnsmsg::kDNSTypeTKEY || question.type > dnsmsg::kDNSTypeAXFR;
}

std::vector<std::string> LocalResolverTransports(std::string_view transport) {
  const std::string t = base::ToLower(base::TrimSpace(transport));
  if (t == "tcp" || t == "udp") return {t};
  return {"udp", "tcp"};
}

std::vector<Nameserver> RelayQueryNameservers(
    const std::vector<runshared::LocalNetworkFacts>& networks, std::string_view network_id,
    const std::vector<base::Prefix>& allowed) {
  const std::string_view want = base::TrimSpace(network_id);
  std::vector<Nameserver> out;
  for (const runshared::LocalNetworkFacts& n : networks) {
    if (base::TrimSpace(n.network_id) != want || !n.dns) continue;
    for (const runshared::LocalNetworkDNSResolver& r : n.dns->resolvers) {
      if (!r.healthy) continue;
      base::Result<base::Addr> addr = base::ParseAddr(base::TrimSpace(r.address));
      if (!addr.ok()) continue;
      Nameserver ns;
      ns.network_id = std::string(network_id);
      ns.addr = base::AddrPort(addr->Unmap(), r.port == 0 ? 53 : r.port);
      ns.match_domains = NormalizeDNSSuffixSlice(n.dns->match_domains);
      ns.reverse_zones = NormalizeDNSSuffixSlice(n.dns->reverse_zones);
      ns.search_domains = NormalizeDNSSuffixSlice(r.search_domains.empty() ? n.dns->search_domains
                                                                           : r.search_domains);
      ns.transports = LocalResolverTransports(r.transport);
      ns.allowed_ips = DerivationDedupePrefixes(allowed);
      out.push_back(std::move(ns));
    }
  }
  return DerivationDedupeNameservers(std::move(out));
}

DNSRelayTraceMetadata DNSRelayTraceMetadataFromQuery(const QueryTrace* trace,
                                                     const base::Error& err) {
  DNSRelayTraceMetadata m;
  if (err) {
    const DNSProxyFailure* failure = err.As<DNSProxyFailure>();
    m.failure_reason = failure ? failure->reason() : "route-not-authorized";
  }
  m.complete = true;
  if (trace == nullptr) return m;
  for (const QueryTraceResolverLine& line : trace->resolver) {
    for (const std::string& step : line.steps) {
      const std::size_t eq = step.find('=');
      if (eq == std::string::npos) continue;
      const std::string_view key = base::TrimSpace(std::string_view(step).substr(0, eq));
      if (key == "ns" || key.find(':') == std::string_view::npos) continue;
      std::string_view endpoint = key.substr(0, key.find('+'));
      endpoint = endpoint.substr(0, endpoint.find('@'));
      m.attempts.push_back({std::string(base::TrimSpace(endpoint)),
                            std::string(base::TrimSpace(std::string_view(step).substr(eq + 1)))});
    }
  }
  return m;
}

RelayQueryResult ResolveRelayQuery(const base::Context& ctx, const RelayRequestInputs& inputs,
                                   const base::Addr& requester, const dnsmsg::Message& query,
                                   bool trace_wanted, const DNSProxySelector& selector) {
  if (!RelayQueryRequestAllowed(query)) return Refused("unsupported-query");
  const connectivity::ResolvedPolicySnapshot& snapshot = *inputs.snapshot;
  const std::string peer = RequestingPeer(snapshot, requester);
  if (peer.empty()) return Refused("unknown-peer");
  const std::vector<base::Prefix> allowed = DNSRelayAllowedAnswerPrefixes(
      peer, snapshot.local_node_id, selector.source, snapshot, selector.network_id);
  if (allowed.empty()) return Refused("route-not-authorized");
  std::vector<Nameserver> lan =
      RelayQueryNameservers(inputs.local_networks, selector.network_id, allowed);
  if (lan.empty()) return Refused("no-eligible-resolver");

  std::shared_ptr<NameserverStore> store = NewSimpleNameserverStore(inputs.lan_exchange);
  store->SetAnswerPolicyRejected(inputs.rejected);
  store->Update(selector.source, lan);
  RelayQueryResult out;
  if (trace_wanted) {
    out.trace = NewQueryTrace();
    BeginResolver(out.trace.get(), 0, selector.source, "relay");
  }
  StageResult r = store->Resolve(ctx, query, out.trace.get());
  if (r.reply && !r.error) {
    out.reply = std::move(r.reply);
    return out;
  }
  out.error = base::Error::From(
      std::make_shared<DNSProxyFailure>("upstream-failure", ErrDNSProxyUpstreamFailed));
  return out;
}

}  // namespace cv::component::dns
