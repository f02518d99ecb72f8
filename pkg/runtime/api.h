// What the profiles managers call on a profile runtime: lifecycle requests that wait on the
// caller's thread until the runtime has got where it was asked to go, information and
// diagnostics queries run on the runtime's loop, and node, event and network calls that go
// straight to the services of the runtime's Context. Every method may be called from any thread
// and takes the caller's request context first.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/connectivity/identity.h"
#include "pkg/events/events.h"
#include "pkg/runtime/runshared/diagnostics/dns_diagnostics.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"
#include "pkg/runtime/runshared/records/agent_stats.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"
#include "pkg/runtime/runshared/records/network_records.h"
#include "pkg/runtime/runshared/records/node.h"
#include "pkg/runtime/runshared/records/node_connectivity_view.h"
#include "pkg/runtime/runshared/records/runtime_info.h"
#include "pkg/runtime/runshared/registration_info.h"

namespace cv::runtime {

// A page of the node list: the nodes, the paging record and the entity tag of the whole list.
struct NodesPage {
  runshared::Nodes nodes;
  runshared::Page page;
  std::string etag;
};

// A node list event stream: "nodes.updated" with the whole list first, then "nodes.added",
// "nodes.removed" and "nodes.updated" as the list changes, until the queue is closed. The
// subscriber calls cancel once it stops reading; later calls do nothing.
struct NodeEventSubscription {
  base::ChanPtr<events::Event> events;
  base::CancelFunc cancel;
};

class RuntimeAPI {
 public:
  virtual ~RuntimeAPI() = default;

  // Returns once the connection is up; at once, after remembering the request, for a node that
  // is not registered. Default deadline 30 s.
  virtual base::Error Activate(const base::Context& ctx) = 0;
  virtual base::Error AttachNetwork(const base::Context& ctx, const std::string& if_spec,
                                    const std::string& network_type, const std::string& name,
                                    const runshared::AttachedNetworkSource& source) = 0;
  // Default deadline 5 s, as for Unregister and ForgetRegistration.
  virtual base::Error Deactivate(const base::Context& ctx) = 0;
  virtual base::Error DetachNetwork(const base::Context& ctx, const std::string& id) = 0;
  // Resets the registration on this node alone and marks it forgotten, so that the controller's
  // welcome of that organisation is not taken up again by itself.
  virtual base::Error ForgetRegistration(const base::Context& ctx) = 0;
  // The user's join: removes the mark of a forgotten registration, and a node that waits
  // unregistered with the welcome it did not take up checks its registration again to take it.
  virtual base::Error ResumeRegistration(const base::Context& ctx) = 0;
  virtual base::Result<runshared::Nodes> GetAllNodes(const base::Context& ctx) = 0;
  virtual std::vector<runshared::AttachedNetwork> GetAttachedNetworks(const base::Context& ctx) = 0;
  virtual base::Result<runshared::ConnectionInfo> GetConnectionInfo(const base::Context& ctx) = 0;
  // The connectivity-target view, built on the caller's thread.
  virtual base::Result<runshared::ConnectivitySnapshot> GetConnectivityTargets(
      const base::Context& ctx) = 0;
  virtual runshared::DiscoveredNetworkFacts GetDiscoveredNetworks(const base::Context& ctx) = 0;
  virtual base::Result<runshared::IdentityInfo> GetIdentityInfo(const base::Context& ctx) = 0;
  virtual base::Result<runshared::Node> GetNode(const base::Context& ctx,
                                                const std::string& serial) = 0;
  virtual base::Result<NodesPage> GetNodes(const base::Context& ctx, const std::string& search,
                                           bool favorites, std::int64_t offset,
                                           std::int64_t limit) = 0;
  virtual base::Result<runshared::RegistrationInfo> GetRegistrationInfo(
      const base::Context& ctx) = 0;
  virtual base::Result<runshared::RuntimeInfo> GetRuntimeInfo(const base::Context& ctx) = 0;
  virtual base::Result<runshared::AgentStats> GetRuntimeStats(const base::Context& ctx) = 0;
  virtual base::Result<runshared::Node> GetThisNode(const base::Context& ctx) = 0;
  virtual base::Result<runshared::UplinkInfo> GetUplinkInfo(const base::Context& ctx) = 0;
  // Without the node lifecycle service the queue is closed at once and cancel does nothing.
  virtual NodeEventSubscription SubscribeEvents(const base::Context& ctx) = 0;
  // Hands the unregistration to the loop without a deadline while the loop runs.
  // Replaces the user's whole selection and returns the view that results.
  virtual base::Result<runshared::ConnectivitySnapshot> SetConnectivityTargets(
      const base::Context& ctx, const runshared::ConnectivityTargetUpdate& update) = 0;
  virtual base::Error Unregister(const base::Context& ctx) = 0;
  virtual base::Result<runshared::Node> UpdateNodeFavoriteStatus(const base::Context& ctx,
                                                                 const std::string& serial,
                                                                 bool favorite) = 0;
};

// The diagnostics views of a running profile. Each answers ErrDiagnosticsUnavailable while the
// service it needs is missing from the Context (its component is not set up; for the DNS views,
// not started), and otherwise the service's answer unchanged. All run on the runtime's loop but
// the trace itself, which runs on the caller's thread under the caller's context.
class RuntimeDiagnosticsAPI {
 public:
  virtual ~RuntimeDiagnosticsAPI() = default;
  virtual base::Result<runshared::DNSCacheClearResult> ClearDNS(const base::Context& ctx,
                                                                const std::string& selector,
                                                                const std::string& target) = 0;
  virtual base::Result<runshared::ConntrackFlowsSnapshot> GetConntrackFlows(
      const base::Context& ctx) = 0;
  virtual base::Result<runshared::DNSSnapshot> GetDNS(const base::Context& ctx) = 0;
  virtual base::Result<runshared::DNSSourceResolverSnapshot> GetDNSResolver(
      const base::Context& ctx, const std::string& selector) = 0;
  virtual base::Result<runshared::FirewallRulesSnapshot> GetFirewallRules(
      const base::Context& ctx) = 0;
  virtual base::Result<runshared::MasqueradingSnapshot> GetMasquerading(
      const base::Context& ctx) = 0;
  // ErrNATDisabled while the daemon configuration disables NAT, whatever the services.
  virtual base::Result<runshared::NATRulesSnapshot> GetNATRules(const base::Context& ctx) = 0;
  virtual base::Result<runshared::RoutesSnapshot> GetRoutes(const base::Context& ctx) = 0;
  virtual base::Result<runshared::SecurityPoliciesSnapshot> GetSecurityPolicies(
      const base::Context& ctx) = 0;
  // Needs the connectivity service; without the security service the routes carry no names.
  virtual base::Result<runshared::SecurityRoutesSnapshot> GetSecurityRoutes(
      const base::Context& ctx) = 0;
  virtual base::Result<runshared::DNSTraceResult> TraceDNS(
      const base::Context& ctx, const runshared::DNSTraceRequest& request) = 0;
};

class RuntimeNodeCommandsAPI {
 public:
  virtual ~RuntimeNodeCommandsAPI() = default;
  virtual base::Result<runshared::Node> ReplaceNodeConnectivityTargets(
      const base::Context& ctx, const std::string& serial,
      const std::vector<connectivity::TargetID>& ids) = 0;
};

}  // namespace cv::runtime
