// Name and suffix rules the DNS service shares, and the conversion of the host's resolvers into
// upstreams. Stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/dnsmsg/message.h"
#include "pkg/platform/platdns/entry.h"
#include "pkg/runtime/component/dns/records.h"

namespace cv::component::dns {

// The source of the agent's own host DNS entry.
inline constexpr std::string_view kHostEntrySource = "corvanet";

// Each trimmed and lower-cased with a final dot; empty texts, "." and later duplicates dropped.
std::vector<std::string> NormalizeDNSSuffixSlice(const std::vector<std::string>& texts);

// With one final dot dropped, something is left and it holds no dot.
bool IsSingleLabel(std::string_view name);

// Question and answer records owned by expanded (ignoring case) get asked as their owner.
void RewriteExpandedNames(dnsmsg::Message& reply, std::string_view expanded,
                          std::string_view asked);

// System upstreams from the host's resolvers: without the agent's own entry ("corvanet") and
// without the addresses in `self` (the service address, the node's tunnel address), which would
// make the service ask itself; repeats of address, match and search domains once.
std::vector<Nameserver> ConvertPlatDNSResolversToNameservers(
    const std::vector<platdns::Resolver>& resolvers, const std::vector<base::Addr>& self);

// The same from the host's entries: "corvanet" and `self` left out, each address:port once.
std::vector<Nameserver> NameserversFromEntries(const std::vector<platdns::Entry>& entries,
                                               const std::vector<base::Addr>& self);

}  // namespace cv::component::dns
