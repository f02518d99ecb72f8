// The single-user manager's per-profile queries: the lookup accepts "system" alone; the
// connection gate guards only the node command and the inventory; every diagnostics answer but
// the DNS cache clearing maps "diagnostics unavailable" to "profile not up".
#include <string>
#include <vector>

#include "pkg/profiles/profile_queries.h"
#include "pkg/profiles/profshared/errors.h"
#include "pkg/profiles/single_user_manager.h"

namespace cv::profiles {

using runtime::RuntimeAPI;
using runtime::RuntimeDiagnosticsAPI;
using runtime::RuntimeNodeCommandsAPI;

base::Result<ProfileTarget> ProfilesManagerSingleUser::Lookup(const std::string& profile_id) const {
  if (profile_id != kSystemProfileID) return profshared::ErrProfileNotFound;
  return ProfileTarget{runtime_api_.get(), runtime_context_};
}

base::Result<runshared::Nodes> ProfilesManagerSingleUser::GetProfileAllNodes(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(ctx, Lookup(profile_id), kNoGate, kNoMapping,
                                         [&](RuntimeAPI& r) { return r.GetAllNodes(ctx); });
}

base::Result<runtime::NodesPage> ProfilesManagerSingleUser::GetProfileNodes(
    const base::Context& ctx, const std::string& profile_id, const std::string& search,
    bool favorites, std::int64_t offset, std::int64_t limit) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.GetNodes(ctx, search, favorites, offset, limit); });
}

base::Result<runshared::Node> ProfilesManagerSingleUser::GetProfileNode(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial) {
  return ForwardProfileQuery<RuntimeAPI>(ctx, Lookup(profile_id), kNoGate, kNoMapping,
                                         [&](RuntimeAPI& r) { return r.GetNode(ctx, serial); });
}

base::Result<runshared::Node> ProfilesManagerSingleUser::GetProfileThisNode(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(ctx, Lookup(profile_id), kNoGate, kNoMapping,
                                         [&](RuntimeAPI& r) { return r.GetThisNode(ctx); });
}

base::Result<runshared::Node> ProfilesManagerSingleUser::UpdateProfileNodeFavoriteStatus(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    bool favorite) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.UpdateNodeFavoriteStatus(ctx, serial, favorite); });
}

base::Result<runshared::Node> ProfilesManagerSingleUser::ReplaceProfileNodeConnectivityTargets(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    const runshared::NodeConnectivityTargetUpdate& update) {
  return ForwardProfileQuery<RuntimeNodeCommandsAPI>(
      ctx, Lookup(profile_id), kGateUp, kNoMapping, [&](RuntimeNodeCommandsAPI& r) {
        const std::vector<connectivity::TargetID> ids(update.selected_target_ids.begin(),
                                                      update.selected_target_ids.end());
        return r.ReplaceNodeConnectivityTargets(ctx, serial, ids);
      });
}

base::Result<runshared::ConnectivitySnapshot>
ProfilesManagerSingleUser::GetProfileConnectivityTargets(const base::Context& ctx,
                                                         const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.GetConnectivityTargets(ctx); });
}

base::Result<runshared::ConnectivitySnapshot>
ProfilesManagerSingleUser::SetProfileConnectivityTargets(
    const base::Context& ctx, const std::string& profile_id,
    const runshared::ConnectivityTargetUpdate& update) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.SetConnectivityTargets(ctx, update); });
}

base::Error ProfilesManagerSingleUser::AttachProfileNetwork(
    const base::Context& ctx, const std::string& profile_id, const std::string& if_spec,
    const std::string& network_type, const std::string& name,
    const runshared::AttachedNetworkSource& source) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.AttachNetwork(ctx, if_spec, network_type, name, source); });
}

base::Error ProfilesManagerSingleUser::DetachProfileNetwork(const base::Context& ctx,
                                                            const std::string& profile_id,
                                                            const std::string& network_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) { return r.DetachNetwork(ctx, network_id); });
}

base::Result<runshared::DiscoveredNetworkFacts>
ProfilesManagerSingleUser::GetProfileDiscoveredNetworks(const base::Context& ctx,
                                                        const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) -> base::Result<runshared::DiscoveredNetworkFacts> {
        return r.GetDiscoveredNetworks(ctx);
      });
}

base::Result<std::vector<runshared::AttachedNetwork>>
ProfilesManagerSingleUser::GetProfileAttachedNetworks(const base::Context& ctx,
                                                      const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, Lookup(profile_id), kNoGate, kNoMapping,
      [&](RuntimeAPI& r) -> base::Result<std::vector<runshared::AttachedNetwork>> {
        return r.GetAttachedNetworks(ctx);
      });
}

base::Result<runtime::NodeEventSubscription> ProfilesManagerSingleUser::SubscribeProfileEvents(
    const base::Context& ctx, const std::string& profile_id) {
  CV_ASSIGN_OR_RETURN(profshared::Profile profile, BuildProfile(ctx));
  if (profile_id != profile.id) return profshared::ErrProfileNotFound;
  return runtime_api_->SubscribeEvents(ctx);
}

base::Result<networkinventory::LocalPage>
ProfilesManagerSingleUser::ListProfileLocalNetworkInventoryDevices(const base::Context& ctx,
                                                                   const std::string& profile_id,
                                                                   std::int64_t offset,
                                                                   std::int64_t limit) {
  base::Result<ProfileTarget> target = Lookup(profile_id);
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, target, kGateUp, kNoMapping,
      [&](RuntimeAPI&) -> base::Result<networkinventory::LocalPage> {
        CV_ASSIGN_OR_RETURN(auto service, InventoryService(*target));
        return service->ListLocalDevices(ctx, networkinventory::LocalQuery{offset, limit});
      });
}

base::Result<networkinventory::Page> ProfilesManagerSingleUser::GetProfileTargetInventoryDevices(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    const connectivity::TargetID& target_id, std::int64_t offset, std::int64_t limit) {
  base::Result<ProfileTarget> target = Lookup(profile_id);
  return ForwardProfileQuery<RuntimeAPI>(
      ctx, target, kGateUp, kNoMapping, [&](RuntimeAPI&) -> base::Result<networkinventory::Page> {
        CV_ASSIGN_OR_RETURN(auto service, InventoryService(*target));
        return service->QueryDevices(ctx,
                                     networkinventory::Query{serial, target_id, offset, limit});
      });
}

// The single-user manager hands "diagnostics unavailable" of the cache clearing through.
base::Result<runshared::DNSCacheClearResult> ProfilesManagerSingleUser::ClearProfileDNSCache(
    const base::Context& ctx, const std::string& profile_id, const std::string& selector,
    const std::string& target) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, Lookup(profile_id), kNoGate, kNoMapping,
      [&](RuntimeDiagnosticsAPI& r) { return r.ClearDNS(ctx, selector, target); });
}

base::Result<runshared::ConntrackFlowsSnapshot> ProfilesManagerSingleUser::GetProfileConntrackFlows(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, Lookup(profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetConntrackFlows(ctx); });
}

base::Result<runshared::DNSSnapshot> ProfilesManagerSingleUser::GetProfileDNS(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, Lookup(profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetDNS(ctx); });
}

base::Result<runshared::DNSSourceResolverSnapshot> ProfilesManagerSingleUser::GetProfileDNSResolver(
    const base::Context& ctx, const std::string& profile_id, const std::string& selector) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, Lookup(profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetDNSResolver(ctx, selector); });
}

base::Result<runshared::FirewallRulesSnapshot> ProfilesManagerSingleUser::GetProfileFirewallRules(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, Lookup(profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetFirewallRules(ctx); });
}

base::Result<runshared::MasqueradingSnapshot> ProfilesManagerSingleUser::GetProfileMasquerading(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, Lookup(profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetMasquerading(ctx); });
}

base::Result<runshared::NATRulesSnapshot> ProfilesManagerSingleUser::GetProfileNATRules(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, Lookup(profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetNATRules(ctx); });
}

base::Result<runshared::RoutesSnapshot> ProfilesManagerSingleUser::GetProfileRoutes(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, Lookup(profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetRoutes(ctx); });
}

base::Result<runshared::SecurityPoliciesSnapshot>
ProfilesManagerSingleUser::GetProfileSecurityPolicies(const base::Context& ctx,
                                                      const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, Lookup(profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetSecurityPolicies(ctx); });
}

base::Result<runshared::SecurityRoutesSnapshot> ProfilesManagerSingleUser::GetProfileSecurityRoutes(
    const base::Context& ctx, const std::string& profile_id) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, Lookup(profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.GetSecurityRoutes(ctx); });
}

base::Result<runshared::DNSTraceResult> ProfilesManagerSingleUser::TraceProfileDNS(
    const base::Context& ctx, const std::string& profile_id,
    const runshared::DNSTraceRequest& request) {
  return ForwardProfileQuery<RuntimeDiagnosticsAPI>(
      ctx, Lookup(profile_id), kNoGate, kMapNotUp,
      [&](RuntimeDiagnosticsAPI& r) { return r.TraceDNS(ctx, request); });
}

}  // namespace cv::profiles
