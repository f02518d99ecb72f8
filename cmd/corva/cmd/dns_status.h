// `corva dns`: the command subtree, and `dns status`: the summary of the current corva's DNS
// service and, with --verbose, its detailed tables.
#pragma once

#include <optional>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/corva/cmd/command.h"
#include "pkg/runtime/runshared/diagnostics/dns_diagnostics.h"

namespace cv::corva {

Command DNSCommand();

// The current corva's DNS snapshot for a completion; nullopt when the agent gives none.
std::optional<runshared::DNSSnapshot> CompletionDNSSnapshot(Invocation& inv);

base::Error PrintDNSStatusSummaryTo(const Writer& out, const runshared::DNSSnapshot& snapshot);
base::Error PrintDNSStatusTo(const Writer& out, const runshared::DNSSnapshot& snapshot,
                             const base::Time& now);
base::Error PrintDNSSourceNetworkZonesTo(
    const Writer& out, const std::vector<runshared::DNSSourceNetworkZoneSnapshot>& zones);

}  // namespace cv::corva
