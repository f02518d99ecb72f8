// Client: the typed client of the agent's local API, for the command-line client and the desktop
// app. A client is made for the first healthy endpoint of a candidate list and keeps it for life;
// on an https endpoint it signs in by itself and refreshes its access token when due. Every method
// blocks its caller and takes the caller's context first; its I/O runs as a coroutine on the
// process executor and ends when the context ends or the request's limit passes. Every method is
// safe from any thread at the same time as the others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "pkg/api/apiclient/events_stream.h"
#include "pkg/api/user_lifecycle.h"
#include "pkg/networkinventory/records.h"
#include "pkg/profiles/profiles_lifecycle_api.h"
#include "pkg/profiles/profshared/profile.h"
#include "pkg/runtime/api.h"
#include "pkg/runtime/runshared/diagnostics/dns_diagnostics.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"
#include "pkg/runtime/runshared/records/agent_stats.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"
#include "pkg/runtime/runshared/records/network_records.h"
#include "pkg/runtime/runshared/records/node.h"
#include "pkg/runtime/runshared/records/node_connectivity_view.h"
#include "pkg/runtime/runshared/records/runtime_info.h"
#include "pkg/runtime/runshared/services/support_service.h"
#include "pkg/sysshared/sysshared.h"
#include "pkg/usersettings/usersettings.h"

namespace cv::apiclient {

// What a caller may replace; tests drive the sign-in clock with a manual one.
struct ClientOptions {
  std::shared_ptr<base::TimeSource> clock;  // the system clock when null
};

class Transport;
struct ClientState;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The request base URL: "http(s)://" + host + "/api/v1", or "http://localhost/api/v1" for a
  // unix endpoint.
  const std::string& ReqUrl() const;

  // System and user.
  base::Result<sysshared::Health> GetHealth(const base::Context& ctx);
  base::Result<sysshared::SystemInfo> GetSystemInfo(const base::Context& ctx);
  base::Result<sysshared::SystemConfig> GetSystemConfig(const base::Context& ctx);
  base::Result<sysshared::SystemConfig> UpdateSystemConfig(
      const base::Context& ctx, const sysshared::UpdateSystemConfig& update);
  // The diagnostics report as the agent wrote it.
  base::Result<base::Json> GetDiagnostics(const base::Context& ctx);
  // On the support request client (45 s).
  base::Result<runshared::SupportSubmission> SendSupportDiagnostics(
      const base::Context& ctx, const std::string& title, const std::string& customer_email,
      const std::string& text);
  base::Result<usersettings::Settings> GetUserConfig(const base::Context& ctx);
  base::Result<usersettings::Settings> UpdateUserConfig(const base::Context& ctx,
                                                        const usersettings::UpdateSettings& update);
  base::Result<api::UserLifecycleResult> RunUserStartupLifecycle(const base::Context& ctx);
  base::Result<api::UserLifecycleResult> RunUserShutdownLifecycle(const base::Context& ctx);
  base::Result<runshared::RuntimeInfo> GetAgentInfo(const base::Context& ctx);
  base::Result<runshared::AgentStats> GetAgentStats(const base::Context& ctx);

  // Profiles. The lifecycle calls (ActivateProfile, DeactivateProfile, UnregisterProfile,
  // DeleteProfile, Reset) run on the lifecycle request client (35 s): the agent may take 30 s
  // to bring a profile up or down.
  base::Result<std::vector<profshared::ProfileBrief>> ListProfiles(const base::Context& ctx);
  base::Result<profshared::Profile> GetProfile(const base::Context& ctx,
                                               const std::string& profile_id);
  // The first profile the agent lists under name, read by id; the profile-not-found error when
  // none is listed.
  base::Result<profshared::Profile> GetProfileByName(const base::Context& ctx,
                                                     const std::string& name);
  base::Result<profshared::Profile> UpdateProfile(const base::Context& ctx,
                                                  const std::string& profile_id,
                                                  const profshared::UpdateProfile& update);
  base::Error DeleteProfile(const base::Context& ctx, const std::string& profile_id,
                            const profiles::DeleteProfileOptions& options);
  base::Error Reset(const base::Context& ctx);
  base::Result<profshared::Profile> GetUsedProfile(const base::Context& ctx);
  // A controller of only white space asks without a controller.
  base::Result<profshared::Profile> GetStandbyProfile(const base::Context& ctx,
                                                      const std::string& controller);
  base::Error ClearUsedProfile(const base::Context& ctx);
  base::Result<profshared::Profile> GetActiveProfile(const base::Context& ctx);
  base::Result<profshared::Profile> UnregisterProfile(const base::Context& ctx,
                                                      const std::string& profile_id);
  base::Result<profshared::Profile> ActivateProfile(const base::Context& ctx,
                                                    const std::string& profile_id);
  // The options are accepted for the manager's signature; the agent is not told them.
  base::Result<profshared::Profile> DeactivateProfile(
      const base::Context& ctx, const std::string& profile_id,
      const profiles::DeactivateProfileOptions& options);

  // Nodes and connectivity targets.
  // Every node of the profile, page by page (50 a page).
  base::Result<runshared::Nodes> GetProfileAllNodes(const base::Context& ctx,
                                                    const std::string& profile_id);
  // One page with its entity tag.
  base::Result<runtime::NodesPage> GetProfileNodes(const base::Context& ctx,
                                                   const std::string& profile_id,
                                                   const std::string& search, bool favorites,
                                                   std::int64_t offset, std::int64_t limit);
  base::Result<runshared::Node> GetProfileNode(const base::Context& ctx,
                                               const std::string& profile_id,
                                               const std::string& serial);
  base::Result<runshared::Node> GetProfileThisNode(const base::Context& ctx,
                                                   const std::string& profile_id);
  base::Result<runshared::Node> UpdateProfileNodeFavoriteStatus(const base::Context& ctx,
                                                                const std::string& profile_id,
                                                                const std::string& serial,
                                                                bool favorite);
  base::Result<runshared::Node> ReplaceProfileNodeConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      const runshared::NodeConnectivityTargetUpdate& update);
  base::Result<runshared::ConnectivitySnapshot> GetProfileConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id);
  base::Result<runshared::ConnectivitySnapshot> SetProfileConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id,
      const runshared::ConnectivityTargetUpdate& update);
  // The page's page member holds the envelope's page. Inventory codes come back as the
  // networkinventory::Error; an answer that breaks the target contract as an internal one.
  base::Result<networkinventory::Page> GetProfileTargetInventoryDevices(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      const connectivity::TargetID& target_id, std::int64_t offset, std::int64_t limit);
  base::Result<networkinventory::LocalPage> ListProfileLocalNetworkInventoryDevices(
      const base::Context& ctx, const std::string& profile_id, std::int64_t offset,
      std::int64_t limit);

  // Networks. The source is not sent.
  base::Error AttachProfileNetwork(const base::Context& ctx, const std::string& profile_id,
                                   const std::string& if_spec, const std::string& network_type,
                                   const std::string& name,
                                   const runshared::AttachedNetworkSource& source);
  base::Error DetachProfileNetwork(const base::Context& ctx, const std::string& profile_id,
                                   const std::string& network_id);
  base::Result<runshared::DiscoveredNetworkFacts> GetProfileDiscoveredNetworks(
      const base::Context& ctx, const std::string& profile_id);
  base::Result<std::vector<runshared::AttachedNetwork>> GetProfileAttachedNetworks(
      const base::Context& ctx, const std::string& profile_id);

  // Diagnostic views of a profile's runtime.
  base::Result<runshared::SecurityPoliciesSnapshot> GetProfileSecurityPolicies(
      const base::Context& ctx, const std::string& profile_id);
  base::Result<runshared::SecurityRoutesSnapshot> GetProfileSecurityRoutes(
      const base::Context& ctx, const std::string& profile_id);
  base::Result<runshared::ConntrackFlowsSnapshot> GetProfileConntrackFlows(
      const base::Context& ctx, const std::string& profile_id);
  base::Result<runshared::FirewallRulesSnapshot> GetProfileFirewallRules(
      const base::Context& ctx, const std::string& profile_id);
  base::Result<runshared::NATRulesSnapshot> GetProfileNATRules(const base::Context& ctx,
                                                               const std::string& profile_id);
  base::Result<runshared::RoutesSnapshot> GetProfileRoutes(const base::Context& ctx,
                                                           const std::string& profile_id);
  base::Result<runshared::MasqueradingSnapshot> GetProfileMasquerading(
      const base::Context& ctx, const std::string& profile_id);
  base::Result<runshared::DNSSnapshot> GetProfileDNS(const base::Context& ctx,
                                                     const std::string& profile_id);
  base::Result<runshared::DNSSourceResolverSnapshot> GetProfileDNSResolver(
      const base::Context& ctx, const std::string& profile_id, const std::string& selector);
  base::Result<runshared::DNSTraceResult> TraceProfileDNS(
      const base::Context& ctx, const std::string& profile_id,
      const runshared::DNSTraceRequest& request);
  base::Result<runshared::DNSCacheClearResult> ClearProfileDNSCache(const base::Context& ctx,
                                                                    const std::string& profile_id,
                                                                    const std::string& selector,
                                                                    const std::string& cache_type);

  // Event streams. OpenEventsStream opens path under the request base URL (query included) with
  // no time limit and hands the open body to the caller. SubscribeProfileEvents reads the node
  // events of one profile into a queue of 16 until the stream ends, ctx ends or cancel is
  // called; the end closes the queue.
  base::Result<EventsStream> OpenEventsStream(const base::Context& ctx, const std::string& path);
  base::Result<runtime::NodeEventSubscription> SubscribeProfileEvents(
      const base::Context& ctx, const std::string& profile_id);

  // Sign-in. CreateBootstrapURL asks for a one-time sign-in URL of the web UI for origin and
  // path without changing this client's tokens; RedeemBootCode turns a boot code into this
  // client's tokens; Close signs out (at most about 500 ms) when an access token is held.
  base::Result<std::string> CreateBootstrapURL(const base::Context& ctx, const std::string& origin,
                                               const std::string& path);
  base::Error RedeemBootCode(const base::Context& ctx, const std::string& boot_code);
  void Close();

  explicit Client(std::shared_ptr<ClientState> state);
  const std::shared_ptr<ClientState>& state() const { return state_; }

 private:
  std::shared_ptr<ClientState> state_;
};

// A client for one endpoint URL, not probed: an error only when the text is no URL.
base::Result<std::unique_ptr<Client>> NewRawClient(const std::string& endpoint,
                                                   const std::string& configDir,
                                                   ClientOptions options = {});

// The client of the first healthy candidate, probed in up to five passes 1 s apart, with a
// context that never ends; a pass in which every candidate refused the connection (or had no
// socket file) ends the search at once. configDir names the folder of "local-ca.crt" (empty:
// CV_CONFIG_DIR, else the system configuration folders).
base::Result<std::unique_ptr<Client>> NewClient(const std::vector<std::string>& candidates,
                                                const std::string& configDir);
// The same under ctx: ctx's error when it ends while waiting between passes.
base::Result<std::unique_ptr<Client>> ConnectCandidates(const base::Context& ctx,
                                                        const std::vector<std::string>& candidates,
                                                        const std::string& configDir,
                                                        ClientOptions options = {});

}  // namespace cv::apiclient
