// The relay side of node-to-node DNS: deciding whether a peer's proxied query may be resolved
// here (query shape, requesting peer, route authorisation), which LAN resolvers of the requested
// network may answer it and within which prefixes, resolving it through a store made for this
// request, and the relay trace sent back. Runs on the serving task of the request; shares
// nothing between requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/runtime/component/dns/dns_proxy.h"
#include "pkg/runtime/component/dns/query_trace.h"
#include "pkg/runtime/component/dns/relay.h"
#include "pkg/runtime/component/dns/resolver_manager.h"

namespace cv::component::dns {

// The base errors of a relay's refusal and of its failure to get an answer.
extern const base::Error ErrDNSProxyRequestRefused;  // "DNS proxy request refused"
extern const base::Error ErrDNSProxyUpstreamFailed;  // "DNS proxy upstream failed"

// A refusal or failure with its reason word ("unknown-peer", "upstream-failure", ...); reads as
// and wraps its base error.
class DNSProxyFailure final : public base::ErrorPayload {
 public:
  DNSProxyFailure(std::string reason, base::Error err)
      : reason_(std::move(reason)), err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::span<const base::Error> Causes() const override { return {&err_, 1}; }
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
  base::Error err_;
};

// A plain single-question IN query of a type other than OPT, TKEY, TSIG, IXFR and AXFR.
bool RelayQueryRequestAllowed(const dnsmsg::Message& query);

// "tcp" or "udp" alone when the text says so, else both.
std::vector<std::string> LocalResolverTransports(std::string_view transport);

// The healthy LAN resolvers of the network, answering within allowed.
std::vector<Nameserver> RelayQueryNameservers(
    const std::vector<runshared::LocalNetworkFacts>& networks, std::string_view network_id,
    const std::vector<base::Prefix>& allowed);

// The attempts of the trace's upstream steps and the failure reason of err.
DNSRelayTraceMetadata DNSRelayTraceMetadataFromQuery(const QueryTrace* trace,
                                                     const base::Error& err);

// Resolves a peer's query for the selector; refusals carry their reason.
RelayQueryResult ResolveRelayQuery(const base::Context& ctx, const RelayRequestInputs& inputs,
                                   const base::Addr& requester, const dnsmsg::Message& query,
                                   bool trace_wanted, const DNSProxySelector& selector);

}  // namespace cv::component::dns
