// A profiles manager and a user settings store for tests of the local API, loaded from a
// fixture (JSON) and recording every call with its exact arguments.
//
// Fixture, every member optional:
//   {"multiUser": bool,
//    "profiles": [{"id", "name", "subject", "controller", "serial", "registered": bool,
//                  "status", "isActive": bool, "isInUse": bool,
//                  "registrationUrl": the link of the registration QR code}],
//    "nodeList": [node records] of every profile in place of generated ones,
//    "totalBps": the summed throughput of the statistics,
//    "nodes": count of generated nodes per profile ("node-000" ... with serials "n000" ...;
//             every 10th a favourite), "nodesEtag": the entity tag of every node list,
//    "diagnostics": {"securityPolicies", "securityRoutes", "conntrackFlows", "firewallRules",
//                    "natRules", "routes", "masquerading", "dns": snapshot records,
//                    "dnsTrace": the result every trace answers},
//    "firewallDisabled": bool, "natDisabled": bool,
//    "targets": [{"id", "label", "node": a node serial, "destination": "type:id",
//                 "destinationName", "nodeName" (the node's name in its group),
//                 "canQueryDevices": bool}] (selectable),
//    "selections": {profile id: [selected target ids]},
//    "targetInventory": a target inventory page, "localInventory": a local inventory page
//                       (their devices are paged by the calls),
//    "discovered": discovered network facts, "attached": [attached networks],
//    "settings": {subject: {"launchPreset", "lastActiveProfileId"}},
//    "failures": {method name: an API error code such as "profile_not_up"},
//    "failuresAfter": {method name: how many calls succeed before its failure applies},
//    "supportError": {"code", "message"},
//    "faces": false for a manager without the optional faces (FixtureFaces),
//    "nodeFeed": true to keep node event subscriptions open, fed by AddNode until EndNodeFeeds}
// Texts "now", "now-90s", "now+1m" in the records stand for times relative to the call.
//
// A call line: {"method": name, "subject": the context's subject, "args": {...}}.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/json.h"
#include "base/result.h"
#include "pkg/events/events.h"
#include "pkg/profiles/profiles_api.h"
#include "pkg/usersettings/usersettings.h"

namespace cv::apitest {

class FakeSettings final : public usersettings::UserSettingsAPI {
 public:
  base::Result<usersettings::Config> LoadConfig(const std::string& subject) const override;
  base::Error SaveConfig(const std::string& subject,
                         const usersettings::Config& config) const override;
  base::Result<usersettings::Settings> Load(const std::string& subject) const override;
  base::Error SetLastActiveProfileID(const std::string& subject,
                                     const std::string& profile_id) const override;
  base::Error ClearLastActiveProfileID(const std::string& subject) const override;

  void Put(const std::string& subject, usersettings::Settings settings);

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, usersettings::Settings> by_subject_;
};

// The calls made on the fake, shared by the manager and its settings store.
class CallLog {
 public:
  // Appends each call to the file at path as well (empty: memory only).
  explicit CallLog(std::string path = {});
  void Add(std::string_view method, const std::string& subject, base::Json args);
  std::vector<base::Json> Calls() const;
  // The last call's line; null when none was made.
  base::Json Last() const;
  void Clear();

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::vector<base::Json> calls_;
};

// The fixture's manager with every face; a test that wants a manager without the optional
// ones leaves them out of its ProfilesFaces (FixtureFaces).
class FakeProfiles : public profiles::ProfilesAPI,
                     public profiles::ProfilesDiagnosticsAPI,
                     public profiles::ProfilesNetworkInventoryAPI,
                     public profiles::ProfilesNodeCommandsAPI,
                     public profiles::ProfilesSupportAPI {
 public:
  FakeProfiles(const base::Json& fixture, std::shared_ptr<CallLog> log,
               std::shared_ptr<FakeSettings> settings);

  CallLog& log() { return *log_; }
  FakeSettings& settings() { return *settings_; }
  // Adds an unregistered profile of no subject and answers it.
  profshared::Profile AddProfile(const std::string& id, const std::string& name);
  // The error a method answers with from now on (empty: none).
  void Fail(const std::string& method, base::Error err);
  // Applies the members of each entry of patch["profiles"] (fixture profile members) to the
  // profile of its "id"; the patched records, in order (unknown ids are skipped).
  std::vector<profshared::Profile> Patch(const base::Json& patch);
  // Appends a generated node of that name to the profile's list and sends "nodes.added" with it
  // to the profile's open node event subscriptions (with "nodeFeed").
  void AddNode(const std::string& profile_id, const std::string& name);
  // Ends every open node event subscription.
  void EndNodeFeeds();
  // The DNS snapshot that GetProfileDNS answers (by default the fixture's).
  void SetDNS(runshared::DNSSnapshot dns);
  // The support requests received, in order.
  std::vector<runshared::SupportRequest> SupportRequests();

  base::Result<runshared::RuntimeInfo> GetAgentInfo(const base::Context& ctx) override;
  base::Result<runshared::AgentStats> GetAgentStats(const base::Context& ctx) override;
  base::Result<profshared::Profile> ActivateProfile(const base::Context& ctx,
                                                    const std::string& profile_id) override;
  base::Error AttachProfileNetwork(const base::Context& ctx, const std::string& profile_id,
                                   const std::string& if_spec, const std::string& network_type,
                                   const std::string& name,
                                   const runshared::AttachedNetworkSource& source) override;
  base::Error ClearUsedProfile(const base::Context& ctx) override;
  base::Result<profshared::Profile> DeactivateProfile(
      const base::Context& ctx, const std::string& profile_id,
      const profiles::DeactivateProfileOptions& options) override;
  base::Error DeleteProfile(const base::Context& ctx, const std::string& profile_id,
                            const profiles::DeleteProfileOptions& options) override;
  base::Error DetachProfileNetwork(const base::Context& ctx, const std::string& profile_id,
                                   const std::string& network_id) override;
  base::Result<profshared::Profile> GetActiveProfile(const base::Context& ctx) override;
  base::Result<runshared::Nodes> GetProfileAllNodes(const base::Context& ctx,
                                                    const std::string& profile_id) override;
  base::Result<std::vector<runshared::AttachedNetwork>> GetProfileAttachedNetworks(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<profshared::Profile> GetProfile(const base::Context& ctx,
                                               const std::string& profile_id) override;
  base::Result<profshared::Profile> GetProfileByName(const base::Context& ctx,
                                                     const std::string& name) override;
  base::Result<runshared::ConnectivitySnapshot> GetProfileConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<runshared::DiscoveredNetworkFacts> GetProfileDiscoveredNetworks(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<runshared::Node> GetProfileNode(const base::Context& ctx,
                                               const std::string& profile_id,
                                               const std::string& serial) override;
  base::Result<runtime::NodesPage> GetProfileNodes(const base::Context& ctx,
                                                   const std::string& profile_id,
                                                   const std::string& search, bool favorites,
                                                   std::int64_t offset,
                                                   std::int64_t limit) override;
  base::Result<runshared::Node> GetProfileThisNode(const base::Context& ctx,
                                                   const std::string& profile_id) override;
  base::Result<profshared::Profile> GetStandbyProfile(const base::Context& ctx,
                                                      const std::string& controller) override;
  base::Result<profshared::Profile> GetUsedProfile(const base::Context& ctx) override;
  base::Result<std::vector<profshared::ProfileBrief>> ListProfiles(
      const base::Context& ctx) override;
  base::Error Reset(const base::Context& ctx) override;
  base::Result<runshared::ConnectivitySnapshot> SetProfileConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id,
      const runshared::ConnectivityTargetUpdate& update) override;
  base::Result<runtime::NodeEventSubscription> SubscribeProfileEvents(
      const base::Context& ctx, const std::string& profile_id) override;
  base::Result<profshared::Profile> UnregisterProfile(const base::Context& ctx,
                                                      const std::string& profile_id) override;
  base::Result<profshared::Profile> UpdateProfile(const base::Context& ctx,
                                                  const std::string& profile_id,
                                                  const profshared::UpdateProfile& update) override;
  base::Result<runshared::Node> UpdateProfileNodeFavoriteStatus(const base::Context& ctx,
                                                                const std::string& profile_id,
                                                                const std::string& serial,
                                                                bool favorite) override;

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

  base::Result<networkinventory::LocalPage> ListProfileLocalNetworkInventoryDevices(
      const base::Context& ctx, const std::string& profile_id, std::int64_t offset,
      std::int64_t limit) override;
  base::Result<networkinventory::Page> GetProfileTargetInventoryDevices(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      const connectivity::TargetID& target_id, std::int64_t offset, std::int64_t limit) override;

  base::Result<runshared::Node> ReplaceProfileNodeConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      const runshared::NodeConnectivityTargetUpdate& update) override;

  base::Result<runshared::SupportSubmission> SendSupportDiagnostics(
      const base::Context& ctx, const runshared::SupportRequest& request) override;

 private:
  // The open node event subscriptions, shared with their cancel functions, which may run
  // after the fake is gone.
  struct NodeFeeds {
    struct Feed {
      std::string profile_id;
      std::string subject;
      base::ChanPtr<events::Event> events;
    };
    std::mutex mu;
    std::map<std::uint64_t, Feed> open;
    std::uint64_t next = 0;
  };

  // Records the call, then checks the subject (multi-user mode) and the failure set for method.
  base::Error Enter(const base::Context& ctx, std::string_view method, base::Json args);
  // The caller's profile with that id; "profile not found" for another subject's. Holds mu_.
  base::Result<profshared::Profile*> Find(const base::Context& ctx, const std::string& id);
  // As Find, and the profile must be the caller's active one ("profile not up"). Holds mu_.
  base::Result<profshared::Profile*> FindActive(const base::Context& ctx, const std::string& id);
  // The fixture's targets grouped by node, with the profile's selection. Holds mu_.
  runshared::ConnectivitySnapshot Targets(const std::string& profile_id);
  // The fixture's snapshot of that view for the caller's active profile id; disabled_error
  // instead when the view's engine is disabled.
  template <class T>
  base::Result<T> View(const base::Context& ctx, std::string_view method, const std::string& id,
                       std::string_view key, bool disabled = false,
                       const base::Error& disabled_error = {});

  std::mutex mu_;
  bool multi_user_ = false;
  std::vector<profshared::Profile> profiles_;
  std::map<std::string, runshared::Nodes> nodes_;
  std::string nodes_etag_;
  base::Json fixture_;
  std::map<std::string, runshared::ConnectivityTargetSelection> selections_;
  std::vector<runshared::AttachedNetwork> attached_;
  std::optional<runshared::DNSSnapshot> dns_;
  std::vector<runshared::SupportRequest> support_requests_;
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<FakeSettings> settings_;
  std::map<std::string, base::Error> failures_;
  std::map<std::string, int> passes_;
  bool node_feed_ = false;
  const std::shared_ptr<NodeFeeds> feeds_ = std::make_shared<NodeFeeds>();
};

// The faces of the fake that the fixture offers: every one, or none of the optional ones when
// its "faces" is false.
profiles::ProfilesFaces FixtureFaces(FakeProfiles& fake, const base::Json& fixture);

}  // namespace cv::apitest
