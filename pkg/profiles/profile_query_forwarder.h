// ProfileQueryForwarder: the per-profile queries of ProfilesAPI and of its diagnostics,
// network inventory and node-command faces, which both managers answer the same way: the
// manager's lookup finds the addressed profile's runtime and ForwardProfileQuery
// (profile_queries.h) takes the call there. The node command and the inventory want the
// connection up; the diagnostics map "diagnostics unavailable" to "profile not up". Where the
// managers differ, they say so in QueryRules and in the lookups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/profiles/profile_queries.h"
#include "pkg/profiles/profiles_api.h"

namespace cv::profiles {

struct QueryRules {
  ConnectionGate connectivity_targets = kNoGate;  // reading and setting the targets
  DiagnosticsMapping dns_cache_clear = kNoMapping;
};

class ProfileQueryForwarder : public ProfilesAPI,
                              public ProfilesDiagnosticsAPI,
                              public ProfilesNetworkInventoryAPI,
                              public ProfilesNodeCommandsAPI {
 public:
  base::Result<runshared::Nodes> GetProfileAllNodes(const base::Context& ctx,
                                                    const std::string& profile_id) override;
  base::Result<runtime::NodesPage> GetProfileNodes(const base::Context& ctx,
                                                   const std::string& profile_id,
                                                   const std::string& search, bool favorites,
                                                   std::int64_t offset,
                                                   std::int64_t limit) override;
  base::Result<runshared::Node> GetProfileNode(const base::Context& ctx,
                                               const std::string& profile_id,
                                               const std::string& serial) override;
  base::Result<runshared::Node> GetProfileThisNode(const base::Context& ctx,
                                                   const std::string& profile_id) override;
  base::Result<runshared::Node> UpdateProfileNodeFavoriteStatus(const base::Context& ctx,
                                                                const std::string& profile_id,
                                                                const std::string& serial,
                                                                bool favorite) override;
  base::Result<runshared::Node> ReplaceProfileNodeConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      const runshared::NodeConnectivityTargetUpdate& update) override;
  base::Result<runshared::ConnectivitySnapshot> GetProfileConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<runshared::ConnectivitySnapshot> SetProfileConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id,
      const runshared::ConnectivityTargetUpdate& update) override;
  base::Error AttachProfileNetwork(const base::Context& ctx, const std::string& profile_id,
                                   const std::string& if_spec, const std::string& network_type,
                                   const std::string& name,
                                   const runshared::AttachedNetworkSource& source) override;
  base::Error DetachProfileNetwork(const base::Context& ctx, const std::string& profile_id,
                                   const std::string& network_id) override;
  base::Result<runshared::DiscoveredNetworkFacts> GetProfileDiscoveredNetworks(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<std::vector<runshared::AttachedNetwork>> GetProfileAttachedNetworks(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<runtime::NodeEventSubscription> SubscribeProfileEvents(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<networkinventory::LocalPage> ListProfileLocalNetworkInventoryDevices(
      const base::Context& ctx, const std::string& profile_id, std::int64_t offset,
      std::int64_t limit) override;
  base::Result<networkinventory::Page> GetProfileTargetInventoryDevices(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      const connectivity::TargetID& target_id, std::int64_t offset, std::int64_t limit) override;
  base::Result<runshared::DNSCacheClearResult> ClearProfileDNSCache(
      const base::Context& ctx, const std::string& profile_id, const std::string& selector,
      const std::string& target) override;
  base::Result<runshared::ConntrackFlowsSnapshot> GetProfileConntrackFlows(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<runshared::DNSSnapshot> GetProfileDNS(const base::Context& ctx,
                                                     const std::string& profile_id) override;
  base::Result<runshared::DNSSourceResolverSnapshot> GetProfileDNSResolver(
      const base::Context& ctx, const std::string& profile_id,
      const std::string& selector) override;
  base::Result<runshared::FirewallRulesSnapshot> GetProfileFirewallRules(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<runshared::MasqueradingSnapshot> GetProfileMasquerading(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<runshared::NATRulesSnapshot> GetProfileNATRules(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<runshared::RoutesSnapshot> GetProfileRoutes(const base::Context& ctx,
                                                           const std::string& profile_id) override;
  base::Result<runshared::SecurityPoliciesSnapshot> GetProfileSecurityPolicies(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<runshared::SecurityRoutesSnapshot> GetProfileSecurityRoutes(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<runshared::DNSTraceResult> TraceProfileDNS(
      const base::Context& ctx, const std::string& profile_id,
      const runshared::DNSTraceRequest& request) override;

 protected:
  explicit ProfileQueryForwarder(QueryRules rules);

  // The caller's profile, for every query.
  virtual base::Result<ProfileTarget> LookupProfile(const base::Context& ctx,
                                                    const std::string& profile_id) = 0;
  // The caller's profile for the diagnostics; by default LookupProfile's.
  virtual base::Result<ProfileTarget> LookupDiagnostics(const base::Context& ctx,
                                                        const std::string& profile_id);

 private:
  const QueryRules rules_;
};

}  // namespace cv::profiles
