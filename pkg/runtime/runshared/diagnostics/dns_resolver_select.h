// Which resolvers a DNS diagnostics request names: the selector of a resolver snapshot and the
// selector and scope of a cache clearing, over the resolver records of a fresh DNSSnapshot. The
// DNS component answers ErrDiagnosticsUnavailable itself before these apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"

namespace cv::runshared {

// The index of the resolver a selector names: a decimal number is an id (never a source), any
// other text the first source equal to it ignoring case. "DNS resolver selector is empty";
// ErrDNSResolverNotFound wrapped as "%w: %q" with the trimmed selector.
base::Result<std::size_t> SelectDNSResolver(const std::vector<DNSSourceResolverSnapshot>& resolvers,
                                            std::string_view selector);

// Clears the chosen caches of one resolver and says how many entries went.
using DNSCacheClearer = std::function<DNSCacheClearResult(
    std::uint64_t resolver_id, bool response_caches, bool adaptive_cache)>;

// Scope "all", "cache" (the response caches) or "adaptive-cache", compared exactly; another
// word clears nothing. The selector, trimmed and lower-cased: empty or "all" every resolver, a
// decimal number an id, other text a source ignoring case; "resolver %q not found" otherwise,
// also for a scope that clears nothing. A "local" resolver never counts adaptive entries.
base::Result<DNSCacheClearResult> ClearDNSCaches(
    const std::vector<DNSSourceResolverSnapshot>& resolvers, std::string_view selector,
    std::string_view scope, const DNSCacheClearer& clear);

}  // namespace cv::runshared
