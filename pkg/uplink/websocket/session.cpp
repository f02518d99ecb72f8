#include "pkg/uplink/websocket/session.h"

#include <fmt/format.h>

#include <utility>

#include "base/io_errors.h"
#include "base/mutex.h"
#include "base/thread_name.h"
#include "pkg/platform/platform.h"

namespace cv::websocket {

std::deque<base::Duration> BackoffIntervals() {
  using std::chrono::seconds;
  return {seconds(0),  seconds(1),  seconds(2),  seconds(2),  seconds(5), seconds(5),
          seconds(10), seconds(10), seconds(30), seconds(30), seconds(60)};
}

std::shared_ptr<uplink::Uplink> New(const std::string& base_url,
                                    std::shared_ptr<runshared::Context> context,
                                    logging::Logger log, Options options) {
  return std::make_shared<Session>(base_url, std::move(context), std::move(log),
                                   std::move(options));
}

Session::Session(const std::string& base_url, std::shared_ptr<runshared::Context> context,
                 logging::Logger log, Options options)
    : server_url_(base_url + "/v2"),
      context_(std::move(context)),
      log_(std::move(log)),
      manager_(options.manager ? std::move(options.manager) : platform::NetworkManager()),
      clock_(options.clock ? std::move(options.clock) : base::SystemClock()),
      connector_(options.connector ? std::move(options.connector) : Connector(DialController)),
      remaining_backoff_intervals_(BackoffIntervals()),
      state_machine_(fsm::New()) {
  std::tie(shutdown_ctx_, shutdown_cancel_) = base::WithCancel(base::Background());
  BuildStateMachine();
}

Session::~Session() {
  // An uplink dropped without Stop still ends its loop before its fields go.
  if (started_) Stop("uplink released");
}

void Session::Start(const msg::ConnectionMode& mode) {
  if (mode == msg::kConnectionModeRegistrationCheck) {
    log_.Debug("Starting (registration check)");
  } else {
    log_.Info("Starting (full)");
  }
  base::MutexLock lock(lifecycle_mu_);
  if (started_.exchange(true)) return;
  connection_mode_ = mode;
  loop_ = std::jthread([this] {
    base::SetThreadName("uplink-session");
    Loop();
  });
  state_machine_->AddEvent(std::make_shared<fsm::EventSimple>(kEventStartRequest));
}

void Session::Stop(std::string_view reason) {
  log_.Debug("Stopping");
  base::MutexLock lock(lifecycle_mu_);
  if (!started_ || !loop_.joinable()) return;
  shutdown_cancel_();
  state_machine_->AddEvent(std::make_shared<EventStopRequest>(std::string(reason)));
  loop_.join();
  log_.Debug("Stopped.");
}

void Session::Unregister() {
  log_.Info("Unregistering from corva");
  state_machine_->AddEvent(std::make_shared<fsm::EventSimple>(kEventUnregisterRequest));
}

void Session::SystemReady(std::uint64_t connection_id, const msg::Report& report,
                          const msg::Status& status) {
  log_.Debug("Request: System Ready");
  state_machine_->AddEvent(std::make_shared<EventSystemReady>(connection_id, report, status));
}

void Session::SendReport(const msg::Report& report) {
  log_.Debug("Request: Send Report");
  state_machine_->AddEvent(std::make_shared<EventReportRequest>(report));
}

void Session::SendStatus(const msg::Status& status) {
  state_machine_->AddEvent(std::make_shared<EventStatusRequest>(status));
}

void Session::HandleRPCAction(uplink::RPCAction action) {
  state_machine_->AddEvent(std::make_shared<EventRPCAction>(std::move(action)));
}

bool Session::IsUp() const { return state_machine_->State() == kStateUp; }

std::string Session::State() const { return state_machine_->State(); }

void Session::RegisterObserver(base::ChanPtr<uplink::Notification> queue) {
  notifier_.Register(std::move(queue));
}

void Session::UnregisterObserver(const base::ChanPtr<uplink::Notification>& queue) {
  notifier_.Unregister(queue);
}

void Session::Post(fsm::EventPtr event) { state_machine_->EventChannel().Post(std::move(event)); }

void Session::Loop() {
  fsm::EventQueue& queue = state_machine_->EventChannel();
  while (!state_machine_->HasTerminated()) {
    const fsm::EventPtr event = queue.Recv();
    if (queue.Size() < queue.Capacity()) {
      if (std::shared_ptr<Connection> connection = CurrentConnection()) connection->ResumeReading();
    }
    const fsm::EventType type = event->Type();
    if (type == fsm::kStateChanged) {
      const auto& changed = static_cast<const fsm::EventStateChanged&>(*event);
      notifier_.Notify(uplink::NotificationStateChanged{connection_id_, changed.new_state()});
      state_machine_->HandleEvent(event);
    } else if (type == kEventRPCContextCanceled) {
      const auto& canceled = static_cast<const EventRPCContextCanceled&>(*event);
      CancelRPC(canceled.connection_id, canceled.id);
    } else if (type == kEventRPCCancelReceived) {
      const auto& canceled = static_cast<const EventRPCCancelReceived&>(*event);
      HandleRPCCancellation(canceled.connection_id, canceled.id);
    } else if (type == kEventRPCAction && state_machine_->State() != kStateUp) {
      RejectRPCAction(static_cast<const EventRPCAction&>(*event).action);
    } else {
      state_machine_->HandleEvent(event);
    }
  }
  DoStopReconnectTimer();
}

std::shared_ptr<Connection> Session::CurrentConnection() const {
  base::MutexLock lock(connection_mu_);
  return connection_;
}

void Session::SetConnection(std::shared_ptr<Connection> connection) {
  base::MutexLock lock(connection_mu_);
  connection_ = std::move(connection);
}

ConnectionHandlers Session::HandlersFor(std::uint64_t connection_id) {
  std::weak_ptr<Session> weak = weak_from_this();
  ConnectionHandlers handlers;
  handlers.on_text = [weak, connection_id](std::string_view text) {
    if (auto self = weak.lock()) self->HandleReceivedMessage(connection_id, text);
  };
  handlers.backlog_full = [weak] {
    auto self = weak.lock();
    if (!self) return false;
    const fsm::EventQueue& queue = self->state_machine_->EventChannel();
    return queue.Size() >= queue.Capacity();
  };
  handlers.on_read_failed = [weak, connection_id](const base::Error& err) {
    auto self = weak.lock();
    if (!self) return;
    self->Post(std::make_shared<EventDisconnected>(connection_id, err.Message()));
    self->log_.Info("Disconnected from controller");
  };
  handlers.on_ping_failed = [weak, connection_id](const base::Error& err) {
    auto self = weak.lock();
    if (!self || self->ShouldSuppressKeepaliveError(err)) return;
    self->log_.Warnf("Ping to controller failed: {}", err);
    self->Post(std::make_shared<EventDisconnected>(connection_id, err.Message()));
  };
  return handlers;
}

bool Session::ShouldSuppressKeepaliveError(const base::Error& err) const {
  if (!err) return true;
  if (shutdown_ctx_.Done()) return true;
  // What a ping meets when the uplink itself has just torn the connection down.
  const std::string text = err.Message();
  const bool teardown = base::Is(err, base::ErrNetClosed) ||
                        text.find("connection reset by peer") != std::string::npos ||
                        text.find("broken pipe") != std::string::npos;
  if (!teardown) return false;
  const std::string state = state_machine_->State();
  return state == kStateTerminated || state == kStateDisconnected || state == kStateDisconnecting;
}

bool Session::DoConnect() {
  state_machine_->LogAction("Connect");
  const std::uint64_t id = ++connection_id_;
  StopRouteWatcher();
  DialTarget target;
  target.url = server_url_;
  const std::string serial = context_->manifest.serial;
  target.headers = {{"User-Agent", "corvad/" + context_->system_cfg.version},
                    {"X-Orbisgate-Node-Id", serial},
                    {"X-Corvanet-Node-Id", serial}};
  target.certificate = context_->node_certificate;
  target.manager = manager_;
  target.log = log_;
  std::weak_ptr<Session> weak = weak_from_this();
  target.route_changed = [weak](const platnet::RouteChange& change) {
    if (auto self = weak.lock()) self->HandleRouteChanged(change);
  };
  auto [dial_ctx, dial_cancel] = base::WithTimeout(shutdown_ctx_, kDialTimeout);
  base::Result<Dialed> dialed = connector_(dial_ctx, target, HandlersFor(id));
  dial_cancel();
  if (!dialed.ok()) {
    StopRouteWatcher();
    if (!shutdown_ctx_.Done()) {
      log_.Warnf("Error connecting to hub {}: {}", server_url_, dialed.error());
    }
    return false;
  }
  route_watch_cancel_ = std::move(dialed->stop_watch);
  SetConnection(std::move(dialed->connection));
  log_.Infof("Connected to controller {}", server_url_);
  return true;
}

void Session::StopRouteWatcher() {
  if (route_watch_cancel_) {
    route_watch_cancel_();
    route_watch_cancel_ = nullptr;
  }
}

void Session::HandleRouteChanged(const platnet::RouteChange& change) {
  log_.Infof("Underlay route to controller changed: {} -> {}; reconnecting",
             change.previous.BindingString(), change.current.BindingString());
  if (std::shared_ptr<Connection> connection = CurrentConnection()) connection->Close();
}

void Session::DoDisconnect(const std::string& reason) {
  state_machine_->LogActionf("Disconnect ({})", reason);
  StopRouteWatcher();
  CancelAllRPC("connection to controller closed");
  std::shared_ptr<Connection> connection = CurrentConnection();
  SetConnection(nullptr);
  if (connection) connection->Close();
}

base::Duration Session::NextBackoffInterval() {
  const base::Duration next = remaining_backoff_intervals_.front();
  if (remaining_backoff_intervals_.size() > 1) remaining_backoff_intervals_.pop_front();
  return next;
}

void Session::DoStartReconnectTimer() {
  state_machine_->LogAction("Start Reconnect Timer");
  const base::Duration wait = NextBackoffInterval();
  std::weak_ptr<Session> weak = weak_from_this();
  // The shutdown signal ends the wait: Stop stops the armed timer through the loop.
  reconnect_timer_ = clock_->AfterFunc(wait, [weak] {
    auto self = weak.lock();
    if (!self || self->shutdown_ctx_.Done()) return;
    self->Post(std::make_shared<fsm::EventSimple>(kEventReconnectTimeout));
  });
}

void Session::DoStopReconnectTimer() {
  if (!reconnect_timer_) return;
  state_machine_->LogAction("Stop Reconnect Timer");
  reconnect_timer_->Stop();
  reconnect_timer_ = nullptr;
}

void Session::DoResetBackoffInterval() {
  state_machine_->LogAction("Reset Backoff Interval");
  remaining_backoff_intervals_ = BackoffIntervals();
}

base::Error Session::SendMessageWithPrivacy(std::string_view name, std::string bytes,
                                            bool is_private) {
  std::shared_ptr<Connection> connection = CurrentConnection();
  if (!connection) {
    log_.Warn("Error sending message: connection to hub is closed");
    return base::ErrNetClosed;
  }
  if (name != "Status" && log_.CurrLevel().Get() <= logging::kDebugLevel.Get()) {
    log_.Debugf("Tx: {}", name);
    if (!is_private) LogBody(bytes);
  }
  base::Error err = connection->WriteText(std::move(bytes));
  if (err) log_.Warnf("Error sending message: {}", err);
  return err;
}

}  // namespace cv::websocket
