#include "pkg/runtime/runshared/lifecycle/node_lifecycle_machine.h"

#include <utility>

#include "base/timer.h"

namespace cv::runshared {
namespace {

constexpr std::string_view kActivating = "activating";
constexpr std::string_view kDeactivating = "deactivating";

class ExecutorTimer : public NodeTimer {
 public:
  explicit ExecutorTimer(std::shared_ptr<base::Timer> timer) : timer_(std::move(timer)) {}
  void Stop() override { timer_->Stop(); }

 private:
  std::shared_ptr<base::Timer> timer_;
};

class ExecutorTimerSource : public NodeTimerSource {
 public:
  std::shared_ptr<NodeTimer> After(base::Duration d, std::function<void()> fn) override {
    return std::make_shared<ExecutorTimer>(base::Timer::AfterFunc(d, std::move(fn)));
  }
};

}  // namespace

std::shared_ptr<NodeTimerSource> NewExecutorTimerSource() {
  return std::make_shared<ExecutorTimerSource>();
}

struct NodeLifecycleMachine::Event {
  enum Name {
    kIdentityUpdated,
    kObservedLinkUp,
    kObservedLinkDown,
    kExpectationChanged,
    kTransitionTimedOut,
    kConfigurationGraceExpired,
    kTimeoutDisplayExpired,
  };
  explicit Event(Name n) : name(n) {}

  Name name;
  bool from_sync = false;
  LinkTransitionReason reason;
  int expectation_change = 0;  // 0 none, 1 became expected, 2 no longer expected
  int status_transition = 0;   // 0 none, 1 became "online", 2 became "offline"
  base::Time observed_at;
};

std::shared_ptr<NodeLifecycleMachine> NodeLifecycleMachine::New(
    const std::string& serial, bool profile_active, const std::string& name,
    const std::string& fqdn, const std::string& address, bool is_self, bool is_favorite,
    const NodeStatus& node_status, bool resolved_link_expected, bool tunnel_configured) {
  std::shared_ptr<NodeLifecycleMachine> m(new NodeLifecycleMachine());
  m->node_.serial = serial;
  m->node_.name = name;
  m->node_.fqdn = fqdn;
  m->node_.address = address;
  m->node_.is_self = is_self;
  m->node_.is_favorite = is_favorite;
  m->node_.node_status = !node_status.empty() ? node_status
                         : is_self            ? std::string(kNodeStatusOnline)
                                              : std::string(kNodeStatusUnknown);
  m->node_.link_status = kLinkStatusDown;
  m->node_.effective_link_status = kLinkStatusDown;
  m->profile_active_ = profile_active;
  m->resolved_link_expected_ = resolved_link_expected;
  m->tunnel_configured_ = tunnel_configured;
  m->SettleDerivedPhase();
  return m;
}

void NodeLifecycleMachine::SetInitialObservation(bool link_up) {
  has_observed_link_state_ = true;
  observed_link_up_ = link_up;
}

void NodeLifecycleMachine::SettleDerivedPhase() {
  phase_ = DeriveStablePhaseFromFacts();
  SyncPublicFields();
}

void NodeLifecycleMachine::ResetOwnNode() {
  node_.node_status = kNodeStatusOnline;
  resolved_link_expected_ = false;
  tunnel_configured_ = false;
  phase_ = Phase::kDown;
  SyncPublicFields();
}

bool NodeLifecycleMachine::Expected() const {
  return !node_.is_self && profile_active_ && resolved_link_expected_;
}

bool NodeLifecycleMachine::Restricted() const { return Expected() && !tunnel_configured_; }

NodeLifecycleMachine::Phase NodeLifecycleMachine::DeriveStablePhaseFromFacts() const {
  if (node_.is_self) return Phase::kDown;
  if (node_.node_status == kNodeStatusOffline) {
    return profile_active_ && resolved_link_expected_ ? Phase::kOffline : Phase::kDown;
  }
  if (ObservedUp()) return Phase::kUp;
  if (Restricted()) return Phase::kRestricted;
  if (node_.node_status == kNodeStatusOnline && Expected() && activation_failure_confirmed_) {
    return Phase::kBroken;
  }
  return Phase::kDown;
}

void NodeLifecycleMachine::SyncPublicFields() {
  if (node_.is_self) phase_ = Phase::kDown;
  std::string_view link = kLinkStatusDown;
  std::string_view effective = kLinkStatusDown;
  bool transition = false;
  switch (phase_) {
    case Phase::kUp:
      link = effective = kLinkStatusUp;
      break;
    case Phase::kBroken:
      link = effective = kLinkStatusBroken;
      break;
    case Phase::kOffline:
      effective = kEffectiveLinkStatusOffline;
      break;
    case Phase::kRestricted:
      effective = kEffectiveLinkStatusRestricted;
      break;
    case Phase::kActivating:
      effective = kEffectiveLinkStatusActivating;
      transition = true;
      break;
    case Phase::kDeactivating:
      effective = kEffectiveLinkStatusDeactivating;
      transition = true;
      break;
    case Phase::kTimedOut:
      link = timed_out_operation_ == kActivating ? kLinkStatusBroken : kLinkStatusUp;
      effective = kEffectiveLinkStatusTimedOut;
      break;
    case Phase::kDown:
      break;
  }
  node_.link_status = link;
  node_.effective_link_status = effective;
  if (transition && !transition_operation_.empty() && !transition_started_at_.IsZero()) {
    node_.link_transition =
        LinkTransition{transition_operation_, transition_started_at_, transition_reason_};
  } else {
    node_.link_transition.reset();
  }
}

NodeChange NodeLifecycleMachine::ApplyEvent(NodeLifecycleMachineHost* host, Node before,
                                            const Event& event) {
  AdvancePhase(host, event);
  SyncPublicFields();
  UpdateLinkToggleDateForPublicTransition(host, before, event);
  if (host != nullptr) host->PersistNodeStateLocked(before, node_);
  const bool changed = !before.EqualNotificationContent(node_);
  // The record after is copied only when someone may publish it.
  return {std::move(before), changed ? node_ : Node{}, changed};
}

void NodeLifecycleMachine::AdvancePhase(NodeLifecycleMachineHost* host, const Event& event) {
  if (node_.is_self) {
    EnterStablePhase(Phase::kDown);
    return;
  }
  switch (phase_) {
    case Phase::kUp:
    case Phase::kDown:
    case Phase::kBroken:
    case Phase::kRestricted:
    case Phase::kOffline:
      AdvanceFromStablePhase(host, event);
      return;
    case Phase::kActivating:
      AdvanceFromActivatingPhase(host, event);
      return;
    case Phase::kDeactivating:
      AdvanceFromDeactivatingPhase(host, event);
      return;
    case Phase::kTimedOut:
      AdvanceFromTimedOutPhase(host, event);
      return;
  }
}

void NodeLifecycleMachine::LinkDownFromStable() {
  if (node_.node_status == kNodeStatusOffline || Restricted()) {
    activation_failure_confirmed_ = false;
    Derive();
  } else if (Expected() && node_.node_status == kNodeStatusOnline) {
    activation_failure_confirmed_ = true;
    EnterStablePhase(Phase::kBroken);
  } else {
    activation_failure_confirmed_ = false;
    EnterStablePhase(Phase::kDown);
  }
}

void NodeLifecycleMachine::OnlineAgain(NodeLifecycleMachineHost* host) {
  activation_failure_confirmed_ = false;
  if (Expected() && tunnel_configured_) {
    StartTransition(host, std::string(kActivating), std::string(kLinkTransitionReasonNodeOnline));
  } else {
    Derive();
  }
}

void NodeLifecycleMachine::AdvanceFromStablePhase(NodeLifecycleMachineHost* host,
                                                  const Event& event) {
  switch (event.name) {
    case Event::kObservedLinkUp:
      if (phase_ == Phase::kOffline && node_.node_status == kNodeStatusOffline) return;
      activation_failure_confirmed_ = false;
      EnterStablePhase(Phase::kUp);
      return;
    case Event::kIdentityUpdated:
      if (event.status_transition == 1) {
        OnlineAgain(host);
      } else {
        if (event.status_transition == 2) activation_failure_confirmed_ = false;
        Derive();
      }
      return;
    case Event::kObservedLinkDown:
      LinkDownFromStable();
      return;
    case Event::kExpectationChanged:
      if (event.expectation_change != 0) {
        AdvanceExpectationChange(host, event);
      } else {
        Derive();
      }
      return;
    default:
      return;
  }
}

void NodeLifecycleMachine::AdvanceFromActivatingPhase(NodeLifecycleMachineHost* host,
                                                      const Event& event) {
  const auto hold_or_derive = [&] {
    const bool held = HoldActivatingForConfiguration(host);
    activation_failure_confirmed_ = false;
    if (!held) Derive();
  };
  switch (event.name) {
    case Event::kObservedLinkUp:
      activation_failure_confirmed_ = false;
      EnterStablePhase(Phase::kUp);
      return;
    case Event::kIdentityUpdated:
      if (event.status_transition == 2) {
        activation_failure_confirmed_ = false;
        Derive();
      } else if (Restricted()) {
        hold_or_derive();
      } else {
        ClearConfigurationGrace();
      }
      return;
    case Event::kObservedLinkDown:
      if (node_.node_status == kNodeStatusOffline) {
        activation_failure_confirmed_ = false;
        Derive();
      } else if (Expected() && tunnel_configured_) {
        ClearConfigurationGrace();
      } else if (Restricted()) {
        hold_or_derive();
      } else if (!Expected()) {
        activation_failure_confirmed_ = false;
        EnterStablePhase(Phase::kDown);
      }
      return;
    case Event::kExpectationChanged:
      if (event.expectation_change != 0) AdvanceExpectationChange(host, event);
      return;
    case Event::kTransitionTimedOut:
      activation_failure_confirmed_ = true;
      EnterTimedOutPhase(host, std::string(kActivating));
      return;
    case Event::kConfigurationGraceExpired:
      ClearConfigurationGrace();
      if (Restricted()) {
        activation_failure_confirmed_ = false;
        EnterStablePhase(Phase::kRestricted);
      }
      return;
    default:
      return;
  }
}

void NodeLifecycleMachine::AdvanceFromDeactivatingPhase(NodeLifecycleMachineHost* host,
                                                        const Event& event) {
  switch (event.name) {
    case Event::kIdentityUpdated:
      if (event.status_transition == 2) {
        activation_failure_confirmed_ = false;
        Derive();
      }
      return;
    case Event::kObservedLinkDown:
      activation_failure_confirmed_ = false;
      if (node_.node_status == kNodeStatusOffline) {
        Derive();
      } else {
        EnterStablePhase(Phase::kDown);
      }
      return;
    case Event::kExpectationChanged:
      if (event.expectation_change != 0) AdvanceExpectationChange(host, event);
      return;
    case Event::kTransitionTimedOut:
      EnterTimedOutPhase(host, std::string(kDeactivating));
      return;
    default:  // a link seen up while deactivating changes nothing
      return;
  }
}

void NodeLifecycleMachine::AdvanceFromTimedOutPhase(NodeLifecycleMachineHost* host,
                                                    const Event& event) {
  switch (event.name) {
    case Event::kObservedLinkUp:
      activation_failure_confirmed_ = false;
      if (timed_out_operation_ != kDeactivating) EnterStablePhase(Phase::kUp);
      return;
    case Event::kIdentityUpdated:
      if (event.status_transition == 1) {
        OnlineAgain(host);
      } else if (event.status_transition == 2 || Restricted()) {
        activation_failure_confirmed_ = false;
        Derive();
      }
      return;
    case Event::kObservedLinkDown:
      if (node_.node_status == kNodeStatusOffline) {
        activation_failure_confirmed_ = false;
        Derive();
      } else if (timed_out_operation_ != kActivating) {
        LinkDownFromStable();
      }
      return;
    case Event::kExpectationChanged:
      if (event.expectation_change != 0) AdvanceExpectationChange(host, event);
      return;
    case Event::kTimeoutDisplayExpired:
      if (timeout_display_timer_) timeout_display_timer_->Stop();
      timeout_display_timer_.reset();
      ++timeout_display_sequence_;
      timed_out_operation_.clear();
      phase_ = DeriveStablePhaseFromFacts();
      return;
    default:
      return;
  }
}

void NodeLifecycleMachine::AdvanceExpectationChange(NodeLifecycleMachineHost* host,
                                                    const Event& event) {
  if (event.from_sync) {
    ApplySyncExpectationChange(event);
  } else {
    ApplyLocalExpectationChange(host, event);
  }
}

void NodeLifecycleMachine::ApplyLocalExpectationChange(NodeLifecycleMachineHost* host,
                                                       const Event& event) {
  activation_failure_confirmed_ = false;
  if (event.expectation_change == 1) {
    if (node_.node_status == kNodeStatusOffline) {
      Derive();
    } else if (ObservedUp()) {
      EnterStablePhase(Phase::kUp);
    } else if (!Restricted()) {
      StartTransition(host, std::string(kActivating), event.reason);
    } else if (event.reason == kLinkTransitionReasonNodeSelected ||
               event.reason == kLinkTransitionReasonProfileActivating) {
      StartTransition(host, std::string(kActivating), event.reason);
      StartConfigurationGraceTimer(host);
    } else {
      Derive();
    }
    return;
  }
  if (ObservedUp()) {
    StartTransition(host, std::string(kDeactivating), event.reason);
  } else {
    Derive();
  }
}

void NodeLifecycleMachine::ApplySyncExpectationChange(const Event& event) {
  ClearTimedOutPhase();
  ClearTransitionPhase();
  Phase next = Phase::kDown;
  const bool offline = node_.node_status == kNodeStatusOffline;
  activation_failure_confirmed_ = false;
  if (event.expectation_change == 2) {
    next = offline ? DeriveStablePhaseFromFacts() : ObservedUp() ? Phase::kUp : Phase::kDown;
  } else if (offline || Restricted()) {
    next = DeriveStablePhaseFromFacts();
  } else if (ObservedUp()) {
    next = Phase::kUp;
  } else if (has_observed_link_state_ && node_.node_status == kNodeStatusOnline) {
    activation_failure_confirmed_ = true;
    next = Phase::kBroken;
  }
  phase_ = next;
}

bool NodeLifecycleMachine::GraceReason() const {
  return transition_reason_ == kLinkTransitionReasonNodeSelected ||
         transition_reason_ == kLinkTransitionReasonProfileActivating;
}

bool NodeLifecycleMachine::HoldActivatingForConfiguration(NodeLifecycleMachineHost* host) {
  if (!Restricted() || transition_operation_ != kActivating || !GraceReason()) return false;
  if (configuration_grace_timer_) return true;
  if (host == nullptr) return false;
  StartConfigurationGraceTimer(host);
  return true;
}

void NodeLifecycleMachine::DropLinkFacts() {
  has_observed_link_state_ = false;
  observed_link_up_ = false;
  node_.link_type.clear();
  node_.endpoint.clear();
  node_.latency = 0;
  node_.throughput.reset();
  activation_failure_confirmed_ = false;
}

void NodeLifecycleMachine::EnterStablePhase(Phase phase) {
  ClearTimedOutPhase();
  ClearTransitionPhase();
  phase_ = phase;
}

void NodeLifecycleMachine::EnterTimedOutPhase(NodeLifecycleMachineHost* host,
                                              const LinkTransitionOperation& op) {
  ClearTransitionPhase();
  ClearTimedOutPhase();
  phase_ = Phase::kTimedOut;
  timed_out_operation_ = op;
  ++timeout_display_sequence_;
  if (host != nullptr) {
    timeout_display_timer_ = StartTimer(host, host->NodeTimeoutDisplayDuration(),
                                        TimerKind::kDisplay, timeout_display_sequence_);
  }
  SyncPublicFields();
}

void NodeLifecycleMachine::StartTransition(NodeLifecycleMachineHost* host,
                                           const LinkTransitionOperation& op,
                                           const LinkTransitionReason& reason) {
  if (node_.is_self || host == nullptr) return;
  const Phase target = op == kDeactivating ? Phase::kDeactivating : Phase::kActivating;
  if (phase_ == target && transition_operation_ == op) {
    SyncPublicFields();  // a repeated trigger keeps start time, reason and timer
    return;
  }
  ClearTimedOutPhase();
  ClearTransitionPhase();
  phase_ = target;
  transition_operation_ = op;
  transition_reason_ = reason;
  transition_started_at_ = host->NowUTC();
  ++transition_generation_;
  transition_timer_ = StartTimer(host, host->NodeTransitionTimeout(), TimerKind::kTransition,
                                 transition_generation_);
  SyncPublicFields();
}

void NodeLifecycleMachine::StartConfigurationGraceTimer(NodeLifecycleMachineHost* host) {
  if (host == nullptr || transition_operation_ != kActivating || !GraceReason() ||
      configuration_grace_timer_) {
    return;
  }
  ++configuration_grace_generation_;
  configuration_grace_timer_ = StartTimer(host, host->NodeConfigurationGraceDuration(),
                                          TimerKind::kGrace, configuration_grace_generation_);
}

void NodeLifecycleMachine::ClearConfigurationGrace() {
  if (configuration_grace_timer_) configuration_grace_timer_->Stop();
  configuration_grace_timer_.reset();
  ++configuration_grace_generation_;
}

void NodeLifecycleMachine::ClearTransitionPhase() {
  if (transition_timer_) transition_timer_->Stop();
  transition_timer_.reset();
  ClearConfigurationGrace();
  ++transition_generation_;
  transition_operation_.clear();
  transition_started_at_ = base::Time();
  transition_reason_.clear();
}

void NodeLifecycleMachine::ClearTimedOutPhase() {
  if (timeout_display_timer_) timeout_display_timer_->Stop();
  timeout_display_timer_.reset();
  if (phase_ == Phase::kTimedOut) ++timeout_display_sequence_;
  timed_out_operation_.clear();
}

void NodeLifecycleMachine::UpdateLinkToggleDateForPublicTransition(NodeLifecycleMachineHost* host,
                                                                   const Node& before,
                                                                   const Event& event) {
  if ((before.link_status == kLinkStatusUp) == (node_.link_status == kLinkStatusUp)) return;
  if (!event.observed_at.IsZero()) {
    node_.link_toggle_date = event.observed_at.UTC();
  } else if (host != nullptr) {
    node_.link_toggle_date = host->NowUTC();
  } else {
    node_.link_toggle_date = base::Time::Now().UTC();
  }
}

std::shared_ptr<NodeTimer> NodeLifecycleMachine::StartTimer(NodeLifecycleMachineHost* host,
                                                            base::Duration d, TimerKind kind,
                                                            std::uint64_t generation) {
  std::weak_ptr<NodeLifecycleMachineHost> weak_host = host->WeakHost();
  std::weak_ptr<NodeLifecycleMachine> weak_machine = weak_from_this();
  return host->StartNodeTimer(d, [weak_host, weak_machine, kind, generation] {
    std::shared_ptr<NodeLifecycleMachineHost> h = weak_host.lock();
    std::shared_ptr<NodeLifecycleMachine> m = weak_machine.lock();
    if (!h || !m) return;
    NodeChange change;
    h->WithLifecycleLock([&] {
      switch (kind) {
        case TimerKind::kTransition:
          change = m->HandleTransitionTimeout(h.get(), generation);
          break;
        case TimerKind::kGrace:
          change = m->HandleConfigurationGraceExpiry(h.get(), generation);
          break;
        case TimerKind::kDisplay:
          change = m->HandleTimeoutDisplayExpiry(h.get(), generation);
          break;
      }
    });
    if (change.changed) h->PublishUpdatedNode(change.before, change.after);
  });
}

NodeChange NodeLifecycleMachine::OnIdentityUpdated(NodeLifecycleMachineHost* host,
                                                   const std::string& name, const std::string& fqdn,
                                                   const std::string& address,
                                                   const NodeStatus& node_status) {
  Node before = node_;
  bool changed = false;
  const auto set = [&changed](std::string& field, const std::string& value) {
    if (field == value) return;
    field = value;
    changed = true;
  };
  set(node_.name, name);
  set(node_.fqdn, fqdn);
  if (!address.empty()) set(node_.address, address);
  if (!node_status.empty()) set(node_.node_status, node_status);
  if (!changed) return {};
  Event event{Event::kIdentityUpdated};
  if (before.node_status != kNodeStatusOnline && node_.node_status == kNodeStatusOnline) {
    event.status_transition = 1;
  } else if (before.node_status != kNodeStatusOffline && node_.node_status == kNodeStatusOffline) {
    event.status_transition = 2;
    DropLinkFacts();
  }
  return ApplyEvent(host, std::move(before), event);
}

NodeChange NodeLifecycleMachine::OnObservedLinkStatus(NodeLifecycleMachineHost* host,
                                                      const ObservedLinkStatus& obs) {
  if (node_.is_self) return {};
  Node before = node_;
  if (obs.link_up) node_.node_status = kNodeStatusOnline;
  has_observed_link_state_ = true;
  observed_link_up_ = obs.link_up;
  node_.link_type = obs.link_type;
  node_.endpoint = obs.endpoint;
  node_.latency = obs.latency_ms;
  node_.throughput = obs.throughput;
  Event event{obs.link_up ? Event::kObservedLinkUp : Event::kObservedLinkDown};
  if (!obs.toggle_time.IsZero()) event.observed_at = obs.toggle_time.UTC();
  return ApplyEvent(host, std::move(before), event);
}

NodeChange NodeLifecycleMachine::OnLocalPeerRemoved(NodeLifecycleMachineHost* host, base::Time at) {
  if (node_.is_self) return {};
  Node before = node_;
  Event event{Event::kObservedLinkDown};
  event.observed_at = at;
  AdvancePhase(host, event);
  node_.address.clear();
  DropLinkFacts();
  Derive();
  SyncPublicFields();
  UpdateLinkToggleDateForPublicTransition(host, before, event);
  if (host != nullptr) host->PersistNodeStateLocked(before, node_);
  const bool changed = !before.EqualNotificationContent(node_);
  return {std::move(before), node_, changed};
}

NodeChange NodeLifecycleMachine::OnProfileActiveChanged(NodeLifecycleMachineHost* host,
                                                        bool active) {
  Node before = node_;
  const bool was = Expected();
  profile_active_ = active;
  const bool now = Expected();
  Event event{Event::kExpectationChanged};
  event.reason =
      active ? kLinkTransitionReasonProfileActivating : kLinkTransitionReasonProfileDeactivating;
  event.expectation_change = was == now ? 0 : now ? 1 : 2;
  return ApplyEvent(host, std::move(before), event);
}

NodeChange NodeLifecycleMachine::OnResolvedExpectationUpdated(NodeLifecycleMachineHost* host,
                                                              bool link_expected,
                                                              bool tunnel_configured,
                                                              bool from_sync,
                                                              const LinkTransitionReason& reason) {
  if (link_expected == resolved_link_expected_ && tunnel_configured == tunnel_configured_) {
    return {};
  }
  Node before = node_;
  const bool was = Expected();
  resolved_link_expected_ = link_expected;
  tunnel_configured_ = tunnel_configured;
  const bool now = Expected();
  if (was == now) return ApplyEvent(host, std::move(before), Event{Event::kIdentityUpdated});
  Event event{Event::kExpectationChanged};
  event.from_sync = from_sync;
  event.reason = reason;
  event.expectation_change = now ? 1 : 2;
  return ApplyEvent(host, std::move(before), event);
}

void NodeLifecycleMachine::OnRemoved() {
  removed_ = true;
  for (std::shared_ptr<NodeTimer>* timer :
       {&transition_timer_, &configuration_grace_timer_, &timeout_display_timer_}) {
    if (*timer) (*timer)->Stop();
    timer->reset();
  }
}

NodeChange NodeLifecycleMachine::HandleTransitionTimeout(NodeLifecycleMachineHost* host,
                                                         std::uint64_t generation) {
  if (removed_ || (phase_ != Phase::kActivating && phase_ != Phase::kDeactivating) ||
      generation != transition_generation_) {
    return {};
  }
  return ApplyEvent(host, node_, Event{Event::kTransitionTimedOut});
}

NodeChange NodeLifecycleMachine::HandleConfigurationGraceExpiry(NodeLifecycleMachineHost* host,
                                                                std::uint64_t generation) {
  if (removed_ || phase_ != Phase::kActivating || generation != configuration_grace_generation_) {
    return {};
  }
  return ApplyEvent(host, node_, Event{Event::kConfigurationGraceExpired});
}

NodeChange NodeLifecycleMachine::HandleTimeoutDisplayExpiry(NodeLifecycleMachineHost* host,
                                                            std::uint64_t sequence) {
  if (removed_ || phase_ != Phase::kTimedOut || sequence != timeout_display_sequence_) return {};
  return ApplyEvent(host, node_, Event{Event::kTimeoutDisplayExpired});
}

}  // namespace cv::runshared
