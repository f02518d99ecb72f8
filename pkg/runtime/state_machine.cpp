#include <memory>
#include <string>
#include <utility>

#include "pkg/runtime/runtime.h"

namespace cv::runtime {
namespace {

const EventLifecycleCompleted& Completed(const fsm::Event& e) {
  return static_cast<const EventLifecycleCompleted&>(e);
}

fsm::Transition Stay() { return {}; }

}  // namespace

std::shared_ptr<fsm::FSM> Runtime::InitializeStateMachine() {
  std::shared_ptr<fsm::FSM> machine = fsm::New();
  machine->Logger(log_);

  machine->InitialState(kStateDown)
      .On(kEventStartRequest,
          [this](const fsm::Event&) {
            return GoTo(kStateSettingUp, nullptr, [this] { DoSetup(); });
          })
      .On(kEventStopRequest,
          [](const fsm::Event&) {
            return fsm::Transition{kStateTerminated, {}};
          })
      .Ignore(kEventDownRequest);

  machine->RegularState(kStateSettingUp)
      .IgnoreOtherEvents()
      .On(kEventSetupCompleted,
          [this](const fsm::Event& e) { return HandleSetupCompleted(Completed(e)); })
      .On(kEventStopRequest, [this](const fsm::Event&) {
        start_.Note(ErrRuntimeStoppedDuringSetup);
        terminate_after_setup_ = true;
        return Stay();
      });

  // "Stop Request" where the components are set up and not started.
  auto terminate = [this](const fsm::Event&) {
    activate_after_registration_ = false;
    return GoTo(kStateCleaningUp, StopUplinkStep("Terminated by user"), [this] { DoCleanup(); });
  };
  auto forget_activation = [this](const fsm::Event&) {
    activate_after_registration_ = false;
    return Stay();
  };

  machine->RegularState(kStateUnregistered)
      .OnEnter([this] { DoPrintQrCode(); })
      .On(kEventStopRequest, terminate)
      .On(kEventUpRequest,
          [this](const fsm::Event&) {
            activate_after_registration_ = true;
            log_.Info("Will connect to the corva after registration completes");
            return Stay();
          })
      .On(kEventDownRequest, forget_activation)
      .On(kEventRegistered,
          [this](const fsm::Event& e) {
            const auto& registered = static_cast<const EventRegistered&>(e);
            if (!forgotten_.TakeUp(registered.welcome().organization_id)) return Stay();
            if (base::Error err = DoNotifyRegistered(registered.welcome())) {
              last_error_ = err;
              return Stay();
            }
            if (!activate_after_registration_) return fsm::Transition{kStateRegistered, {}};
            activate_after_registration_ = false;
            return fsm::Transition{kStateRegistered, [this] {
                                     StartOverlay(OverlayEventKind::kStartActivation);
                                     PostSimple(kEventUpRequest);
                                   }};
          })
      .On(kEventUnregistered,
          [this](const fsm::Event& e) {
            const auto& unregistered = static_cast<const EventUnregistered&>(e);
            // Nothing to forget here; only the controller's word ends the mark.
            if (unregistered.forgotten()) {
              unregistered.forgotten()->TrySend({});
            } else {
              forgotten_.Clear();
            }
            return Stay();
          })
      .Ignore(kEventStartRequest, kEventUnregisterRequest);

  machine->RegularState(kStateRegistered)
      .On(kEventStopRequest, terminate)
      .On(kEventUnregisterRequest,
          [this](const fsm::Event&) {
            DoSendUnregister();
            return Stay();
          })
      .On(kEventUnregistered,
          [this](const fsm::Event& e) {
            if (!DoRecordForgottenRegistration(static_cast<const EventUnregistered&>(e))) {
              return Stay();
            }
            DoResetSystem();
            DoNotifyUnregistered();
            return fsm::Transition{kStateUnregistered, {}};
          })
      .On(kEventRegistered,
          [this](const fsm::Event& e) {
            const auto& registered = static_cast<const EventRegistered&>(e);
            if (registered.welcome().organization_id ==
                context_->registration().Organization().id) {
              return Stay();
            }
            if (base::Error err = DoCheckWelcome(registered.welcome())) {
              last_error_ = err;
              return Stay();
            }
            DoResetSystem();
            DoNotifyUnregistered();
            if (base::Error err = DoNotifyRegistered(registered.welcome())) {
              last_error_ = err;
              return fsm::Transition{kStateUnregistered, {}};
            }
            return Stay();
          })
      .On(kEventUpRequest,
          [this](const fsm::Event&) {
            activate_after_registration_ = false;
            log_.Info("Connecting to the corva");
            return GoTo(kStateStarting, StopUplinkStep("Reconnecting in full mode"),
                        [this] { DoActivate(); });
          })
      .On(kEventDownRequest, forget_activation)
      .Ignore(kEventStartRequest);

  machine->RegularState(kStateStarting)
      .IgnoreOtherEvents()
      .On(kEventStartCompleted,
          [this](const fsm::Event& e) { return HandleStartCompleted(Completed(e)); })
      .On(kEventDownRequest,
          [this](const fsm::Event&) {
            stop_after_start_ = true;
            return Stay();
          })
      .On(kEventStopRequest, [this](const fsm::Event&) {
        terminate_after_start_ = true;
        return Stay();
      });

  machine->RegularState(kStateUp)
      .OnEnter([this] { last_error_ = {}; })
      .On(kEventStopRequest,
          [this](const fsm::Event&) {
            activate_after_registration_ = false;
            return GoTo(kStateStopping, StopUplinkStep("Terminated by user"),
                        [this] { DoDeactivate(kStateCleaningUp, false); });
          })
      .On(kEventDownRequest,
          [this](const fsm::Event&) {
            activate_after_registration_ = false;
            log_.Info("Disconnecting from the corva");
            return GoTo(kStateStopping, StopUplinkStep("Stopped by user"),
                        [this] { DoDeactivate(kStateRegistered, true); });
          })
      .On(kEventUnregisterRequest,
          [this](const fsm::Event&) {
            DoSendUnregister();
            return Stay();
          })
      .On(kEventUnregistered,
          [this](const fsm::Event& e) {
            if (!DoRecordForgottenRegistration(static_cast<const EventUnregistered&>(e))) {
              return Stay();
            }
            return GoTo(kStateStopping, StopUplinkStep("Unregistered on controller"),
                        [this] { DoDeactivateUnregistered(); });
          })
      .On(kEventRegistered,
          [this](const fsm::Event& e) {
            const auto& registered = static_cast<const EventRegistered&>(e);
            if (registered.welcome().organization_id ==
                context_->registration().Organization().id) {
              DoNotifySystemReady(registered.connection_id());
              return Stay();
            }
            if (base::Error err = DoCheckWelcome(registered.welcome())) {
              last_error_ = err;
              return Stay();
            }
            return GoTo(kStateStopping, nullptr,
                        [this, id = registered.connection_id(), welcome = registered.welcome()] {
                          DoReregister(id, welcome);
                        });
          })
      .On(kEventRequest,
          [this](const fsm::Event& e) {
            DoUpdateComponents(static_cast<const EventRequest&>(e).request());
            return Stay();
          })
      .On(kEventComponentStateChanged,
          [this](const fsm::Event&) {
            DoMarkPendingReport();
            return Stay();
          })
      .On(kEventReportPending,
          [this](const fsm::Event&) {
            if (uplink_.IsUp()) DoSendReport();
            return Stay();
          })
      .On(kEventQueryPending,
          [this](const fsm::Event&) {
            if (uplink_.IsUp()) DoQueryComponents();
            return Stay();
          })
      .On(kEventStatusPending,
          [this](const fsm::Event&) {
            if (uplink_.IsUp()) DoSendStatus();
            return Stay();
          })
      .Ignore(kEventStartRequest, kEventUpRequest);

  machine->RegularState(kStateStopping)
      .IgnoreOtherEvents()
      .On(kEventStopCompleted,
          [this](const fsm::Event& e) { return HandleStopCompleted(Completed(e)); })
      .On(kEventStopRequest,
          [this](const fsm::Event&) {
            terminate_after_stop_ = true;
            return Stay();
          })
      .Ignore(kEventDownRequest);

  machine->RegularState(kStateCleaningUp)
      .IgnoreOtherEvents()
      .On(kEventCleanupCompleted,
          [this](const fsm::Event& e) { return HandleCleanupCompleted(Completed(e)); });

  machine->TerminalState(kStateTerminated);
  return machine;
}

fsm::Transition Runtime::GoTo(const char* state, std::function<void()> prepare,
                              std::function<void()> run) {
  pending_lifecycle_.Schedule(state, std::move(prepare), std::move(run));
  return fsm::Transition{state, {}};
}

std::function<void()> Runtime::StopUplinkStep(std::string reason) {
  return [this, reason = std::move(reason)] { StopUplinkIfAny(reason); };
}

void Runtime::StopUplinkIfAny(const std::string& reason) {
  if (uplink_) DoStopUplink(reason);
}

fsm::Transition Runtime::HandleSetupCompleted(const EventLifecycleCompleted& e) {
  if (e.err()) {
    last_error_ = e.err();
    start_.Note(e.err());
  }
  if (terminate_after_setup_ || e.err()) {
    terminate_after_setup_ = false;
    return GoTo(kStateCleaningUp, nullptr, [this] { DoCleanup(); });
  }
  return fsm::Transition{e.next_state(), e.post_action()};
}

fsm::Transition Runtime::HandleStartCompleted(const EventLifecycleCompleted& e) {
  if (e.err()) {
    last_error_ = e.err();
    stop_after_start_ = false;
    if (terminate_after_start_) {
      terminate_after_start_ = false;
      return GoTo(kStateCleaningUp, StopUplinkStep("Terminated by user"), [this] { DoCleanup(); });
    }
    const fsm::State next = e.next_state() == kStateUp ? kStateRegistered : e.next_state();
    return fsm::Transition{next, e.post_action()};
  }
  if (terminate_after_start_) {
    terminate_after_start_ = false;
    stop_after_start_ = false;
    return GoTo(kStateStopping, StopUplinkStep("Terminated by user"),
                [this] { DoDeactivate(kStateCleaningUp, false); });
  }
  if (stop_after_start_) {
    stop_after_start_ = false;
    return GoTo(kStateStopping, StopUplinkStep("Stopped by user"),
                [this] { DoDeactivate(kStateRegistered, true); });
  }
  return fsm::Transition{e.next_state(), e.post_action()};
}

fsm::Transition Runtime::HandleStopCompleted(const EventLifecycleCompleted& e) {
  if (e.err()) last_error_ = e.err();
  if (e.next_state() == kStateCleaningUp || terminate_after_stop_) {
    terminate_after_stop_ = false;
    return GoTo(kStateCleaningUp, StopUplinkStep("Terminated by user"), [this] { DoCleanup(); });
  }
  return fsm::Transition{e.next_state(), e.post_action()};
}

fsm::Transition Runtime::HandleCleanupCompleted(const EventLifecycleCompleted& e) {
  if (e.err()) start_.Note(e.err());
  return fsm::Transition{kStateTerminated, [this] {
                           if (start_.Noted()) start_.Send(start_.Noted());
                         }};
}

}  // namespace cv::runtime
