// The requester side of node-to-node DNS: a query sent through a relaying peer with the
// selector option, over UDP through the in-tunnel stack, once more over TCP when the reply comes
// back truncated, and handed back without the option. Every length read from the relay is
// checked before use. Blocks the resolving task, bounded by 2 s per connection and the
// caller's deadline; each exchange uses and closes its own connections.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/platform/platstack/conn.h"
#include "pkg/platform/platstack/directions.h"
#include "pkg/runtime/component/dns/dns_proxy.h"
#include "pkg/runtime/component/dns/records.h"
#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns {

// What the requester dials through: the in-tunnel stack.
class DNSProxyTunnelDialer {
 public:
  virtual ~DNSProxyTunnelDialer() = default;
  virtual base::Result<std::unique_ptr<platstack::Conn>> DialUDP(
      const base::Context& ctx, const base::Addr& local, const base::AddrPort& remote,
      platstack::Direction direction) = 0;
  virtual base::Result<std::unique_ptr<platstack::Conn>> DialTCP(
      const base::Context& ctx, const base::Addr& local, const base::AddrPort& remote,
      platstack::Direction direction) = 0;
};

// Counts the requester's traffic; any thread.
class DNSRequesterProxyObserver {
 public:
  virtual ~DNSRequesterProxyObserver() = default;
  virtual void RecordMessageSent() = 0;
  virtual void RecordReplyReceived() = 0;
  virtual void RecordTCPRetry() = 0;
  virtual void RecordTransportFailure() = 0;
};

struct ConnExchange {
  dnsmsg::Message reply;  // without option 65001
  std::optional<DNSRelayTraceMetadata> trace;
};

// One query over one connection; observer may be null.
base::Result<ConnExchange> ExchangeDNSOverConn(const base::Context& ctx,
                                               const dnsmsg::Message& query, platstack::Conn& conn,
                                               bool tcp, DNSRequesterProxyObserver* observer);

// The exchange with the relay behind ns, from local; dialer and observer may be null.
ExchangeResult ExchangeWithRemoteRelayDialerObserved(
    const base::Context& ctx, const dnsmsg::Message& query, const base::Addr& local,
    DNSProxyTunnelDialer* dialer, const Nameserver& ns, DNSRequesterProxyObserver* observer);

}  // namespace cv::component::dns
