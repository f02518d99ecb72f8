// ProfilesDiagnosticsAPI: the diagnostic views of a profile's engines (security, connection
// tracking, firewall, NAT, routes, masquerading, DNS) and the DNS actions (trace, cache clear),
// read by the diagnostic view routes and the diagnostics report. A manager may lack this face;
// its callers then answer "not supported".
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "pkg/runtime/runshared/diagnostics_records.h"
#include "pkg/runtime/runshared/dns_diagnostics.h"
#include "pkg/runtime/runshared/dns_trace.h"

namespace cv::profiles {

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

}  // namespace cv::profiles
