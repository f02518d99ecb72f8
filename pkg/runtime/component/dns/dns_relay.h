// The relay side and the requester's relay exchange as the DNS server uses them (DNSRelay):
// selectors read from peers' queries, relay requests resolved through the manager's inputs,
// relay traces attached to replies, and the exchange through a relaying peer over what the
// requester environment supplies. Safe from any thread.
#pragma once

#include <functional>
#include <memory>

#include "base/netip.h"
#include "pkg/runtime/component/dns/relay.h"
#include "pkg/runtime/component/dns/relay_exchange.h"
#include "pkg/runtime/component/dns/server.h"

namespace cv::runshared {
class Context;
}

namespace cv::component::dns {

// Where the requester's exchanges come from; each may be empty until the tunnel is up.
struct RelayRequesterEnvironment {
  std::function<base::Addr()> local_address;                      // the node's tunnel address
  std::function<std::shared_ptr<DNSProxyTunnelDialer>()> dialer;  // the in-tunnel stack
  std::shared_ptr<DNSRequesterProxyObserver> observer;            // may be null
};

// The requester's exchange: fails at once with "remote DNS entry is not a relay", "local tunnel
// address is unavailable" or "tunnel stack is unavailable", counting nothing.
ExchangeResult ExchangeWithRemoteRelay(const RelayRequesterEnvironment& env,
                                       const base::Context& ctx, const dnsmsg::Message& query,
                                       const Nameserver& ns);

std::shared_ptr<DNSRelay> NewDNSRelay(RelayRequesterEnvironment env);

// The in-tunnel stack as the requester's dialer; null for null.
std::shared_ptr<DNSProxyTunnelDialer> NewPlatstackRelayDialer(
    std::shared_ptr<platstack::Stack> stack);

// The DNS server with options.relay, or else with a relay whose requester reads the server's
// tunnel address, counts into its requester metrics and dials through the runtime context's
// tunnel stack.
std::shared_ptr<DNS> NewDNSWithRelay(ServerOptions options,
                                     std::weak_ptr<runshared::Context> context);

}  // namespace cv::component::dns
