// The discovery scanner of Linux hosts. Every operation is a coroutine on the caller's executor
// that ends promptly once its context ends; sockets are asynchronous, so no probe holds a thread.
// Packets leave from the binding's address and interface: a UDP datagram to the discard port
// makes the kernel resolve a host afresh, the neighbour table tells who answered, a TCP connect
// probes a port (a reset proves the host), and reverse names come from the attachment's
// resolvers and from mDNS.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platdiscovery/scanner.h"

namespace cv::platdiscovery {

template <class T>
using Task = boost::asio::awaitable<T>;

class LinuxScanner {
 public:
  bool Supported() const { return true; }
  // One empty datagram to port 9 once the address's neighbour entry, unless permanent, is gone.
  Task<base::Error> Touch(base::Context ctx, base::Addr target, Binding binding) const;
  // The interface's IPv4 neighbour entries.
  Task<base::Result<std::vector<Neighbor>>> Neighbors(base::Context ctx, Binding binding) const;
  // A connect within 1 s: "open", "closed" on a reset (both prove the host), else "unknown".
  Task<TCPProbeResult> ProbeTCP(base::Context ctx, base::Addr target, std::uint16_t port,
                                Binding binding) const;
  // The PTR names of the first resolver, in order, that answers for the address within 1 s.
  Task<std::vector<std::string>> LookupPTR(base::Context ctx, base::Addr target,
                                           std::vector<Resolver> resolvers, Binding binding) const;
  // Reverse queries for the targets to 224.0.0.251:5353 on the interface; the answers heard
  // within 1 s (from responders answering the query's own port).
  Task<base::Result<std::vector<HostnameObservation>>> DiscoverMDNS(base::Context ctx,
                                                                    std::vector<base::Addr> targets,
                                                                    Binding binding) const;
};

// A TCP connect to target:port within 1 s, from the binding's address and interface when one is
// given, else as routed.
Task<TCPProbeResult> ProbeTCPConnect(base::Context ctx, base::Addr target, std::uint16_t port,
                                     std::optional<Binding> binding);

}  // namespace cv::platdiscovery
