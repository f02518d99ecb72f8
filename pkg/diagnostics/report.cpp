#include "pkg/diagnostics/report.h"

#include <array>
#include <utility>

#include "base/context.h"
#include "base/json_fields.h"
#include "pkg/profiles/profshared/errors.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::diagnostics {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<SectionError> auto& r) {
  v.Field("code", r.code);
  v.Field("message", r.message);
}

template <class V>
void Fields(V& v, base::RecordOf<ProfileReport> auto& r) {
  v.Field("profile", r.profile);
  v.Field("securityPolicies", r.security_policies);
  v.Field("securityRoutes", r.security_routes);
  v.Field("conntrackFlows", r.conntrack_flows);
  v.Field("firewallRules", r.firewall_rules);
  v.Field("natRules", r.nat_rules);
  v.Field("routes", r.routes);
  v.Field("masquerading", r.masquerading);
  v.Field("dns", r.dns);
}

template <class V>
void Fields(V& v, base::RecordOf<Report> auto& r) {
  v.Field("schemaVersion", r.schema_version);
  v.Field("generatedAt", r.generated_at);
  v.Field("systemInfo", r.system_info);
  v.Field("agentInfo", r.agent_info);
  v.Field("agentStats", r.agent_stats);
  v.Field("profiles", r.profiles);
}

}  // namespace

CV_DEFINE_TO_JSON(SectionError)
CV_DEFINE_TO_JSON(ProfileReport)
CV_DEFINE_TO_JSON(Report)

SectionError MapSectionError(const base::Error& err) {
  static const std::array<std::pair<const base::Error*, std::string_view>, 8> kCodes = {{
      {&profshared::ErrProfileNotUp, "profile_not_up"},
      {&profshared::ErrProfileNotFound, "profile_not_found"},
      {&profshared::ErrNotYetSupported, "not_supported"},
      {&runshared::ErrFirewallDisabled, "firewall_disabled"},
      {&runshared::ErrNATDisabled, "nat_disabled"},
      {&runshared::ErrConnectionTrackingDisabled, "conntrack_disabled"},
      {&base::Canceled, "cancelled"},
      {&base::DeadlineExceeded, "cancelled"},
  }};
  std::string message = err.Message();
  if (message.empty()) message = "diagnostics collection failed";
  for (const auto& [value, code] : kCodes) {
    if (err.Is(*value)) return {std::string(code), std::move(message)};
  }
  return {"collection_failed", std::move(message)};
}

}  // namespace cv::diagnostics
