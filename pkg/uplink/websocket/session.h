// Session: the Uplink behind websocket::New. Its loop thread alone changes its fields; the
// public operations post events, the connection's strand classifies incoming messages and
// posts them, timers and call watchers post, and the route watcher closes the current
// connection. Split over files by job: session.cpp (operations, loop, connect, sending),
// session_machine.cpp (states and transitions), session_messages.cpp (incoming messages and
// outgoing notifications), session_calls.cpp (calls and replies).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/fsm/fsm.h"
#include "pkg/msg/envelope.h"
#include "pkg/msg/report.h"
#include "pkg/uplink/uplink.h"
#include "pkg/uplink/websocket/connection.h"
#include "pkg/uplink/websocket/events.h"
#include "pkg/uplink/websocket/websocket.h"
#include "pkg/utils/notifier.h"

namespace cv::websocket {

inline constexpr char kStateIdle[] = "Idle";
inline constexpr char kStateConnected[] = "Connected";
inline constexpr char kStateUnregistered[] = "Unregistered";
inline constexpr char kStateRegistered[] = "Registered";
inline constexpr char kStateInitializingSystem[] = "Initializing System";
inline constexpr char kStateUp[] = "Up";
inline constexpr char kStateDisconnected[] = "Disconnected";
inline constexpr char kStateDisconnecting[] = "Disconnecting";
inline constexpr char kStateTerminated[] = "Terminated";

// Waits between reconnect attempts; the last one repeats.
std::deque<base::Duration> BackoffIntervals();

inline constexpr base::Duration kDefaultCallTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDialTimeout = std::chrono::seconds(45);

class Session final : public uplink::Uplink, public std::enable_shared_from_this<Session> {
 public:
  Session(const std::string& base_url, std::shared_ptr<runshared::Context> context,
          logging::Logger log, Options options);
  ~Session() override;

  void HandleRPCAction(uplink::RPCAction action) override;
  bool IsUp() const override;
  void RegisterObserver(base::ChanPtr<uplink::Notification> queue) override;
  void UnregisterObserver(const base::ChanPtr<uplink::Notification>& queue) override;
  void SendReport(const msg::Report& report) override;
  void SendStatus(const msg::Status& status) override;
  void Start(const msg::ConnectionMode& mode) override;
  std::string State() const override;
  void Stop(std::string_view reason) override;
  void SystemReady(std::uint64_t connection_id, const msg::Report& report,
                   const msg::Status& status) override;
  void Unregister() override;

  const std::string& server_url() const { return server_url_; }

 private:
  struct PendingCall {
    std::uint64_t connection_id = 0;
    std::string method;
    base::ChanPtr<uplink::RPCResult> response;
    base::Time started_at;
    // The watcher: the deadline context, its clock timer and the registration on it.
    base::CancelFunc cancel_deadline;
    std::shared_ptr<base::ClockTimer> deadline_timer;
    std::shared_ptr<base::DoneRegistration> watch;
  };

  // session.cpp
  void Loop();
  void Post(fsm::EventPtr event);  // never waits
  bool DoConnect();
  void DoDisconnect(const std::string& reason);
  void StopRouteWatcher();
  void HandleRouteChanged(const platnet::RouteChange& change);
  std::shared_ptr<Connection> CurrentConnection() const;
  void SetConnection(std::shared_ptr<Connection> connection);
  ConnectionHandlers HandlersFor(std::uint64_t connection_id);
  bool ShouldSuppressKeepaliveError(const base::Error& err) const;
  void DoStartReconnectTimer();
  void DoStopReconnectTimer();
  void DoResetBackoffInterval();
  base::Duration NextBackoffInterval();
  base::Error SendMessageWithPrivacy(std::string_view name, std::string bytes, bool is_private);

  // session_machine.cpp
  void BuildStateMachine();
  void HandleWait(bool was_registered);
  void HandleWelcome(const msg::WelcomeParams& params);

  // session_messages.cpp
  void HandleReceivedMessage(std::uint64_t connection_id, std::string_view text);
  template <class Params>
  std::optional<std::string> MarshalMessage(std::string_view method, const Params& params);
  void SendClientHello();
  void DoSendUnregister();
  void DoSendReport(const msg::Report& report, bool forced);
  void DoSendStatus(const msg::Status& status);
  void LogBody(std::string_view text) const;

  // session_calls.cpp
  void DoRPCAction(const uplink::RPCAction& action);
  void RejectRPCAction(const uplink::RPCAction& action);
  void DoRPCCall(const uplink::RPCCallAction& call);
  void DoRPCReply(const uplink::RPCReplyAction& reply);
  void HandleRPCRequest(const EventRPCRequestReceived& request);
  void HandleRPCResponse(std::uint64_t connection_id, const msg::RPCEnvelope& envelope);
  void HandleRPCCancellation(std::uint64_t connection_id, const std::string& id);
  void CancelRPC(std::uint64_t connection_id, const std::string& id);
  void CancelAllRPC(const std::string& reason);
  void CompleteCall(PendingCall& call);
  void LogRPCOutcome(const PendingCall& call, std::size_t bytes, std::string_view outcome);

  const std::string server_url_;
  const std::shared_ptr<runshared::Context> context_;
  const logging::Logger log_;
  const std::shared_ptr<platnet::Manager> manager_;
  const std::shared_ptr<base::TimeSource> clock_;
  const Connector connector_;
  utils::Notifier<uplink::Notification> notifier_;

  // Loop only.
  msg::ConnectionMode connection_mode_;
  std::shared_ptr<base::ClockTimer> reconnect_timer_;
  std::deque<base::Duration> remaining_backoff_intervals_;
  std::uint64_t connection_id_ = 0;
  msg::Report last_report_;
  std::uint64_t status_count_ = 0;
  platnet::StopFunc route_watch_cancel_;
  std::map<std::string, PendingCall> pending_rpc_;
  std::map<std::string, std::uint64_t> inbound_rpc_;

  std::unique_ptr<fsm::FSM> state_machine_;
  base::Context shutdown_ctx_;
  base::CancelFunc shutdown_cancel_;

  mutable base::Mutex connection_mu_;  // guards connection_ (the route watcher reads it)
  std::shared_ptr<Connection> connection_ GUARDED_BY(connection_mu_);

  base::Mutex lifecycle_mu_;
  std::jthread loop_ GUARDED_BY(lifecycle_mu_);
  std::atomic<bool> started_{false};
};

}  // namespace cv::websocket
