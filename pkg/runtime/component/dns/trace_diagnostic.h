// The trace diagnostic: resolves one question as a chosen source would have it resolved,
// through the same resolvers, caches and upstreams, with a relay trace collector on the
// caller's context, and reports the reply in text form with the public steps of its trace.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/component/dns/diagnostics.h"
#include "pkg/runtime/component/dns/query_trace.h"
#include "pkg/runtime/component/dns/relay_trace_collector.h"
#include "pkg/runtime/component/dns/server.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace_steps.h"

namespace cv::component::dns {

// ErrDiagnosticsUnavailable without a manager; the question and source checks of
// dns_trace_request.h. A failed resolution is no error: a warning and a SERVFAIL reply.
base::Result<runshared::DNSTraceResult> TraceDNSQuestion(const base::Context& ctx,
                                                         const DNS& server,
                                                         const DNSDiagnosticsEnvironment& env,
                                                         const runshared::DNSTraceRequest& request);

// The public steps of a trace and the observations its relay exchanges recorded, judged
// against the reply; local_node_id is this node's.
runshared::DNSTraceSteps PublicDNSTraceSteps(const QueryTrace* trace,
                                             const std::vector<DNSRelayTraceObservation>& relays,
                                             const dnsmsg::Message& reply,
                                             const connectivity::ResolvedPolicySnapshot& snapshot,
                                             const runshared::DNSDisplayNames& names);

// A record as "owner<TAB>TTL<TAB>class<TAB>type<TAB>data".
std::string DNSTraceRecordText(const dnsmsg::Record& record);

}  // namespace cv::component::dns
