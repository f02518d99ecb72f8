#include "pkg/runtime/status_tracker.h"

#include <chrono>
#include <set>
#include <string_view>
#include <utility>

#include "pkg/events/events.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle.h"
#include "pkg/runtime/runshared/records/runtime_events.h"
#include "pkg/runtime/runshared/services/tunnel_service.h"
#include "pkg/runtime/state_machine.h"

namespace cv::runtime {
namespace {

constexpr std::string_view kPhaseActivating = "activating";
constexpr std::string_view kPhaseTimeout = "timeout";
constexpr std::string_view kPhaseDeactivating = "deactivating";

constexpr auto kActivationOverlayDuration = std::chrono::seconds(10);
constexpr auto kTimeoutDisplayDuration = std::chrono::seconds(3);

// The words an overlay gives way to.
bool IsSettledWord(std::string_view word) {
  return word == runshared::kRuntimeStatusUp || word == runshared::kRuntimeStatusBroken ||
         word == runshared::kRuntimeStatusNoPeers || word == runshared::kRuntimeStatusDegraded ||
         word == runshared::kRuntimeStatusNoSelection;
}

bool IsUplinkDown(std::string_view uplink_state) {
  return uplink_state == "Terminated" || uplink_state == "Disconnected";
}

}  // namespace

StatusTracker::StatusTracker(std::shared_ptr<runshared::Context> context,
                             std::shared_ptr<base::TimeSource> clock,
                             base::ChanPtr<OverlayEvent> overlay_events)
    : context_(std::move(context)),
      clock_(std::move(clock)),
      overlay_events_(std::move(overlay_events)) {}

StatusTracker::~StatusTracker() { ClearRuntimeOverlay(); }

void StatusTracker::HandleOverlayEvent(OverlayEventKind kind, std::uint64_t generation,
                                       const RuntimeFacts& facts) {
  switch (kind) {
    case OverlayEventKind::kStartActivation:
      StartActivationOverlay(facts);
      return;
    case OverlayEventKind::kStartDeactivation:
      StartDeactivationOverlay(facts);
      return;
    case OverlayEventKind::kActivationExpired:
      if (generation == activation_generation_ && overlay_phase_ == kPhaseActivating) {
        EnterTimeoutOverlay();
      }
      return;
    case OverlayEventKind::kTimeoutDisplayExpired:
      if (generation == timeout_display_generation_ && overlay_phase_ == kPhaseTimeout) {
        ClearRuntimeOverlay();
      }
      return;
  }
}

void StatusTracker::StartActivationOverlay(const RuntimeFacts& facts) {
  if (facts.state != kStateRegistered) return;
  StopRuntimeActivationTimer();
  StopRuntimeTimeoutDisplayTimer();
  overlay_phase_ = kPhaseActivating;
  ++activation_generation_;
  runtime_activation_timer_ =
      Arm(kActivationOverlayDuration, OverlayEventKind::kActivationExpired, activation_generation_);
}

void StatusTracker::EnterTimeoutOverlay() {
  StopRuntimeActivationTimer();
  StopRuntimeTimeoutDisplayTimer();
  overlay_phase_ = kPhaseTimeout;
  ++timeout_display_generation_;
  runtime_timeout_display_timer_ =
      Arm(kTimeoutDisplayDuration, OverlayEventKind::kTimeoutDisplayExpired,
          timeout_display_generation_);
}

void StatusTracker::StartDeactivationOverlay(const RuntimeFacts& facts) {
  if (facts.state != kStateUp) {
    ClearRuntimeOverlay();
    return;
  }
  StopRuntimeActivationTimer();
  StopRuntimeTimeoutDisplayTimer();
  overlay_phase_ = kPhaseDeactivating;
}

void StatusTracker::ClearDeactivationOverlayIfNeeded(const std::string& old_state,
                                                     const std::string& new_state) {
  if ((old_state == kStateUp && new_state != kStateUp && overlay_phase_ == kPhaseDeactivating) ||
      new_state == kStateUnregistered) {
    ClearRuntimeOverlay();
  }
}

void StatusTracker::ClearRuntimeOverlay() {
  StopRuntimeActivationTimer();
  StopRuntimeTimeoutDisplayTimer();
  overlay_phase_.clear();
}

void StatusTracker::StopRuntimeActivationTimer() {
  if (runtime_activation_timer_) runtime_activation_timer_->Stop();
  runtime_activation_timer_.reset();
  ++activation_generation_;  // an expiry already queued is now stale
}

void StatusTracker::StopRuntimeTimeoutDisplayTimer() {
  if (runtime_timeout_display_timer_) runtime_timeout_display_timer_->Stop();
  runtime_timeout_display_timer_.reset();
  ++timeout_display_generation_;
}

std::shared_ptr<base::ClockTimer> StatusTracker::Arm(base::Duration d, OverlayEventKind kind,
                                                     std::uint64_t generation) {
  // Runs on a clock thread: never waits, and a full queue loses the expiry.
  return clock_->AfterFunc(d, [queue = overlay_events_, kind, generation] {
    queue->TrySend(OverlayEvent{kind, generation});
  });
}

runshared::RuntimeStatus StatusTracker::RuntimeStatusSnapshot(const RuntimeFacts& facts) const {
  const bool has_error = facts.last_error && *facts.last_error;
  if (facts.state == kStateStarting) return std::string(runshared::kRuntimeStatusActivating);
  if (facts.state == kStateStopping) return std::string(runshared::kRuntimeStatusDeactivating);
  if (facts.state == kStateUnregistered) return UnregisteredRuntimeStatus(facts);
  if (overlay_phase_ == kPhaseDeactivating) {
    return std::string(runshared::kRuntimeStatusDeactivating);
  }
  if (has_error && facts.state != kStateUp) return std::string(runshared::kRuntimeStatusError);
  const auto [aggregate, defined] = RuntimePeerAggregate(facts);
  if (overlay_phase_ == kPhaseTimeout) {
    return defined && IsSettledWord(aggregate) ? aggregate
                                               : std::string(runshared::kRuntimeStatusTimeout);
  }
  if (overlay_phase_ == kPhaseActivating) {
    return defined && IsSettledWord(aggregate) ? aggregate
                                               : std::string(runshared::kRuntimeStatusActivating);
  }
  if (facts.state == kStateUp) return aggregate;
  return std::string(runshared::kRuntimeStatusDown);
}

std::pair<runshared::RuntimeStatus, bool> StatusTracker::RuntimePeerAggregate(
    const RuntimeFacts& facts) const {
  if (facts.state != kStateUp) return {"", false};
  std::shared_ptr<runshared::NodeLifecycleService> nodes =
      context_ ? context_->node_lifecycle.Get() : nullptr;
  if (!nodes) return {std::string(runshared::kRuntimeStatusNoPeers), true};
  // Read every time the runtime's information is evaluated: shared, not copied.
  const std::shared_ptr<const runshared::NodeLifecycleSnapshot> snapshot = nodes->SharedSnapshot();
  const std::set<std::string> required(snapshot->required_peer_ids.begin(),
                                       snapshot->required_peer_ids.end());
  int peers = 0, required_peers = 0, counted = 0, up = 0, broken = 0, transitioning = 0;
  for (const runshared::Node& node : snapshot->nodes) {
    if (node.is_self) continue;
    ++peers;
    if (!required.contains(node.serial)) continue;
    ++required_peers;
    const std::string& link = node.effective_link_status;
    if (link == "offline" || link == "restricted") continue;
    ++counted;
    if (link == "up") {
      ++up;
    } else if (link == "broken") {
      ++broken;
    } else if (link == "activating" || link == "deactivating") {
      ++transitioning;
    }
  }
  using runshared::RuntimeStatus;
  if (required_peers == 0) {
    return {RuntimeStatus(peers == 0 ? runshared::kRuntimeStatusNoPeers
                                     : runshared::kRuntimeStatusNoSelection),
            true};
  }
  if (counted == 0) return {RuntimeStatus(runshared::kRuntimeStatusDegraded), true};
  if (counted == up) return {RuntimeStatus(runshared::kRuntimeStatusUp), true};
  if (counted == broken) return {RuntimeStatus(runshared::kRuntimeStatusBroken), true};
  if (transitioning > 0 && counted == up + transitioning) {
    return {RuntimeStatus(runshared::kRuntimeStatusReactivating), true};
  }
  return {RuntimeStatus(runshared::kRuntimeStatusDegraded), true};
}

runshared::RuntimeStatus StatusTracker::UnregisteredRuntimeStatus(const RuntimeFacts& facts) const {
  if (!context_) return std::string(runshared::kRuntimeStatusUnknown);
  const std::string uplink_state = context_->GetUplinkInfo().state;
  if (IsUplinkDown(uplink_state)) return std::string(runshared::kRuntimeStatusError);
  // With the registration forgotten, the controller's welcome does not change the node's word.
  if (uplink_state == runshared::kUplinkStateUnregistered || facts.registration_forgotten) {
    return std::string(runshared::kRuntimeStatusUnregistered);
  }
  return std::string(runshared::kRuntimeStatusUnknown);
}

std::string StatusTracker::UnregisteredUplinkErrorMessage(const RuntimeFacts& facts) const {
  if (!context_ || facts.state != kStateUnregistered) return "";
  const std::string uplink_state = context_->GetUplinkInfo().state;
  if (!IsUplinkDown(uplink_state)) return "";
  return "Controller uplink is " + uplink_state;
}

runshared::RuntimeInfo StatusTracker::RuntimeInfoSnapshot(const RuntimeFacts& facts) const {
  runshared::RuntimeInfo info;
  info.status = RuntimeStatusSnapshot(facts);
  if (context_) {
    if (std::shared_ptr<runshared::TunnelService> tunnel = context_->tunnel.Get()) {
      info.tunnel_state = tunnel->GetTunnelSnapshot().state;
    }
  }
  if (info.status == runshared::kRuntimeStatusError) {
    info.error = facts.last_error && *facts.last_error ? facts.last_error->Message()
                                                       : UnregisteredUplinkErrorMessage(facts);
  }
  return info;
}

void StatusTracker::PublishRuntimeInfoIfChanged(const RuntimeFacts& facts) {
  runshared::RuntimeInfo info = RuntimeInfoSnapshot(facts);
  const std::string id = context_ ? context_->runtime_cfg.id : "";
  const std::string subject = context_ ? context_->runtime_cfg.subject : "";
  if (has_published_runtime_status_ && info.status != last_runtime_status_) {
    events::PublishAsync(events::Event{std::string(runshared::kEventRuntimeStatusChanged),
                                       subject,
                                       {},
                                       std::make_shared<runshared::EventRuntimeStatusPayload>(
                                           id, last_runtime_status_, info.status)});
  }
  has_published_runtime_status_ = true;
  last_runtime_status_ = info.status;
  if (has_published_runtime_info_ && info == last_runtime_info_) return;
  last_runtime_info_ = info;
  has_published_runtime_info_ = true;
  events::PublishAsync(
      events::Event{std::string(runshared::kEventRuntimeInfoChanged),
                    subject,
                    {},
                    std::make_shared<runshared::EventRuntimeInfoPayload>(id, std::move(info))});
}

}  // namespace cv::runtime
