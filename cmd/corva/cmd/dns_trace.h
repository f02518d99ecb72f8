// `corva dns trace NAME`: one lookup through the agent's source-aware resolver chain, and what
// happened on the way.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cmd/corva/cmd/command.h"
#include "pkg/runtime/runshared/diagnostics/dns_diagnostics.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"

namespace cv::corva {

Command DNSTraceCommand();

// The trace source "net:<name-or-id>" names: its source as the agent gave it.
base::Result<std::string> ResolveDNSTraceSource(
    const std::vector<runshared::DNSTraceSourceSnapshot>& sources, const std::string& value);
std::string FormatDNSTraceDecisionDetail(const runshared::DNSTraceStep& step);
base::Error PrintDNSTraceTo(const Writer& out, const runshared::DNSTraceResult& result);

}  // namespace cv::corva
