// `corva dns`: the command subtree, and `dns status`: the summary of the current corva's DNS
// service and, with --verbose, its detailed tables.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/corva/cmd/command.h"
#include "pkg/runtime/runshared/dns_diagnostics.h"

namespace cv::corva {

Command DNSCommand();

base::Error PrintDNSStatusSummaryTo(const Writer& out, const runshared::DnsSnapshot& snapshot);
base::Error PrintDNSStatusTo(const Writer& out, const runshared::DnsSnapshot& snapshot,
                             const base::Time& now);
base::Error PrintDNSSourceNetworkZonesTo(
    const Writer& out, const std::vector<runshared::DnsSourceNetworkZoneSnapshot>& zones);

}  // namespace cv::corva
