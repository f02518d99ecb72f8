// Route targets: what callers hand to the network manager and the dialer, turned into
// destination addresses and a printable label. A target is an address value, raw address
// bytes, or a text (an address, a host name, "host:port" or a URL).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platnet/host_ops.h"

namespace cv::platnet {

// 4 or 16 address bytes as the host's APIs hand them out.
struct RawAddress {
  std::vector<std::uint8_t> bytes;
};

using RouteTarget = std::variant<base::Addr, RawAddress, std::string>;

// The destinations of a target, and its label; error set when it has none.
struct ResolvedTargets {
  std::vector<base::Addr> addresses;
  std::string label;  // also set with most errors, to name the target
  base::Error error;
};

ResolvedTargets RouteTargets(const base::Context& ctx, const RouteTarget& target,
                             const LookupHostFunc& lookup_host);

// How a target is named in log lines and in RouteChange.Target.
std::string RouteTargetLabel(const RouteTarget& target);

// The host of target (see RouteLookupHost) as destinations that match network ("tcp4" and the
// like take one family, other names both): a literal address as it is, a name through
// lookup_host under ctx. The label is the host.
ResolvedTargets ResolveRouteTargets(const base::Context& ctx, std::string_view network,
                                    std::string_view target, const LookupHostFunc& lookup_host);

// The host part of a URL ("wss://relay:443/x"), of "host:port", or the whole text, without
// surrounding brackets.
base::Result<std::string> RouteLookupHost(std::string_view target);

bool AddrMatchesNetwork(const base::Addr& addr, std::string_view network);

// Go's net.SplitHostPort: "host:port", "[v6]:port"; fails without a port or with too many
// colons.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view text);

}  // namespace cv::platnet
