// NodeLifecycleMachine: the link state machine of one node of the node list. It owns the node's
// public record and decides its link fields (LinkStatus, EffectiveLinkStatus, LinkTransition,
// LinkToggleDate) from the controller's view of the node, the last local link observation,
// whether the policy requires a link, whether the tunnel has the node configured and whether
// the profile is active. A local change (profile activation, a selected target) shows as a timed
// "activating" or "deactivating" transition; facts from elsewhere set the stable phase at once.
//
// The machine has no lock: its owner (the host) calls it only under its lifecycle lock. Its
// timers come from the host; a callback holds weak references to machine and host, takes the
// lifecycle lock through the host and drops itself when the machine was removed, the phase moved
// on or a newer transition, grace period or display started meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/time.h"
#include "pkg/runtime/runshared/records/node.h"

namespace cv::runshared {

// A one-shot timer that Stop keeps from firing (a callback already running is not waited for).
class NodeTimer {
 public:
  virtual ~NodeTimer() = default;
  virtual void Stop() = 0;
};

class NodeTimerSource {
 public:
  virtual ~NodeTimerSource() = default;
  // Calls fn once after d, on a thread of the source's choosing.
  virtual std::shared_ptr<NodeTimer> After(base::Duration d, std::function<void()> fn) = 0;
};

// base::Timer on the process-wide executor.
std::shared_ptr<NodeTimerSource> NewExecutorTimerSource();

// What one step did: the record before and after it, and whether the public view changed
// (latency and throughput ignored). The record after is empty when the view did not change; a
// step with nothing to do gives two empty records and false.
struct NodeChange {
  Node before;
  Node after;
  bool changed = false;
};

// One local link observation.
struct ObservedLinkStatus {
  std::string node_id;
  bool link_up = false;
  msg::LinkType link_type;
  std::string endpoint;
  base::Time toggle_time;  // zero when unknown
  double latency_ms = 0;
  msg::Throughput throughput;
};

// What a machine needs of its owner.
class NodeLifecycleMachineHost {
 public:
  virtual ~NodeLifecycleMachineHost() = default;
  virtual base::Duration NodeTransitionTimeout() const = 0;
  virtual base::Duration NodeTimeoutDisplayDuration() const = 0;
  virtual base::Duration NodeConfigurationGraceDuration() const = 0;
  virtual base::Time NowUTC() const = 0;
  virtual void WithLifecycleLock(const std::function<void()>& fn) = 0;
  // Stores a changed toggle date; called with the lifecycle lock held.
  virtual void PersistNodeStateLocked(const Node& before, const Node& after) = 0;
  // A timer changed the node's public view; called without the lock.
  virtual void PublishUpdatedNode(const Node& before, const Node& after) = 0;
  virtual std::shared_ptr<NodeTimer> StartNodeTimer(base::Duration d, std::function<void()> fn) = 0;
  // The host as its timer callbacks hold it.
  virtual std::weak_ptr<NodeLifecycleMachineHost> WeakHost() = 0;
};

class NodeLifecycleMachine : public std::enable_shared_from_this<NodeLifecycleMachine> {
 public:
  enum class Phase {
    kUp,
    kDown,
    kBroken,
    kRestricted,
    kOffline,
    kActivating,
    kDeactivating,
    kTimedOut
  };

  // An empty status reads as "online" for the own node and "unknown" for the others. The machine
  // starts in its derived stable phase, with no timer.
  static std::shared_ptr<NodeLifecycleMachine> New(const std::string& serial, bool profile_active,
                                                   const std::string& name, const std::string& fqdn,
                                                   const std::string& address, bool is_self,
                                                   bool is_favorite, const NodeStatus& node_status,
                                                   bool resolved_link_expected,
                                                   bool tunnel_configured);

  const Node& node() const { return node_; }
  // The owner writes identity fields and telemetry directly.
  Node& mutable_node() { return node_; }
  Phase phase() const { return phase_; }
  bool resolved_link_expected() const { return resolved_link_expected_; }
  bool tunnel_configured() const { return tunnel_configured_; }

  // The first observation of a new machine, before SettleDerivedPhase.
  void SetInitialObservation(bool link_up);
  // Enters the derived stable phase and synchronises the public fields.
  void SettleDerivedPhase();
  // The own node: online, no expectation, "down".
  void ResetOwnNode();

  NodeChange OnIdentityUpdated(NodeLifecycleMachineHost* host, const std::string& name,
                               const std::string& fqdn, const std::string& address,
                               const NodeStatus& node_status);
  NodeChange OnObservedLinkStatus(NodeLifecycleMachineHost* host, const ObservedLinkStatus& obs);
  // The observation was lost at `at`; the address is cleared (the owner restores it).
  NodeChange OnLocalPeerRemoved(NodeLifecycleMachineHost* host, base::Time at);
  NodeChange OnProfileActiveChanged(NodeLifecycleMachineHost* host, bool active);
  NodeChange OnResolvedExpectationUpdated(NodeLifecycleMachineHost* host, bool link_expected,
                                          bool tunnel_configured, bool from_sync,
                                          const LinkTransitionReason& reason);
  // The node left the catalog: the timers stop and later callbacks do nothing.
  void OnRemoved();

  NodeChange HandleTransitionTimeout(NodeLifecycleMachineHost* host, std::uint64_t generation);
  NodeChange HandleConfigurationGraceExpiry(NodeLifecycleMachineHost* host,
                                            std::uint64_t generation);
  NodeChange HandleTimeoutDisplayExpiry(NodeLifecycleMachineHost* host, std::uint64_t sequence);

 private:
  struct Event;
  enum class TimerKind { kTransition, kGrace, kDisplay };

  NodeLifecycleMachine() = default;

  bool Expected() const;
  bool Restricted() const;
  bool ObservedUp() const { return has_observed_link_state_ && observed_link_up_; }
  Phase DeriveStablePhaseFromFacts() const;
  void SyncPublicFields();
  NodeChange ApplyEvent(NodeLifecycleMachineHost* host, Node before, const Event& event);
  void AdvancePhase(NodeLifecycleMachineHost* host, const Event& event);
  void AdvanceFromStablePhase(NodeLifecycleMachineHost* host, const Event& event);
  void AdvanceFromActivatingPhase(NodeLifecycleMachineHost* host, const Event& event);
  void AdvanceFromDeactivatingPhase(NodeLifecycleMachineHost* host, const Event& event);
  void AdvanceFromTimedOutPhase(NodeLifecycleMachineHost* host, const Event& event);
  void AdvanceExpectationChange(NodeLifecycleMachineHost* host, const Event& event);
  void ApplyLocalExpectationChange(NodeLifecycleMachineHost* host, const Event& event);
  void ApplySyncExpectationChange(const Event& event);
  // The shared handling of a link seen down from a stable or "timedOut" phase.
  void LinkDownFromStable();
  void OnlineAgain(NodeLifecycleMachineHost* host);
  void Derive() { EnterStablePhase(DeriveStablePhaseFromFacts()); }
  bool HoldActivatingForConfiguration(NodeLifecycleMachineHost* host);
  void DropLinkFacts();
  void EnterStablePhase(Phase phase);
  void EnterTimedOutPhase(NodeLifecycleMachineHost* host, const LinkTransitionOperation& op);
  void StartTransition(NodeLifecycleMachineHost* host, const LinkTransitionOperation& op,
                       const LinkTransitionReason& reason);
  void StartConfigurationGraceTimer(NodeLifecycleMachineHost* host);
  void ClearConfigurationGrace();
  void ClearTransitionPhase();
  void ClearTimedOutPhase();
  void UpdateLinkToggleDateForPublicTransition(NodeLifecycleMachineHost* host, const Node& before,
                                               const Event& event);
  bool GraceReason() const;
  std::shared_ptr<NodeTimer> StartTimer(NodeLifecycleMachineHost* host, base::Duration d,
                                        TimerKind kind, std::uint64_t generation);

  Node node_;
  Phase phase_ = Phase::kDown;
  bool profile_active_ = false;
  bool resolved_link_expected_ = false;
  bool tunnel_configured_ = false;
  bool has_observed_link_state_ = false;
  bool observed_link_up_ = false;
  bool activation_failure_confirmed_ = false;
  LinkTransitionOperation transition_operation_;
  base::Time transition_started_at_;
  LinkTransitionReason transition_reason_;
  LinkTransitionOperation timed_out_operation_;
  std::shared_ptr<NodeTimer> transition_timer_;
  std::uint64_t transition_generation_ = 0;
  std::shared_ptr<NodeTimer> configuration_grace_timer_;
  std::uint64_t configuration_grace_generation_ = 0;
  std::shared_ptr<NodeTimer> timeout_display_timer_;
  std::uint64_t timeout_display_sequence_ = 0;
  bool removed_ = false;
};

}  // namespace cv::runshared
