// The display texts that the DNS status, trace and resolver views share, and the DNS table
// style: box frame, centred headers, left-aligned cells.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "cmd/corva/cmd/spans.h"
#include "cmd/corva/cmd/table.h"
#include "pkg/runtime/runshared/diagnostics/dns_diagnostics.h"

namespace cv::corva {

Table DNSTable(std::vector<std::string> headers);

Spans ResolverDisplayName(std::string_view source, std::string_view source_name);
Spans FormatDNSNodeDisplay(std::string_view name, std::string_view id, bool self,
                           std::string_view fallback);
std::string FormatDNSNetworkDisplay(std::string_view name, std::string_view id,
                                    std::string_view fallback);
std::string FormatDNSResolverEndpoint(std::string_view address, std::uint16_t port);
std::string FormatDNSAdvertisedResolvers(
    const std::vector<runshared::DNSAdvertisedResolverSnapshot>& resolvers);
std::string FormatDNSAdvertisedResolverEndpoints(
    const std::vector<runshared::DNSAdvertisedResolverSnapshot>& resolvers);
std::string FormatDNSRelativeTime(const base::Time& time, const base::Time& now);
std::string FormatDNSExpires(const base::Time& time, const base::Time& now);
std::string FormatDNSInventoryTarget(std::string_view network_id, std::string_view network_name,
                                     std::string_view target_id);
Spans FormatDNSInventoryState(const runshared::DNSNetworkInventoryViewSnapshot& view);
// "M:", "S:" and "R:" lines of the domains.
std::vector<std::string> DNSSuffixLines(const std::vector<std::string>& match,
                                        const std::vector<std::string>& search,
                                        const std::vector<std::string>& reverse);

// Spans as one cell: its lines stack in the row.
Spans JoinSpanLines(const std::vector<Spans>& lines);

}  // namespace cv::corva
