// The checks of a trace request: the question (name and type) and the source the query is
// resolved as. Every failure wraps ErrInvalidDNSTraceRequest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/netip.h"
#include "base/result.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"

namespace cv::runshared {

struct DNSTraceQuestion {
  std::string name;  // trimmed, ending in "."
  std::uint16_t type = 0;
  std::string type_name;  // the canonical mnemonic
};

// "query name is empty", "invalid query name %q", "unknown query type %q" (both as sent), "query
// type %s is not supported" for OPT, TKEY, TSIG, IXFR and AXFR.
base::Result<DNSTraceQuestion> CheckDNSTraceQuestion(const DNSTraceRequest& request);

struct DNSTraceSourceChoice {
  DNSTraceMode mode;
  std::string requested_source;  // the request's source, trimmed
  std::string source_address;    // the parsed address (IPv4 for IPv4-mapped)
  std::string source;            // the source resolved as
  std::vector<std::string> warnings;
};

// The DNS component's mapping of an address to the source a query from it would get ("any"
// or empty when unrecognised), with its reference address bound.
using DNSSourceOfAddress = std::function<std::string(const base::Addr&)>;

// "source and sourceAddress are mutually exclusive", "source must be net:<id>", "source %q is
// not locally source-side" (none of trace_sources), "invalid source address %q". Without either,
// "node:" + local_node_id, or "any" with a warning when that id is empty.
base::Result<DNSTraceSourceChoice> ChooseDNSTraceSource(
    const DNSTraceRequest& request, const std::string& local_node_id,
    const std::vector<DNSTraceSourceSnapshot>& trace_sources, const DNSSourceOfAddress& source_of);

}  // namespace cv::runshared
