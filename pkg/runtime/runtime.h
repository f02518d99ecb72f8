// Runtime: runs one profile. It owns the profile's components (through the component registry),
// the controller uplink of the moment and the runtime state machine, and one loop thread that
// alone changes any of them. The loop serves eight sources (the state machine's queue, the
// uplink's notifications, the components' outbox, node list changes, status overlay events, API
// work, component state changes and a 1 s ticker), one item per pass, picking at random among
// the ready ones. Lifecycle work (set-up, start, stop, reset, clean-up and the uplink around
// them) runs on the loop too, so while it runs everything else waits in its queue.
//
// Threads: Start, Stop, WaitStopped and the API methods may be called from any thread; the
// API's work that reads the runtime's own state runs on the loop through the API work queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ready_signal.h"
#include "logging/logger.h"
#include "pkg/fsm/fsm.h"
#include "pkg/msg/envelope_params.h"
#include "pkg/runtime/api.h"
#include "pkg/runtime/component/registry_operations.h"
#include "pkg/runtime/controller_cadence.h"
#include "pkg/runtime/forgotten_registration.h"
#include "pkg/runtime/lifecycle_action.h"
#include "pkg/runtime/loop_launch.h"
#include "pkg/runtime/node_change_feed.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle.h"
#include "pkg/runtime/runshared/services/slot.h"
#include "pkg/runtime/start_outcome.h"
#include "pkg/runtime/state_machine.h"
#include "pkg/runtime/status_tracker.h"
#include "pkg/runtime/uplink_slot.h"
#include "pkg/uplink/notification.h"
#include "pkg/uplink/rpc.h"
#include "pkg/uplink/uplink.h"
#include "pkg/utils/launch.h"
#include "pkg/utils/work_queue.h"

namespace cv::runtime {

// Makes the controller uplink for a base URL ("wss://<controller>/hub"), the runtime's Context
// and a logger "Uplink" with the runtime's name; never null.
using UplinkFactory = std::function<std::shared_ptr<uplink::Uplink>(
    const std::string& base_url, std::shared_ptr<runshared::Context> context, logging::Logger log)>;

// Starts a node list event stream over the node lifecycle service for one subscriber; the stream
// ends when its cancel runs or the service closes its change queue.
using NodeEventStream = std::function<NodeEventSubscription(
    const base::Context& ctx, std::shared_ptr<runshared::NodeLifecycleService> nodes)>;

struct RuntimeOptions {
  std::shared_ptr<component::RegistryOperations> registry;
  UplinkFactory uplink_factory;
  NodeEventStream node_events;              // default: SubscribeNodeLifecycleEvents
  std::shared_ptr<base::TimeSource> clock;  // default: the system clock
};

// "runtime stopped during setup".
extern const base::Error ErrRuntimeStoppedDuringSetup;

namespace testing {
class RuntimeTestPeer;
}  // namespace testing

class Runtime final : public utils::LaunchAPI,
                      public RuntimeAPI,
                      public RuntimeDiagnosticsAPI,
                      public RuntimeNodeCommandsAPI {
 public:
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs the loop and returns once the components are set up and the registration-check uplink
  // has started; otherwise, after the loop has ended, the set-up error or
  // ErrRuntimeStoppedDuringSetup. After an earlier Stop it returns the latter at once.
  base::Error Start() override;
  // Posts "Stop Request"; waits only while the state machine's queue is full.
  void Stop() override;
  // Returns once the loop has ended, at once when it never ran.
  void WaitStopped() override;

  base::Error Activate(const base::Context& ctx) override;
  base::Error AttachNetwork(const base::Context& ctx, const std::string& if_spec,
                            const std::string& network_type, const std::string& name,
                            const runshared::AttachedNetworkSource& source) override;
  base::Error Deactivate(const base::Context& ctx) override;
  base::Error DetachNetwork(const base::Context& ctx, const std::string& id) override;
  base::Error ForgetRegistration(const base::Context& ctx) override;
  base::Error ResumeRegistration(const base::Context& ctx) override;
  base::Result<runshared::Nodes> GetAllNodes(const base::Context& ctx) override;
  std::vector<runshared::AttachedNetwork> GetAttachedNetworks(const base::Context& ctx) override;
  base::Result<runshared::ConnectionInfo> GetConnectionInfo(const base::Context& ctx) override;
  base::Result<runshared::ConnectivitySnapshot> GetConnectivityTargets(
      const base::Context& ctx) override;
  runshared::DiscoveredNetworkFacts GetDiscoveredNetworks(const base::Context& ctx) override;
  base::Result<runshared::IdentityInfo> GetIdentityInfo(const base::Context& ctx) override;
  base::Result<runshared::Node> GetNode(const base::Context& ctx,
                                        const std::string& serial) override;
  base::Result<NodesPage> GetNodes(const base::Context& ctx, const std::string& search,
                                   bool favorites, std::int64_t offset,
                                   std::int64_t limit) override;
  base::Result<runshared::RegistrationInfo> GetRegistrationInfo(const base::Context& ctx) override;
  base::Result<runshared::RuntimeInfo> GetRuntimeInfo(const base::Context& ctx) override;
  base::Result<runshared::AgentStats> GetRuntimeStats(const base::Context& ctx) override;
  base::Result<runshared::Node> GetThisNode(const base::Context& ctx) override;
  base::Result<runshared::UplinkInfo> GetUplinkInfo(const base::Context& ctx) override;
  base::Result<runshared::ConnectivitySnapshot> SetConnectivityTargets(
      const base::Context& ctx, const runshared::ConnectivityTargetUpdate& update) override;
  NodeEventSubscription SubscribeEvents(const base::Context& ctx) override;
  base::Error Unregister(const base::Context& ctx) override;
  base::Result<runshared::Node> UpdateNodeFavoriteStatus(const base::Context& ctx,
                                                         const std::string& serial,
                                                         bool favorite) override;
  base::Result<runshared::Node> ReplaceNodeConnectivityTargets(
      const base::Context& ctx, const std::string& serial,
      const std::vector<connectivity::TargetID>& ids) override;

  base::Result<runshared::DNSCacheClearResult> ClearDNS(const base::Context& ctx,
                                                        const std::string& selector,
                                                        const std::string& target) override;
  base::Result<runshared::ConntrackFlowsSnapshot> GetConntrackFlows(
      const base::Context& ctx) override;
  base::Result<runshared::DNSSnapshot> GetDNS(const base::Context& ctx) override;
  base::Result<runshared::DNSSourceResolverSnapshot> GetDNSResolver(
      const base::Context& ctx, const std::string& selector) override;
  base::Result<runshared::FirewallRulesSnapshot> GetFirewallRules(
      const base::Context& ctx) override;
  base::Result<runshared::MasqueradingSnapshot> GetMasquerading(const base::Context& ctx) override;
  base::Result<runshared::NATRulesSnapshot> GetNATRules(const base::Context& ctx) override;
  base::Result<runshared::RoutesSnapshot> GetRoutes(const base::Context& ctx) override;
  base::Result<runshared::SecurityPoliciesSnapshot> GetSecurityPolicies(
      const base::Context& ctx) override;
  base::Result<runshared::SecurityRoutesSnapshot> GetSecurityRoutes(
      const base::Context& ctx) override;
  base::Result<runshared::DNSTraceResult> TraceDNS(
      const base::Context& ctx, const runshared::DNSTraceRequest& request) override;

 private:
  friend std::unique_ptr<Runtime> New(std::shared_ptr<runshared::Context> context,
                                      RuntimeOptions options);
  friend class testing::RuntimeTestPeer;

  Runtime(std::shared_ptr<runshared::Context> context, RuntimeOptions options);

  // The loop (runtime.cpp).
  void Loop();
  void ServeOne();
  void HandleStateMachineEvent(const fsm::EventPtr& event);
  void HandleUplinkNotification(const uplink::Notification& notification);
  void DispatchInboundCall(const uplink::RPCRequest& request);
  void HandleComponentAction(uplink::RPCAction action);
  void HandleTick();
  void EndLoop();
  // Posts from the loop itself never wait.
  void Post(fsm::EventPtr event);
  void PostSimple(const char* type);
  RuntimeFacts Facts() const;
  void PublishRuntimeInfoIfChanged();
  void StartOverlay(OverlayEventKind kind);

  // The state machine (state_machine.cpp).
  std::shared_ptr<fsm::FSM> InitializeStateMachine();
  fsm::Transition HandleSetupCompleted(const EventLifecycleCompleted& e);
  fsm::Transition HandleStartCompleted(const EventLifecycleCompleted& e);
  fsm::Transition HandleStopCompleted(const EventLifecycleCompleted& e);
  fsm::Transition HandleCleanupCompleted(const EventLifecycleCompleted& e);
  // Schedules prepare / run for state and goes there.
  fsm::Transition GoTo(const char* state, std::function<void()> prepare, std::function<void()> run);
  std::function<void()> StopUplinkStep(std::string reason);
  void StopUplinkIfAny(const std::string& reason);

  // The lifecycle actions (lifecycle.cpp).
  void DoSetup();
  void AfterSetup();
  void DoActivate();
  void DoDeactivate(const char* next_state, bool restart);
  void DoDeactivateUnregistered();
  void DoReregister(std::uint64_t connection_id, const msg::WelcomeParams& welcome);
  void DoStartAfterReregistration(std::uint64_t connection_id);
  void DoCleanup();
  void DoStartUplink(const std::string& mode);
  void DoStopUplink(const std::string& reason);
  void DoLoadRegistrationState();
  base::Error DoNotifyRegistered(const msg::WelcomeParams& welcome);
  // "cannot update registration: %s", logged as "Cannot update registration: %s".
  base::Error RegistrationFailure(const base::Error& cause);
  // The welcome of another organisation is opened before the registration of the moment is
  // reset: one that cannot be opened leaves the node and its files as they are.
  base::Error DoCheckWelcome(const msg::WelcomeParams& welcome);
  void DoNotifyUnregistered();
  // For a forgetting: writes the mark of the registered organisation and sends the outcome to the
  // event's queue; false when the mark cannot be written, so nothing may be reset. True for the
  // controller's unregistration.
  bool DoRecordForgottenRegistration(const EventUnregistered& event);
  base::Error DoSetupSystem();
  void DoCleanupSystem();
  base::Error DoStartSystem();
  void DoStopSystem();
  void DoResetSystem();
  void DoNotifySystemReady(std::uint64_t connection_id);
  void DoUpdateComponents(std::shared_ptr<const msg::Request> request);
  void DoQueryComponents();
  void DoSendUnregister();
  void DoSendReport();
  void DoSendStatus();
  void DoPrintQrCode();
  void DoMarkPendingReport();
  void PostCompleted(const char* type, std::string next_state, base::Error err,
                     std::function<void()> post_action);

  // The API (api.cpp, diagnostics.cpp, nodes.cpp).
  // Runs fill on the loop; the context bounds the hand-over and the wait (query_on_loop.h).
  template <class T>
  base::Result<T> QueryOnLoop(const base::Context& ctx, std::function<base::Result<T>()> fill);
  base::Error LifecycleRequest(const base::Context& ctx, base::Duration default_deadline,
                               bool bounded_handover, bool is_activate, std::function<void()> work,
                               std::function<base::Result<bool>(const base::Context&)> done);
  std::shared_ptr<runshared::NodeLifecycleService> NodeLifecycle() const;
  // Runs call on the loop with the service of slot, or answers ErrDiagnosticsUnavailable when
  // the slot is empty (diagnostics.cpp).
  template <class T, class S>
  base::Result<T> DiagnosticsOnLoop(const base::Context& ctx, const runshared::Slot<S>& slot,
                                    std::function<base::Result<T>(S&)> call);

  const std::shared_ptr<runshared::Context> context_;
  const std::shared_ptr<component::RegistryOperations> registry_;
  const UplinkFactory uplink_factory_;
  const NodeEventStream node_events_;
  const std::shared_ptr<base::TimeSource> clock_;
  const logging::Logger log_;

  // The queues, shared with the threads that fill them.
  const base::ReadySignalPtr ready_;
  const base::ChanPtr<uplink::RPCAction> component_uplink_outbox_;
  const utils::WorkQueue api_req_queue_;
  const base::ChanPtr<std::string> component_state_changed_channel_;
  const base::ChanPtr<OverlayEvent> runtime_overlay_events_;
  std::shared_ptr<base::Ticker> seconds_ticker_;

  // Loop state: touched only on the loop, before Start or after the loop has ended.
  StatusTracker status_tracker_;
  UplinkSlot uplink_;
  NodeChangeFeed node_changes_;
  ControllerCadence cadence_;
  base::Error last_error_;
  ForgottenRegistrationMark forgotten_;
  bool activate_after_registration_ = false;
  // "Up Requests" the machine has taken, so that an activation tells its own outcome from an
  // earlier attempt's.
  std::uint64_t up_requests_taken_ = 0;
  bool terminate_after_setup_ = false;
  bool stop_after_start_ = false;
  bool terminate_after_start_ = false;
  bool terminate_after_stop_ = false;
  PendingLifecycleAction pending_lifecycle_;
  StartOutcome start_;  // its answer is what Start waits for
  std::minstd_rand random_;

  // The machine after the queues and the tracker: its transitions use them.
  const std::shared_ptr<fsm::FSM> state_machine_;

  LoopLaunch launch_;  // last: joins the loop before the rest goes
};

// Creates the runtime; nothing runs yet but the 1 s ticker.
std::unique_ptr<Runtime> New(std::shared_ptr<runshared::Context> context, RuntimeOptions options);

}  // namespace cv::runtime
