// The DNS diagnostics snapshots: the whole state of a server as one DNSSnapshot, one source
// resolver in detail, and the clearing of resolver caches. Built from one diagnostic capture of
// the source resolver manager and the server's own state, each read under its owner's lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "pkg/runtime/component/dns/server.h"
#include "pkg/runtime/runshared/diagnostics/dns_diagnostics.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"
#include "pkg/runtime/runshared/services/node_catalog_service.h"
#include "pkg/runtime/runshared/services/tunnel_service.h"

namespace cv::runshared {
class SecurityDiagnosticsService;
}

namespace cv::component::dns {

// What the snapshots read beyond the server: the component's last tunnel snapshot and the
// sources of display names (either may be missing).
struct DNSDiagnosticsEnvironment {
  runshared::TunnelSnapshot tunnel;
  std::optional<runshared::NodeCatalogSnapshot> catalog;
  std::shared_ptr<const runshared::SecurityDiagnosticsService> security;
};

// Never fails; a server without a manager gives empty lists.
runshared::DNSSnapshot BuildDNSSnapshot(const DNS& server, const DNSDiagnosticsEnvironment& env);
// ErrDiagnosticsUnavailable without a manager; then the selector rules of SelectDNSResolver.
base::Result<runshared::DNSSourceResolverSnapshot> BuildDNSResolverSnapshot(
    const DNS& server, const DNSDiagnosticsEnvironment& env, const std::string& selector);
// ErrDiagnosticsUnavailable without a manager; then the rules of ClearDNSCaches.
base::Result<runshared::DNSCacheClearResult> ClearDNSResolverCaches(
    const DNS& server, const DNSDiagnosticsEnvironment& env, const std::string& selector,
    const std::string& target);

// Both trimmed and not empty: type + ":" + id; else empty.
std::string DNSRuleSubject(std::string_view type, std::string_view id);
// The sources a trace may simulate: the net sources of the desired routes from this node.
std::vector<runshared::DNSTraceSourceSnapshot> DNSTraceSources(
    const connectivity::ResolvedPolicySnapshot& snapshot);

}  // namespace cv::component::dns
