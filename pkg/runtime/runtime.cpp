#include "pkg/runtime/runtime.h"

#include <array>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "pkg/runtime/node_events.h"
#include "pkg/uplink/rpc_error.h"

namespace cv::runtime {

const base::Error ErrRuntimeStoppedDuringSetup = base::Error::New("runtime stopped during setup");

namespace {

constexpr std::size_t kOutboxCapacity = 128;
constexpr std::size_t kApiQueueCapacity = 8;
constexpr std::size_t kStateChangeCapacity = 256;
constexpr auto kTickPeriod = std::chrono::seconds(1);

}  // namespace

std::unique_ptr<Runtime> New(std::shared_ptr<runshared::Context> context, RuntimeOptions options) {
  if (!options.clock) options.clock = base::SystemClock();
  return std::unique_ptr<Runtime>(new Runtime(std::move(context), std::move(options)));
}

Runtime::Runtime(std::shared_ptr<runshared::Context> context, RuntimeOptions options)
    : context_(std::move(context)),
      registry_(std::move(options.registry)),
      uplink_factory_(std::move(options.uplink_factory)),
      node_events_(options.node_events ? std::move(options.node_events)
                                       : NodeEventStream(SubscribeNodeLifecycleEvents)),
      clock_(std::move(options.clock)),
      log_(context_->RuntimeLogger("Runtime")),
      ready_(std::make_shared<base::ReadySignal>()),
      component_uplink_outbox_(base::MakeChan<uplink::RPCAction>(kOutboxCapacity)),
      api_req_queue_(utils::NewWorkQueue(kApiQueueCapacity)),
      component_state_changed_channel_(base::MakeChan<std::string>(kStateChangeCapacity)),
      runtime_overlay_events_(base::MakeChan<OverlayEvent>(kOverlayQueueCapacity)),
      seconds_ticker_(clock_->NewTicker(kTickPeriod)),
      status_tracker_(context_, clock_, runtime_overlay_events_),
      uplink_(ready_),
      node_changes_(ready_),
      cadence_(clock_),
      forgotten_(context_->paths, log_),
      random_(std::random_device{}()),
      state_machine_(InitializeStateMachine()) {
  state_machine_->EventChannel().Watch(ready_);
  component_uplink_outbox_->Watch(ready_);
  runtime_overlay_events_->Watch(ready_);
  api_req_queue_.Channel().Watch(ready_);
  component_state_changed_channel_->Watch(ready_);
  seconds_ticker_->C()->Watch(ready_);
}

Runtime::~Runtime() {
  Stop();
  WaitStopped();
  cadence_.Stop();
  seconds_ticker_->Stop();
}

base::Error Runtime::Start() {
  log_.Debug("Starting");
  // A runtime stopped before it ran never runs: its "Stop Request" ends it as it comes.
  if (!launch_.Launch([this] { Loop(); })) return ErrRuntimeStoppedDuringSetup;
  state_machine_->AddEvent(std::make_shared<fsm::EventSimple>(kEventStartRequest));
  base::Error result = start_.Wait();
  if (result) launch_.WaitEnded();
  return result;
}

void Runtime::Stop() {
  log_.Debug("Stopping");
  if (!launch_.RequestStop()) return;  // ended: nobody would handle it
  state_machine_->AddEvent(std::make_shared<fsm::EventSimple>(kEventStopRequest));
}

void Runtime::WaitStopped() {
  launch_.WaitEnded();
  log_.Debug("Stopped.");
}

void Runtime::Loop() {
  while (!state_machine_->HasTerminated()) ServeOne();
  EndLoop();
}

void Runtime::ServeOne() {
  enum Source { kMachine, kUplink, kOutbox, kNodes, kOverlay, kApi, kStateChange, kTick };
  std::array<Source, 8> ready;
  std::size_t n = 0;
  if (state_machine_->EventChannel().Size() > 0) ready[n++] = kMachine;
  if (uplink_.NotificationPending()) ready[n++] = kUplink;
  if (component_uplink_outbox_->Size() > 0) ready[n++] = kOutbox;
  if (node_changes_.Ready()) ready[n++] = kNodes;
  if (runtime_overlay_events_->Size() > 0) ready[n++] = kOverlay;
  if (api_req_queue_.Channel().Size() > 0) ready[n++] = kApi;
  if (component_state_changed_channel_->Size() > 0) ready[n++] = kStateChange;
  if (seconds_ticker_->C()->Size() > 0) ready[n++] = kTick;
  if (n == 0) {
    ready_->Wait();
    return;
  }
  switch (ready[std::uniform_int_distribution<std::size_t>(0, n - 1)(random_)]) {
    case kMachine:
      if (fsm::EventPtr event = state_machine_->EventChannel().TryRecv()) {
        HandleStateMachineEvent(event);
      }
      return;
    case kUplink:
      if (auto notification = uplink_.TakeNotification()) {
        HandleUplinkNotification(*notification);
      }
      return;
    case kOutbox:
      if (auto action = component_uplink_outbox_->TryRecv()) {
        HandleComponentAction(std::move(*action));
      }
      return;
    case kNodes:
      // Closed and drained: no longer waited on.
      if (node_changes_.Take()) PublishRuntimeInfoIfChanged();
      return;
    case kOverlay:
      if (auto event = runtime_overlay_events_->TryRecv()) {
        status_tracker_.HandleOverlayEvent(event->kind, event->generation, Facts());
        PublishRuntimeInfoIfChanged();
      }
      return;
    case kApi:
      if (auto work = api_req_queue_.Channel().TryRecv()) (*work)->Execute();
      return;
    case kStateChange:
      if (component_state_changed_channel_->TryRecv() && state_machine_->State() == kStateUp) {
        PostSimple(kEventComponentStateChanged);
      }
      return;
    case kTick:
      if (seconds_ticker_->C()->TryRecv()) HandleTick();
      return;
  }
}

void Runtime::HandleStateMachineEvent(const fsm::EventPtr& event) {
  if (event->Type() == fsm::kStateChanged) {
    const auto& change = static_cast<const fsm::EventStateChanged&>(*event);
    // "Down" is the initial state only: no change leads into it, so "Failed" never arises.
    context_->SetConnectionState(std::string(change.new_state() == kStateUp
                                                 ? runshared::kConnectionStateUp
                                                 : runshared::kConnectionStateDown));
    if (auto sync = context_->node_lifecycle.GetAs<runshared::NodeLifecycleRuntimeStateSync>()) {
      sync->SyncRuntimeState(change.old_state(), change.new_state());
    }
    status_tracker_.ClearDeactivationOverlayIfNeeded(change.old_state(), change.new_state());
    state_machine_->HandleEvent(event);
    PublishRuntimeInfoIfChanged();
    pending_lifecycle_.RunFor(change.new_state());
    return;
  }
  if (event->Type() == kEventUpRequest) ++up_requests_taken_;
  const std::string before = state_machine_->State();
  state_machine_->HandleEvent(event);
  if (state_machine_->State() == before) PublishRuntimeInfoIfChanged();
}

void Runtime::HandleUplinkNotification(const uplink::Notification& notification) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, uplink::NotificationStateChanged>) {
          context_->SetUplinkState(n.state);
          registry_->SetControllerTransportState(n.connection_id, n.state);
          PublishRuntimeInfoIfChanged();
        } else if constexpr (std::is_same_v<T, uplink::NotificationRegistered>) {
          context_->SetUplinkState(std::string(runshared::kUplinkStateRegistered));
          Post(std::make_shared<EventRegistered>(n.connection_id,
                                                 n.welcome.value_or(msg::WelcomeParams{})));
        } else if constexpr (std::is_same_v<T, uplink::NotificationUnregistered>) {
          context_->SetUplinkState(std::string(runshared::kUplinkStateUnregistered));
          Post(std::make_shared<EventUnregistered>(n.connection_id));
        } else if constexpr (std::is_same_v<T, uplink::NotificationRequest>) {
          Post(std::make_shared<EventRequest>(
              n.connection_id,
              std::make_shared<const msg::Request>(n.request.value_or(msg::Request{}))));
        } else if constexpr (std::is_same_v<T, uplink::NotificationRPCRequest>) {
          DispatchInboundCall(n.request);
        } else if constexpr (std::is_same_v<T, uplink::NotificationRPCCancellation>) {
          registry_->CancelUplinkRequest(n.cancellation.connection_id, n.cancellation.id);
        }
      },
      notification);
}

void Runtime::DispatchInboundCall(const uplink::RPCRequest& request) {
  const uplink::RPCRequest copy = request;
  auto [dispatched, err] = registry_->DispatchUplinkRequest(copy);
  if (!uplink_ || (dispatched && !err)) return;  // a dispatched call is answered by its owner
  uplink::RPCReplyAction reply;
  reply.connection_id = copy.connection_id;
  reply.id = copy.id;
  reply.error = err ? *err : uplink::MethodNotFoundError("Uplink RPC method is unavailable");
  uplink_->HandleRPCAction(std::move(reply));
}

void Runtime::HandleComponentAction(uplink::RPCAction action) {
  if (uplink_) {
    uplink_->HandleRPCAction(std::move(action));
    return;
  }
  // Without an uplink a call fails at once, delivered as the uplink delivers results: never
  // waiting, and only to a given queue. A reply has nowhere to go.
  if (auto* call = std::get_if<uplink::RPCCallAction>(&action); call && call->response) {
    call->response->TrySend(
        uplink::RPCResult{{}, uplink::DestinationOfflineError("Uplink is unavailable")});
  }
}

void Runtime::HandleTick() {
  const ControllerCadence::Due due = cadence_.Tick(state_machine_->State() == kStateUp);
  if (due.status) Post(std::make_shared<SilentEvent>(kEventStatusPending));
  if (due.query) Post(std::make_shared<SilentEvent>(kEventQueryPending));
}

void Runtime::EndLoop() {
  if (node_changes_.Subscribed()) node_changes_.End(NodeLifecycle().get());
  status_tracker_.ClearRuntimeOverlay();
  cadence_.Stop();
  seconds_ticker_->Stop();
  // No caller may wait on an ended runtime: later hand-overs fail at once, and what was handed
  // over already runs here.
  api_req_queue_.Channel().Close();
  while (auto work = api_req_queue_.Channel().TryRecv()) (*work)->Execute();
  // A "Stop Request" handled before "Start Request" ends the loop without a start result.
  start_.Send(start_.Noted() ? start_.Noted() : ErrRuntimeStoppedDuringSetup);
  launch_.MarkEnded();
}

void Runtime::Post(fsm::EventPtr event) { state_machine_->EventChannel().Post(std::move(event)); }

void Runtime::PostSimple(const char* type) { Post(std::make_shared<fsm::EventSimple>(type)); }

RuntimeFacts Runtime::Facts() const {
  return RuntimeFacts{state_machine_->State(), &last_error_, forgotten_.Held()};
}

void Runtime::PublishRuntimeInfoIfChanged() {
  status_tracker_.PublishRuntimeInfoIfChanged(Facts());
}

void Runtime::StartOverlay(OverlayEventKind kind) {
  status_tracker_.HandleOverlayEvent(kind, 0, Facts());
}

}  // namespace cv::runtime
