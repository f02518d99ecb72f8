// What the local API calls on the profiles manager: ProfilesAPI and its narrower faces. Both
// managers implement all of them; every operation takes the caller's request context first and
// may be called from any thread at the same time as the others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/networkinventory/records.h"
#include "pkg/profiles/profshared/profile.h"
#include "pkg/runtime/api.h"
#include "pkg/runtime/runshared/agent_stats.h"
#include "pkg/runtime/runshared/diagnostics_records.h"
#include "pkg/runtime/runshared/dns_diagnostics.h"
#include "pkg/runtime/runshared/dns_trace.h"
#include "pkg/runtime/runshared/network_records.h"
#include "pkg/runtime/runshared/node.h"
#include "pkg/runtime/runshared/node_connectivity_view.h"
#include "pkg/runtime/runshared/runtime_info.h"
#include "pkg/runtime/runshared/support_service.h"

namespace cv::profiles {

struct DeleteProfileOptions {
  bool force_local = false;  // forget the registration without telling the controller
};

struct DeactivateProfileOptions {
  bool preserve_resume_candidate = false;  // keep the last-active record
};

class ProfilesStatusAPI {
 public:
  virtual ~ProfilesStatusAPI() = default;
  virtual base::Result<runshared::RuntimeInfo> GetAgentInfo(const base::Context& ctx) = 0;
  virtual base::Result<runshared::AgentStats> GetAgentStats(const base::Context& ctx) = 0;
};

class ProfilesSupportAPI {
 public:
  virtual ~ProfilesSupportAPI() = default;
  virtual base::Result<runshared::SupportSubmission> SendSupportDiagnostics(
      const base::Context& ctx, const runshared::SupportRequest& request) = 0;
};

class ProfilesNodeCommandsAPI {
 public:
  virtual ~ProfilesNodeCommandsAPI() = default;
  virtual base::Result<runshared::Node> ReplaceProfileNodeConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      const runshared::NodeConnectivityTargetUpdate& update) = 0;
};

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

class ProfilesAPI : public ProfilesStatusAPI {
 public:
  virtual base::Result<profshared::Profile> ActivateProfile(const base::Context& ctx,
                                                            const std::string& profile_id) = 0;
  virtual base::Error AttachProfileNetwork(const base::Context& ctx, const std::string& profile_id,
                                           const std::string& if_spec,
                                           const std::string& network_type, const std::string& name,
                                           const runshared::AttachedNetworkSource& source) = 0;
  virtual base::Error ClearUsedProfile(const base::Context& ctx) = 0;
  virtual base::Result<profshared::Profile> DeactivateProfile(
      const base::Context& ctx, const std::string& profile_id,
      const DeactivateProfileOptions& options) = 0;
  virtual base::Error DeleteProfile(const base::Context& ctx, const std::string& profile_id,
                                    const DeleteProfileOptions& options) = 0;
  virtual base::Error DetachProfileNetwork(const base::Context& ctx, const std::string& profile_id,
                                           const std::string& network_id) = 0;
  virtual base::Result<profshared::Profile> GetActiveProfile(const base::Context& ctx) = 0;
  virtual base::Result<runshared::Nodes> GetProfileAllNodes(const base::Context& ctx,
                                                            const std::string& profile_id) = 0;
  virtual base::Result<std::vector<runshared::AttachedNetwork>> GetProfileAttachedNetworks(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<profshared::Profile> GetProfile(const base::Context& ctx,
                                                       const std::string& profile_id) = 0;
  virtual base::Result<profshared::Profile> GetProfileByName(const base::Context& ctx,
                                                             const std::string& name) = 0;
  virtual base::Result<runshared::ConnectivitySnapshot> GetProfileConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<runshared::DiscoveredNetworkFacts> GetProfileDiscoveredNetworks(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<runshared::Node> GetProfileNode(const base::Context& ctx,
                                                       const std::string& profile_id,
                                                       const std::string& serial) = 0;
  virtual base::Result<runtime::NodesPage> GetProfileNodes(const base::Context& ctx,
                                                           const std::string& profile_id,
                                                           const std::string& search,
                                                           bool favorites, std::int64_t offset,
                                                           std::int64_t limit) = 0;
  virtual base::Result<runshared::Node> GetProfileThisNode(const base::Context& ctx,
                                                           const std::string& profile_id) = 0;
  virtual base::Result<profshared::Profile> GetStandbyProfile(const base::Context& ctx,
                                                              const std::string& controller) = 0;
  virtual base::Result<profshared::Profile> GetUsedProfile(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<profshared::ProfileBrief>> ListProfiles(
      const base::Context& ctx) = 0;
  virtual base::Error Reset(const base::Context& ctx) = 0;
  virtual base::Result<runshared::ConnectivitySnapshot> SetProfileConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id,
      const runshared::ConnectivityTargetUpdate& update) = 0;
  virtual base::Result<runtime::NodeEventSubscription> SubscribeProfileEvents(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<profshared::Profile> UnregisterProfile(const base::Context& ctx,
                                                              const std::string& profile_id) = 0;
  virtual base::Result<profshared::Profile> UpdateProfile(
      const base::Context& ctx, const std::string& profile_id,
      const profshared::UpdateProfile& update) = 0;
  virtual base::Result<runshared::Node> UpdateProfileNodeFavoriteStatus(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      bool favorite) = 0;
};

// The visibility test of the event translator: whether events of (subject, profile id) concern
// a profile users see. A manager without it counts every profile as visible.
class VisibleProfileChecker {
 public:
  virtual ~VisibleProfileChecker() = default;
  virtual bool IsVisibleProfile(const std::string& subject, const std::string& profile_id) = 0;
};

}  // namespace cv::profiles
