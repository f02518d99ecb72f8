// The node-to-node relay side as the server uses it: reading the private selector option of a
// peer's query, resolving the query on the peer's behalf, attaching the relay trace, and the
// exchange that sends a query through a relaying peer. Implemented by the relay package; safe
// from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/runtime/component/dns/query_trace.h"
#include "pkg/runtime/component/dns/records.h"
#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns {

class SourceResolverManager;

// The EDNS0 option that carries the selector between nodes.
inline constexpr std::uint16_t kDNSProxyOptionCode = 65001;

struct SelectorExtraction {
  DNSProxySelector selector;
  dnsmsg::Message query;  // the query without the private option
};

struct RelayQueryResult {
  std::optional<dnsmsg::Message> reply;
  std::unique_ptr<QueryTrace> trace;
  base::Error error;
  // Present when the relay refused the request: its reason ("unknown-peer", ...), empty when
  // it gave none.
  std::optional<std::string> refusal_reason;
};

class DNSRelay {
 public:
  virtual ~DNSRelay() = default;
  // Fails for no or several private options or an unreadable selector.
  virtual base::Result<SelectorExtraction> ExtractDNSProxySelector(
      const dnsmsg::Message& query) = 0;
  virtual RelayQueryResult ResolveRelayQuery(const base::Context& ctx,
                                             SourceResolverManager& manager,
                                             const base::Addr& client, const dnsmsg::Message& query,
                                             bool trace, const DNSProxySelector& selector) = 0;
  // Puts the relay trace of trace and error into message; on failure message is unchanged.
  virtual base::Error AttachRelayTrace(dnsmsg::Message& message, const QueryTrace* trace,
                                       const base::Error& error) = 0;
  virtual NameserverExchange RemoteRelayExchange() = 0;
};

}  // namespace cv::component::dns
