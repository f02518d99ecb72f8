// The uplink's states and transitions.
#include <fmt/format.h>

#include <memory>

#include "pkg/uplink/websocket/session.h"

namespace cv::websocket {
namespace {

fsm::Transition Stay() { return {}; }
fsm::Transition To(const char* state) { return {state, nullptr}; }

}  // namespace

void Session::HandleWait(bool was_registered) {
  log_.Info(was_registered ? "This node is unregistered" : "This node is not registered yet");
  notifier_.Notify(uplink::NotificationUnregistered{connection_id_});
}

void Session::HandleWelcome(const msg::WelcomeParams& params) {
  log_.Infof("This node is registered with organization '{}'", params.organization_name);
  notifier_.Notify(uplink::NotificationRegistered{connection_id_, params});
}

void Session::BuildStateMachine() {
  fsm::FSM& m = *state_machine_;
  m.Logger(log_);

  // "Disconnected" of the current connection: Disconnect, then the given state.
  auto on_disconnected = [this](const char* next) {
    return [this, next](const fsm::Event& event) {
      const auto& disconnected = static_cast<const EventDisconnected&>(event);
      if (disconnected.connection_id != connection_id_) return Stay();
      DoDisconnect(disconnected.reason);
      return To(next);
    };
  };
  auto on_stop = [this](const fsm::Event& event) {
    DoDisconnect(static_cast<const EventStopRequest&>(event).reason);
    return To(kStateDisconnecting);
  };
  auto on_welcome = [this](const fsm::Event& event) {
    HandleWelcome(static_cast<const EventWelcomeReceived&>(event).params);
    return To(connection_mode_ == msg::kConnectionModeRegistrationCheck ? kStateRegistered
                                                                        : kStateInitializingSystem);
  };
  auto on_unregister = [this](const fsm::Event&) {
    DoSendUnregister();
    return Stay();
  };
  // The controller's "Wait" after this node asked to be unregistered, or after it was removed.
  auto on_wait_when_registered = [this](const fsm::Event&) {
    HandleWait(true);
    return To(kStateUnregistered);
  };
  auto on_connect = [this](const fsm::Event&) {
    return DoConnect() ? To(kStateConnected) : To(kStateDisconnected);
  };

  m.InitialState(kStateIdle).On(kEventStartRequest, on_connect);

  m.RegularState(kStateConnected)
      .On(kEventStopRequest, on_stop)
      .On(kEventDisconnected, on_disconnected(kStateDisconnected))
      .On(kEventServerHelloReceived,
          [this](const fsm::Event&) {
            SendClientHello();
            return Stay();
          })
      .On(kEventWaitReceived,
          [this](const fsm::Event&) {
            HandleWait(false);
            return To(kStateUnregistered);
          })
      .On(kEventWelcomeReceived, on_welcome)
      .Ignore(kEventUnregisterRequest, kEventSystemReady, kEventReportRequest, kEventStatusRequest);

  m.RegularState(kStateUnregistered)
      .On(kEventStopRequest, on_stop)
      .On(kEventDisconnected, on_disconnected(kStateDisconnected))
      .On(kEventWaitReceived,
          [this](const fsm::Event&) {
            HandleWait(false);
            return Stay();
          })
      .On(kEventWelcomeReceived, on_welcome)
      .Ignore(kEventUnregisterRequest, kEventSystemReady, kEventReportRequest, kEventStartRequest,
              kEventStatusRequest);

  m.RegularState(kStateRegistered)
      .On(kEventStopRequest, on_stop)
      .On(kEventUnregisterRequest, on_unregister)
      .On(kEventDisconnected, on_disconnected(kStateDisconnected))
      .On(kEventWaitReceived, on_wait_when_registered)
      .Ignore(kEventSystemReady, kEventReportRequest, kEventStartRequest, kEventStatusRequest);

  m.RegularState(kStateInitializingSystem)
      .On(kEventStopRequest, on_stop)
      .On(kEventUnregisterRequest, on_unregister)
      .On(kEventDisconnected, on_disconnected(kStateDisconnected))
      .On(kEventWaitReceived, on_wait_when_registered)
      .On(kEventSystemReady,
          [this](const fsm::Event& event) {
            const auto& ready = static_cast<const EventSystemReady&>(event);
            if (ready.connection_id != connection_id_) return Stay();
            DoResetBackoffInterval();
            last_report_ = msg::Report();
            status_count_ = 1;
            DoSendReport(ready.report, true);
            DoSendStatus(ready.status);
            return To(kStateUp);
          })
      .Ignore(kEventReportRequest, kEventStartRequest, kEventStatusRequest);

  m.RegularState(kStateUp)
      .On(kEventStopRequest, on_stop)
      .On(kEventUnregisterRequest, on_unregister)
      .On(kEventDisconnected, on_disconnected(kStateDisconnected))
      .On(kEventWaitReceived, on_wait_when_registered)
      .On(kEventRequestReceived,
          [this](const fsm::Event& event) {
            const auto& request = static_cast<const EventRequestReceived&>(event);
            notifier_.Notify(
                uplink::NotificationRequest{connection_id_, request.params.properties});
            return Stay();
          })
      .On(kEventReportRequest,
          [this](const fsm::Event& event) {
            DoSendReport(static_cast<const EventReportRequest&>(event).report, false);
            return Stay();
          })
      .On(kEventStatusRequest,
          [this](const fsm::Event& event) {
            DoSendStatus(static_cast<const EventStatusRequest&>(event).status);
            return Stay();
          })
      .On(kEventRPCAction,
          [this](const fsm::Event& event) {
            DoRPCAction(static_cast<const EventRPCAction&>(event).action);
            return Stay();
          })
      .On(kEventRPCRequestReceived,
          [this](const fsm::Event& event) {
            HandleRPCRequest(static_cast<const EventRPCRequestReceived&>(event));
            return Stay();
          })
      .On(kEventRPCResponseReceived,
          [this](const fsm::Event& event) {
            const auto& response = static_cast<const EventRPCResponseReceived&>(event);
            HandleRPCResponse(response.connection_id, response.envelope);
            return Stay();
          })
      .Ignore(kEventSystemReady);

  m.RegularState(kStateDisconnected)
      .OnEnter([this] { DoStartReconnectTimer(); })
      .OnExit([this] { DoStopReconnectTimer(); })
      .On(kEventStopRequest, [](const fsm::Event&) { return To(kStateTerminated); })
      .On(kEventReconnectTimeout,
          [this](const fsm::Event&) {
            if (DoConnect()) return To(kStateConnected);
            DoStartReconnectTimer();
            return Stay();
          })
      .Ignore(kEventDisconnected, kEventUnregisterRequest, kEventServerHelloReceived,
              kEventWaitReceived, kEventWelcomeReceived, kEventSystemReady, kEventRequestReceived,
              kEventReportRequest, kEventStatusRequest);

  m.RegularState(kStateDisconnecting)
      .On(kEventDisconnected,
          [this](const fsm::Event& event) {
            const auto& disconnected = static_cast<const EventDisconnected&>(event);
            return disconnected.connection_id == connection_id_ ? To(kStateTerminated) : Stay();
          })
      .Ignore(kEventUnregisterRequest, kEventServerHelloReceived, kEventWaitReceived,
              kEventWelcomeReceived, kEventSystemReady, kEventRequestReceived, kEventReportRequest,
              kEventStatusRequest);

  m.TerminalState(kStateTerminated);
}

}  // namespace cv::websocket
