// The text forms of a query trace: one line per resolver with display names (the diagnostics'
// form and the trace's own String), and the one-line summary by resolver id that the server's
// trace log line carries. Each accepts an absent trace and gives its empty value for it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/runtime/component/dns/query_trace.h"
#include "pkg/runtime/component/dns/source_key.h"

namespace cv::component::dns {

// Display name of a source or of a node; empty when it knows none.
using TraceSourceNamer = std::function<std::string(const SourceKey& source)>;
using TraceNodeNamer = std::function<std::string(const std::string& node_id)>;

// "type:id", "type" without an id, the namer's name in place of the id (of the whole text for
// "any" or no type); "any" when nothing is left.
std::string FormatTraceSource(std::string_view type, std::string_view id,
                              const TraceSourceNamer& namer);
// The relay node id after "@" replaced by its name: "10.1.0.2:53@gw=answered".
std::string RenderTraceStep(const std::string& step, const TraceNodeNamer& namer);
std::vector<std::string> RenderTraceSteps(const std::vector<std::string>& steps,
                                          const TraceNodeNamer& namer);

// "net:office [peers]: cache=miss → 10.1.0.2:53@gw=answered" per line.
std::vector<std::string> ResolverLinesWithSourceName(const QueryTrace* trace,
                                                     const TraceSourceNamer& source_namer,
                                                     const TraceNodeNamer& node_namer);
std::vector<std::string> ResolverLines(const QueryTrace* trace);
// "[3 net:office]: cache=miss -> 10.1.0.2:53=timeout | [1 any]: ..."; "?" for resolver id 0.
std::string ResolverSummaryByID(const QueryTrace* trace, const TraceSourceNamer& source_namer,
                                const TraceNodeNamer& node_namer);
// The lines of ResolverLines, one per text line.
std::string String(const QueryTrace* trace);

}  // namespace cv::component::dns
