#include "pkg/profiles/profile_query_forwarder.h"

#include <string>
#include <vector>

#include "pkg/profiles/profile_queries.h"

namespace cv::profiles {

using runtime::RuntimeAPI;
using runtime::RuntimeDiagnosticsAPI;
using runtime::RuntimeNodeCommandsAPI;

ProfileQueryForwarder::ProfileQueryForwarder(QueryRules rules) : rules_(rules) {}

base::Result<ProfileTarget> ProfileQueryForwarder::LookupDiagnostics(
    const base::Context& ctx, const std::string& profile_id) {
  return LookupProfile(ctx, profile_id);
}

base::Result<runshared::Nodes> ProfileQueryForwarder::GetProfileAllNodes(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(ctx, LookupProfile(ctx, profile_id), kNoGate, kNoMapping,
                                         [&](RuntimeAPI& r) { return r.GetAllNodes(ctx); });
}

base::Result<runtime::NodesPage> ProfileQueryForwarder::GetProfileNodes(
    const base::Context& ctx, const std::string& profile_id, const std::string& search,
    bool favorites, std::int64_t offset, std::int64_t limit) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, LookupProfile(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.GetNodes(ctx, search, favorites, offset, limit); });
}

base::Result<runshared::Node> ProfileQueryForwarder::GetProfileNode(const base::Context& ctx,
                                                                    const std::string& profile_id,
                                                                    const std::string& serial) {
  return ForwardProfileQuery<RuntimeAPI>(ctx, LookupProfile(ctx, profile_id), kNoGate, kNoMapping,
                                         [&](RuntimeAPI& r) { return r.GetNode(ctx, serial); });
}

base::Result<runshared::Node> ProfileQueryForwarder::GetProfileThisNode(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(ctx, LookupProfile(ctx, profile_id), kNoGate, kNoMapping,
                                         [&](RuntimeAPI& r) { return r.GetThisNode(ctx); });
}

base::Result<runshared::Node> ProfileQueryForwarder::UpdateProfileNodeFavoriteStatus(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    bool favorite) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, LookupProfile(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.UpdateNodeFavoriteStatus(ctx, serial, favorite); });
}

base::Result<runshared::Node> ProfileQueryForwarder::ReplaceProfileNodeConnectivityTargets(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    const runshared::NodeConnectivityTargetUpdate& update) {
  return ForwardProfileQuery<RuntimeNodeCommandsAPI>(
      ctx, LookupProfile(ctx, profile_id), kGateUp, kNoMapping, [&](RuntimeNodeCommandsAPI& r) {
        const std::vector<connectivity::TargetID> ids(update.selected_target_ids.begin(),
                                                      update.selected_target_ids.end());
        return r.ReplaceNodeConnectivityTargets(ctx, serial, ids);
      });
}

base::Result<runshared::ConnectivitySnapshot> ProfileQueryForwarder::GetProfileConnectivityTargets(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, LookupProfile(ctx, profile_id), rules_.connectivity_targets, kNoMapping,
      [&](RuntimeAPI& r) { return r.GetConnectivityTargets(ctx); });
}

base::Result<runshared::ConnectivitySnapshot> ProfileQueryForwarder::SetProfileConnectivityTargets(
    const base::Context& ctx, const std::string& profile_id,
    const runshared::ConnectivityTargetUpdate& update) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, LookupProfile(ctx, profile_id), rules_.connectivity_targets, kNoMapping,
      [&](RuntimeAPI& r) { return r.SetConnectivityTargets(ctx, update); });
}

base::Error ProfileQueryForwarder::AttachProfileNetwork(
    const base::Context& ctx, const std::string& profile_id, const std::string& if_spec,
    const std::string& network_type, const std::string& name,
    const runshared::AttachedNetworkSource& source) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, LookupProfile(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.AttachNetwork(ctx, if_spec, network_type, name, source); });
}

base::Error ProfileQueryForwarder::DetachProfileNetwork(const base::Context& ctx,
                                                        const std::string& profile_id,
                                                        const std::string& network_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, LookupProfile(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.DetachNetwork(ctx, network_id); });
}

base::Result<runshared::DiscoveredNetworkFacts> ProfileQueryForwarder::GetProfileDiscoveredNetworks(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, LookupProfile(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) -> base::Result<runshared::DiscoveredNetworkFacts> {
        return r.GetDiscoveredNetworks(ctx);
      });
}

base::Result<std::vector<runshared::AttachedNetwork>>
ProfileQueryForwarder::GetProfileAttachedNetworks(const base::Context& ctx,
                                                  const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, LookupProfile(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) -> base::Result<std::vector<runshared::AttachedNetwork>> {
        return r.GetAttachedNetworks(ctx);
      });
}

base::Result<runtime::NodeEventSubscription> ProfileQueryForwarder::SubscribeProfileEvents(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, LookupProfile(ctx, profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) -> base::Result<runtime::NodeEventSubscription> {
        return r.SubscribeEvents(ctx);
      });
}

base::Result<networkinventory::LocalPage>
ProfileQueryForwarder::ListProfileLocalNetworkInventoryDevices(const base::Context& ctx,
                                                               const std::string& profile_id,
                                                               std::int64_t offset,
                                                               std::int64_t limit) {
  base::Result<ProfileTarget> target = LookupProfile(ctx, profile_id);
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, target, kGateUp, kNoMapping,
      [&](RuntimeAPI&) -> base::Result<networkinventory::LocalPage> {
        CV_ASSIGN_OR_RETURN(auto service, InventoryService(*target));
        return service->ListLocalDevices(ctx, networkinventory::LocalQuery{offset, limit});
      });
}

base::Result<networkinventory::Page> ProfileQueryForwarder::GetProfileTargetInventoryDevices(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    const connectivity::TargetID& target_id, std::int64_t offset, std::int64_t limit) {
  base::Result<ProfileTarget> target = LookupProfile(ctx, profile_id);
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, target, kGateUp, kNoMapping, [&](RuntimeAPI&) -> base::Result<networkinventory::Page> {
        CV_ASSIGN_OR_RETURN(auto service, InventoryService(*target));
        return service->QueryDevices(ctx,
                                     networkinventory::Query{serial, target_id, offset, limit});
      });
}

base::Result<runshared::DNSCacheClearResult> ProfileQueryForwarder::ClearProfileDNSCache(
    const base::Context& ctx, const std::string& profile_id, const std::string& selector,
    const std::string& target) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, LookupDiagnostics(ctx, profile_id), kNoGate, rules_.dns_cache_clear,
      [&](RuntimeDiagnosticsAPI& r) { return r.ClearDNS(ctx, selector, target); });
}

base::Result<runshared::ConntrackFlowsSnapshot> ProfileQueryForwarder::GetProfileConntrackFlows(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, LookupDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetConntrackFlows(ctx); });
}

base::Result<runshared::DNSSnapshot> ProfileQueryForwarder::GetProfileDNS(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, LookupDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetDNS(ctx); });
}

base::Result<runshared::DNSSourceResolverSnapshot> ProfileQueryForwarder::GetProfileDNSResolver(
    const base::Context& ctx, const std::string& profile_id, const std::string& selector) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, LookupDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetDNSResolver(ctx, selector); });
}

base::Result<runshared::FirewallRulesSnapshot> ProfileQueryForwarder::GetProfileFirewallRules(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, LookupDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetFirewallRules(ctx); });
}

base::Result<runshared::MasqueradingSnapshot> ProfileQueryForwarder::GetProfileMasquerading(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, LookupDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetMasquerading(ctx); });
}

base::Result<runshared::NATRulesSnapshot> ProfileQueryForwarder::GetProfileNATRules(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, LookupDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetNATRules(ctx); });
}

base::Result<runshared::RoutesSnapshot> ProfileQueryForwarder::GetProfileRoutes(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, LookupDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetRoutes(ctx); });
}

base::Result<runshared::SecurityPoliciesSnapshot> ProfileQueryForwarder::GetProfileSecurityPolicies(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, LookupDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetSecurityPolicies(ctx); });
}

base::Result<runshared::SecurityRoutesSnapshot> ProfileQueryForwarder::GetProfileSecurityRoutes(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, LookupDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetSecurityRoutes(ctx); });
}

base::Result<runshared::DNSTraceResult> ProfileQueryForwarder::TraceProfileDNS(
    const base::Context& ctx, const std::string& profile_id,
    const runshared::DNSTraceRequest& request) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, LookupDiagnostics(ctx, profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.TraceDNS(ctx, request); });
}

}  // namespace cv::profiles
