// The address translation diagnostics: the order of the firewall's outbound rules, and the
// runtime's NAT query over its configuration and the two diagnostics slots.
#pragma once

#include <vector>

#include "base/result.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"

namespace cv::runshared {

// By source prefix, then destination prefix, then translated address.
void SortOutboundNATRules(std::vector<OutboundNATRule>& rules);

// ErrNATDisabled while translation is disabled; ErrDiagnosticsUnavailable when either service
// is missing; then the outbound rules and the inbound ones, the first failure ending the query
// (the inbound service is not asked after an outbound failure).
base::Result<NATRulesSnapshot> QueryNATRules(bool nat_disabled,
                                             OutboundNATDiagnosticsService* outbound,
                                             InboundNATDiagnosticsService* inbound);

}  // namespace cv::runshared
