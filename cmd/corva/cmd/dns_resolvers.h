// `corva dns resolver ...` and `corva dns cache clear`: the DNS service's source resolvers, one
// of them whole or by section, and the clearing of their caches.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/corva/cmd/command.h"
#include "pkg/runtime/runshared/diagnostics/dns_diagnostics.h"

namespace cv::corva {

Command DNSResolverCommand();
Command DNSCacheCommand();

struct DNSCacheQueryKey {
  std::string name;
  std::string query_class;
  std::string type;
};

struct DNSProxyReferenceKey {
  std::string relay_node_id;
  std::string network_id;
  std::string proxy_addr;
  friend auto operator<=>(const DNSProxyReferenceKey&, const DNSProxyReferenceKey&) = default;
};

struct DNSAdaptiveResolverLegendRow {
  std::string id;
  std::string relay;
  std::string network;
  std::string proxy_endpoint;
};

struct DNSAdaptiveResolverLegend {
  std::vector<DNSAdaptiveResolverLegendRow> rows;
  std::map<DNSProxyReferenceKey, std::string> codes;
};

// The resolver an id or a source selects; none for an empty selector.
const runshared::DNSSourceResolverSnapshot* FindDNSResolver(std::string_view selector,
                                                            const runshared::DNSSnapshot& snapshot);
bool MatchesDNSFilter(std::string_view filter, const std::vector<std::string>& fields);
// Name, type and class, split at the last two "|" (a name may hold "|").
DNSCacheQueryKey ParseDNSCacheQueryKey(std::string_view key);
// "A" for 0, "B" for 1, ..., "AA" for 26.
std::string DNSLegendCode(std::size_t n);
DNSAdaptiveResolverLegend BuildDNSAdaptiveResolverLegend(
    const std::vector<runshared::DNSAdaptiveCacheEntry>& entries);

base::Error PrintDNSResolversTo(const Writer& out, const runshared::DNSSnapshot& snapshot);
base::Error PrintDNSResolverTo(const Writer& out, const runshared::DNSSnapshot& snapshot,
                               const runshared::DNSSourceResolverSnapshot& resolver,
                               const base::Time& now);
base::Error PrintDNSResolverRecordsTo(const Writer& out, std::string_view filter,
                                      const runshared::DNSSourceResolverSnapshot& resolver);
base::Error PrintDNSResolverCacheTo(const Writer& out, std::string_view filter,
                                    const runshared::DNSSourceResolverSnapshot& resolver,
                                    const base::Time& now);
base::Error PrintDNSResolverAdaptiveCacheTo(const Writer& out, std::string_view filter,
                                            const runshared::DNSSourceResolverSnapshot& resolver,
                                            const base::Time& now);

}  // namespace cv::corva
