#include "pkg/runtime/component/connectivity/component.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/strings.h"
#include "base/time.h"
#include "pkg/runtime/component/connectivity/compiler.h"
#include "pkg/runtime/component/connectivity/snapshot.h"

namespace cv::component::connectivity {

Component::Component(std::shared_ptr<runshared::Context> context, Options options)
    : ComponentBase(std::move(context), "Connectivity", "Conn", connectivity::State{}),
      clock_(options.clock ? std::move(options.clock) : base::SystemClock()),
      selected_target_id_updates_(
          base::MakeChan<SelectedTargetIDUpdate>(kSelectionCommandCapacity)),
      selected_target_group_updates_(
          base::MakeChan<SelectedTargetGroupUpdate>(kSelectionCommandCapacity)),
      given_manifest_reader_(std::move(options.manifest_reader)) {
  std::tie(stopped_, raise_stopped_) = base::WithCancel(base::Background());
  // The loop answers every command; the reply queue of one always has room for it.
  Watch<SelectedTargetIDUpdate>(selected_target_id_updates_, [this](SelectedTargetIDUpdate u) {
    u.result->TrySend({SetSelectedTargetIDs(u.target_ids)});
  });
  Watch<SelectedTargetGroupUpdate>(
      selected_target_group_updates_, [this](SelectedTargetGroupUpdate u) {
        u.result->TrySend({SetSelectedTargetIDsForNode(u.serial, u.target_ids)});
      });
}

Component::~Component() {
  UnwatchSubscription(manifest_events_);
  UnwatchSubscription(peer_observation_events_);
  if (reconcile_timer_) reconcile_timer_->Stop();
  if (fallback_selection_timer_) fallback_selection_timer_->Stop();
  raise_stopped_();
}

base::Error Component::Setup() {
  const std::shared_ptr<runshared::PeerObservationReader> observations =
      context().peer_observations;
  if (!observations) return base::Error::New("peer observation service is unavailable");
  manifest_reader_ = given_manifest_reader_;
  if (!manifest_reader_) {
    manifest_reader_ = context().security.Get();
    if (!manifest_reader_) return base::Error::New("security manifest service is unavailable");
  }
  connectivity_service_ = std::make_shared<ConnectivityServiceImpl>(log());

  const connectivity::State state =
      (context().registration().IsRegistered() ? LoadState() : ResetState()).Normalize();
  preferred_source_peers_ = ClonePreferredSourcePeers(state.preferred_source_peers);
  intent_generation_ = 1;
  connectivity_service_->SetReportedConnectivity(state);

  auto [peer_id, peer_events] = observations->SubscribePeerObservations(true);
  if (!peer_events->Recv()) {
    observations->UnsubscribePeerObservations(peer_id);
    return base::Error::New("peer observation subscription closed before initial event");
  }
  peer_observation_events_.id = peer_id;
  peer_observation_events_.events = peer_events;
  peer_observation_snapshot_ = observations->GetPeerObservationSnapshot();

  auto [manifest_id, manifest_events] = manifest_reader_->SubscribeManifest(true);
  if (!manifest_events->Recv()) {
    manifest_reader_->UnsubscribeManifest(manifest_id);
    observations->UnsubscribePeerObservations(peer_id);
    peer_observation_events_.events = nullptr;
    return base::Error::New("manifest subscription closed before initial event");
  }
  manifest_events_.id = manifest_id;
  manifest_events_.events = manifest_events;
  const std::weak_ptr<Component> self = weak_from_this();
  WatchSubscription(self, peer_observation_events_, &Component::PeerObservationsDrained);
  WatchSubscription(self, manifest_events_, &Component::ManifestDrained);

  // The handlers hold the queues and the signal, not the component.
  connectivity_service_->SetSelectedTargetIDsHandler(
      [queue = selected_target_id_updates_, stopped = stopped_](std::vector<TargetID> ids) {
        return EnqueueSelectedTargetIDs(queue, stopped, std::move(ids));
      });
  connectivity_service_->SetSelectedTargetIDsForNodeHandler(
      [queue = selected_target_group_updates_, stopped = stopped_](const std::string& serial,
                                                                   std::vector<TargetID> ids) {
        return EnqueueSelectedTargetIDsForNode(queue, stopped, serial, std::move(ids));
      });
  Reconcile("start");
  context().connectivity.Fill(connectivity_service_);
  return {};
}

void Component::Cleanup() {
  CancelScheduledReconcile();
  StopFallbackTimer();
  fallback_selections_.clear();
  ReleaseSubscriptions();
  if (connectivity_service_) {
    context().connectivity.ClearIfMine(connectivity_service_);
    connectivity_service_->SetSelectedTargetIDsHandler({});
    connectivity_service_->SetSelectedTargetIDsForNodeHandler({});
    connectivity_service_->ClearResolvedPolicySnapshot();
  }
  manifest_reader_ = nullptr;
  // The loop ends after this event: waiting and later commands give up.
  raise_stopped_();
}

void Component::ReleaseSubscriptions() {
  if (manifest_reader_ && manifest_events_.events) {
    manifest_reader_->UnsubscribeManifest(manifest_events_.id);
  }
  UnwatchSubscription(manifest_events_);
  if (context().peer_observations && peer_observation_events_.events) {
    context().peer_observations->UnsubscribePeerObservations(peer_observation_events_.id);
  }
  UnwatchSubscription(peer_observation_events_);
}

void Component::Reset() {
  if (!connectivity_service_) return;
  StopFallbackTimer();
  fallback_selections_.clear();
  const connectivity::State state = State().Normalize();
  ++intent_generation_;
  connectivity_service_->SetReportedConnectivity(state);
  Reconcile("reset");
}

void Component::Update(const msg::Request& request) {
  if (!request.connectivity) return;
  msg::NullableList<msg::ActiveTarget> requested =
      NormalizeActiveTargets(request.connectivity->dst_targets);
  connectivity::State state = State();
  if (state.requested_connectivity == msg::ConnectivityRequested{requested}) return;
  ++intent_generation_;
  state.requested_connectivity.dst_targets = std::move(requested);
  ApplyActivationState(state);
}

void Component::GetReport(msg::Report& report) {
  report.connectivity = connectivity_service_ ? connectivity_service_->ReportedConnectivity()
                                              : NormalizeReportedConnectivity({});
}

void Component::ManifestDrained(bool closed) {
  if (closed) {
    UnwatchSubscription(manifest_events_);
    return;
  }
  ++pending_manifest_event_count_;
  ScheduleReconcile("manifest.updated");
}

void Component::PeerObservationsDrained(bool closed) {
  if (closed) {
    UnwatchSubscription(peer_observation_events_);
    return;
  }
  HandlePeerObservationsChanged();
}

void Component::Reconcile(std::string_view reason) {
  std::shared_ptr<const ::cv::security::Manifest> manifest =
      manifest_reader_ ? manifest_reader_->GetManifestSnapshot().manifest : nullptr;
  if (!manifest_initialized_ || manifest != compiled_manifest_) {
    ++manifest_generation_;
    manifest_initialized_ = true;
  }
  compiled_manifest_ = std::move(manifest);
  current_local_node_id_ = compiled_manifest_ && compiled_manifest_->this_node() != nullptr
                               ? compiled_manifest_->this_node()->id
                               : context().manifest.serial;
  compiled_policy_ = IndexPolicy(Compile(compiled_manifest_.get(), current_local_node_id_));
  const RebuildResult rebuilt = ApplyActivationState(State());
  if (rebuilt.notified) {
    log().Debugf("Updated resolved policy snapshot generation {} ({})", rebuilt.generation, reason);
  }
}

Component::RebuildResult Component::ApplyActivationState(const connectivity::State& state) {
  if (!connectivity_service_) return {};
  PeerFacts facts = ResolvePeerFacts(compiled_manifest_.get(), current_local_node_id_,
                                     peer_observation_snapshot_, std::move(storage_.peers));
  EffectiveStateInput input;
  input.policy = compiled_policy_;
  input.manifest_generation = manifest_generation_;
  input.intent_generation = intent_generation_;
  input.peer_facts_generation = peer_observation_snapshot_.generation;
  input.local_address = LocalNodeAddress(compiled_manifest_.get(), current_local_node_id_);
  input.peers = std::move(facts.peers);
  input.peer_diagnostics = std::move(facts.diagnostics);
  input.preferred_source_peers = state.preferred_source_peers;
  input.fallback_selections = std::move(fallback_selections_);
  input.now = clock_->Now();
  const std::vector<TargetID> selected =
      state.selected_target_ids.value_or(std::vector<TargetID>{});
  EffectiveStateResult result = BuildEffectiveStateWithInput(
      current_local_node_id_, selected, state.requested_connectivity.dst_targets, std::move(input),
      std::move(storage_));

  preferred_source_peers_ = ClonePreferredSourcePeers(result.state.preferred_source_peers);
  fallback_selections_ = std::move(result.fallback_selections);
  ScheduleFallbackSelectionReevaluation(result.next_fallback_reevaluation);
  ConnectivityServiceImpl::StoreResult stored =
      connectivity_service_->UpdateResolvedEffectiveState(std::move(result.snapshot), result.state);
  storage_ = std::move(stored.released);
  for (const FallbackSelectionChange& change : result.fallback_selection_changes) {
    log().Debugf("{}", FallbackSelectionChangeLine(change));
  }
  RebuildResult rebuilt{false, stored.notified, stored.generation};
  if (result.state == State()) return rebuilt;
  SetState(std::move(result.state));
  rebuilt.state_changed = true;
  return rebuilt;
}

bool Component::RefreshPeerObservationSnapshot() {
  if (!context().peer_observations) return false;
  runshared::PeerObservationSnapshot snapshot =
      context().peer_observations->GetPeerObservationSnapshot();
  if (snapshot.generation == peer_observation_snapshot_.generation) return false;
  peer_observation_snapshot_ = std::move(snapshot);
  return true;
}

void Component::HandlePeerObservationsChanged() {
  if (!RefreshPeerObservationSnapshot()) return;
  const RebuildResult rebuilt = ApplyActivationState(State());
  if (rebuilt.notified) {
    log().Debugf("Updated resolved policy snapshot generation {} (peer observations {})",
                 rebuilt.generation, peer_observation_snapshot_.generation);
  }
}

void Component::ScheduleReconcile(std::string_view reason) {
  log().Sillyf("Scheduling connectivity reconcile in {} ({}, pendingManifestEvents={})",
               base::FormatDuration(kReconcileDelay), reason, pending_manifest_event_count_);
  // A firing of the earlier arming that is already on its way is dropped by the arming number.
  if (reconcile_timer_) reconcile_timer_->Stop();
  const std::uint64_t arming = ++reconcile_arming_;
  const std::weak_ptr<Component> weak = weak_from_this();
  reconcile_timer_ = clock_->AfterFunc(kReconcileDelay, [weak, arming] {
    if (std::shared_ptr<Component> self = weak.lock()) {
      self->Post([weak, arming] {
        if (std::shared_ptr<Component> me = weak.lock()) me->HandleScheduledReconcile(arming);
      });
    }
  });
}

void Component::HandleScheduledReconcile(std::uint64_t arming) {
  if (arming != reconcile_arming_ || !reconcile_timer_) return;
  const int count = std::exchange(pending_manifest_event_count_, 0);
  reconcile_timer_ = nullptr;
  log().Tracef("Reconciling connectivity policy route snapshot from {} manifest event(s)", count);
  Reconcile("scheduled");
}

void Component::CancelScheduledReconcile() {
  if (reconcile_timer_) reconcile_timer_->Stop();
  reconcile_timer_ = nullptr;
  ++reconcile_arming_;
  pending_manifest_event_count_ = 0;
}

void Component::ScheduleFallbackSelectionReevaluation(base::Time at) {
  StopFallbackTimer();
  if (at.IsZero()) return;
  const base::Duration delay = std::max(base::Duration::zero(), at.Sub(clock_->Now()));
  const std::uint64_t arming = fallback_arming_;
  const std::weak_ptr<Component> weak = weak_from_this();
  fallback_selection_timer_ = clock_->AfterFunc(delay, [weak, arming] {
    if (std::shared_ptr<Component> self = weak.lock()) {
      self->Post([weak, arming] {
        if (std::shared_ptr<Component> me = weak.lock()) {
          me->HandleFallbackSelectionReevaluation(arming);
        }
      });
    }
  });
}

void Component::StopFallbackTimer() {
  if (fallback_selection_timer_) fallback_selection_timer_->Stop();
  fallback_selection_timer_ = nullptr;
  ++fallback_arming_;
}

void Component::HandleFallbackSelectionReevaluation(std::uint64_t arming) {
  if (arming != fallback_arming_ || !fallback_selection_timer_) return;
  fallback_selection_timer_ = nullptr;
  if (!connectivity_service_) return;
  RefreshPeerObservationSnapshot();
  const RebuildResult rebuilt = ApplyActivationState(State());
  if (rebuilt.notified) {
    log().Debugf("Updated resolved policy snapshot generation {} (fallback latency)",
                 rebuilt.generation);
  }
}

base::Addr LocalNodeAddress(const ::cv::security::Manifest* manifest, std::string_view node_id) {
  if (manifest == nullptr) return {};
  const ::cv::security::Node* own = manifest->this_node();
  if (own == nullptr) {
    const std::string_view wanted = base::TrimSpace(node_id);
    for (const ::cv::security::Node* node : manifest->nodes()) {
      if (node != nullptr && (node->id == wanted || node->is_self)) {
        own = node;
        break;
      }
    }
  }
  if (own == nullptr) return {};
  base::Result<base::Addr> address = ParsePeerAddress(own->address);
  return address.ok() ? *address : base::Addr();
}

std::shared_ptr<Component> NewComponentWithManifestReader(
    std::shared_ptr<runshared::Context> context, Options options) {
  return MakeComponent<Component>(std::move(context), std::move(options));
}

}  // namespace cv::component::connectivity
