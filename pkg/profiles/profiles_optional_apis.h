// The faces a profiles manager may lack: its callers then answer "not supported" (the routes 501,
// the diagnostics report a section error, the support delivery "support delivery is not
// supported"). ProfilesFaces (profiles_api.h) holds them null for such a manager.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "pkg/networkinventory/records.h"
#include "pkg/runtime/runshared/diagnostics/dns_diagnostics.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"
#include "pkg/runtime/runshared/records/node.h"
#include "pkg/runtime/runshared/records/node_connectivity_view.h"
#include "pkg/runtime/runshared/services/support_service.h"

namespace cv::profiles {

// ProfilesDiagnosticsAPI: the diagnostic views of a profile's engines (security, connection
// tracking, firewall, NAT, routes, masquerading, DNS) and the DNS actions (trace, cache clear),
// read by the diagnostic view routes and the diagnostics report.
class ProfilesDiagnosticsAPI {
 public:
  virtual ~ProfilesDiagnosticsAPI() = default;
  virtual base::Result<runshared::DNSCacheClearResult> ClearProfileDNSCache(
      const base::Context& ctx, const std::string& profile_id, const std::string& selector,
      const std::string& target) = 0;
  virtual base::Result<runshared::ConntrackFlowsSnapshot> GetProfileConntrackFlows(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<runshared::DNSSnapshot> GetProfileDNS(const base::Context& ctx,
                                                             const std::string& profile_id) = 0;
  virtual base::Result<runshared::DNSSourceResolverSnapshot> GetProfileDNSResolver(
      const base::Context& ctx, const std::string& profile_id, const std::string& selector) = 0;
  virtual base::Result<runshared::FirewallRulesSnapshot> GetProfileFirewallRules(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<runshared::MasqueradingSnapshot> GetProfileMasquerading(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<runshared::NATRulesSnapshot> GetProfileNATRules(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<runshared::RoutesSnapshot> GetProfileRoutes(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<runshared::SecurityPoliciesSnapshot> GetProfileSecurityPolicies(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<runshared::SecurityRoutesSnapshot> GetProfileSecurityRoutes(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<runshared::DNSTraceResult> TraceProfileDNS(
      const base::Context& ctx, const std::string& profile_id,
      const runshared::DNSTraceRequest& request) = 0;
};

// ProfilesNetworkInventoryAPI: the devices of a profile's local networks and those behind a
// node's connectivity target, paged, read by the inventory routes.
class ProfilesNetworkInventoryAPI {
 public:
  virtual ~ProfilesNetworkInventoryAPI() = default;
  virtual base::Result<networkinventory::LocalPage> ListProfileLocalNetworkInventoryDevices(
      const base::Context& ctx, const std::string& profile_id, std::int64_t offset,
      std::int64_t limit) = 0;
  virtual base::Result<networkinventory::Page> GetProfileTargetInventoryDevices(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      const connectivity::TargetID& target_id, std::int64_t offset, std::int64_t limit) = 0;
};

// ProfilesNodeCommandsAPI: the commands a profile sends to another node through the controller,
// called by the node connectivity-target route.
class ProfilesNodeCommandsAPI {
 public:
  virtual ~ProfilesNodeCommandsAPI() = default;
  virtual base::Result<runshared::Node> ReplaceProfileNodeConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      const runshared::NodeConnectivityTargetUpdate& update) = 0;
};

// ProfilesSupportAPI: the delivery of a diagnostics report to support through the caller's
// active profile, called by the diagnostics service.
class ProfilesSupportAPI {
 public:
  virtual ~ProfilesSupportAPI() = default;
  virtual base::Result<runshared::SupportSubmission> SendSupportDiagnostics(
      const base::Context& ctx, const runshared::SupportRequest& request) = 0;
};

}  // namespace cv::profiles
