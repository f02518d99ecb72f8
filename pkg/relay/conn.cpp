#include "pkg/relay/conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

#include "base/executor.h"
#include "base/io_errors.h"
#include "base/mutex.h"
#include "base/time.h"
#include "pkg/relay/connect.h"
#include "pkg/relay/topology.h"

namespace cv::relay {

const base::Error ErrNotConnectedToRelay = base::Error::New("not connected to relay");
const base::Error ErrRelaySendQueueFull = base::Error::New("relay send queue is full");
const base::Error ErrReadByReceiver = base::Error::New("relay connection is read by its receiver");

namespace asio = boost::asio;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

constexpr char kEventConnectRequest[] = "Connect Request";
constexpr char kEventDisconnected[] = "Disconnected";
constexpr char kEventTerminationRequest[] = "Termination Request";
constexpr char kEventReconnectTimeout[] = "Reconnect Timeout";

class EventConnectRequest final : public fsm::Event {
 public:
  explicit EventConnectRequest(std::string server) : server_(std::move(server)) {}
  fsm::EventType Type() const override { return kEventConnectRequest; }
  std::string String() const override {
    return fmt::format("{} to {}", kEventConnectRequest, server_);
  }
  bool Silent() const override { return false; }
  const std::string& server() const { return server_; }

 private:
  std::string server_;
};

class EventDisconnected final : public fsm::Event {
 public:
  explicit EventDisconnected(std::string reason) : reason_(std::move(reason)) {}
  fsm::EventType Type() const override { return kEventDisconnected; }
  std::string String() const override {
    return fmt::format("{} ({})", kEventDisconnected, reason_);
  }
  bool Silent() const override { return false; }
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

constexpr std::size_t kDefaultSendQueueCapacity = 512;
// A write takes queued messages up to one TLS record's worth of bytes: few enough that the write
// limit still holds over a slow link.
constexpr std::size_t kWriteBatchBytes = 16 * 1024;
constexpr std::size_t kWriteBatchFrames = 64;

ConnDeps WithDefaults(ConnDeps deps) {
  if (!deps.connect_fn) deps.connect_fn = ConnectRelayWebsocket;
  if (!deps.new_timer_fn) deps.new_timer_fn = NewStdConnTimer;
  if (!deps.randomize_interval_fn) deps.randomize_interval_fn = RandomIntervalAround;
  if (deps.ping_interval <= nanoseconds(0)) deps.ping_interval = seconds(5);
  if (deps.pong_wait <= nanoseconds(0)) deps.pong_wait = seconds(10);
  if (deps.ping_write_wait <= nanoseconds(0)) deps.ping_write_wait = seconds(3);
  if (deps.handshake_timeout <= nanoseconds(0)) deps.handshake_timeout = seconds(45);
  if (deps.send_queue_capacity == 0) deps.send_queue_capacity = kDefaultSendQueueCapacity;
  if (!deps.has_log) {
    deps.log = logging::NewInstanceLogger("Relay", "");
    deps.has_log = true;
  }
  if (deps.io_context == nullptr) deps.io_context = &base::Executor::Get().serial_io();
  return deps;
}

std::string RelayURL(const std::string& server, const transport::IdentityConfig& identity) {
  return "wss://" + server + (identity.node_certificate ? "/relay/v2" : "/relay/v1");
}

}  // namespace

std::vector<nanoseconds> ReconnectIntervals() {
  return {seconds(2),  seconds(2),  seconds(5),  seconds(5), seconds(10),
          seconds(10), seconds(30), seconds(30), seconds(60)};
}

Conn::Conn(ConnConfig config, ConnDeps deps)
    : deps_(WithDefaults(std::move(deps))),
      identity_(std::move(config.identity)),
      address_(NodeAddressFromSerial(identity_.serial)),
      server_name_(config.server),
      log_(config.has_log ? config.log : deps_.log),
      on_connectivity_changed_(std::move(config.on_connectivity_changed)),
      on_lifecycle_state_changed_(std::move(config.on_lifecycle_state_changed)),
      on_inbound_packet_(std::move(config.on_inbound_packet)),
      packet_pool_(config.packet_pool
                       ? std::move(config.packet_pool)
                       : NewInboundPacketPool(transport::PacketBufferSizeForTunnelMTU(1500))),
      strand_(asio::make_strand(deps_.io_context->get_executor())),
      remaining_backoff_intervals_(ReconnectIntervals()),
      frames_(deps_.send_queue_capacity) {
  std::tie(close_ctx_, cancel_close_ctx_) = base::WithCancel(base::Context::Background());
  writer_signal_ = std::make_unique<asio::steady_timer>(strand_);
  InitializeStateMachine();
}

Conn::~Conn() { cancel_close_ctx_(); }

std::shared_ptr<Conn> NewConn(ConnConfig config) { return NewConnWithDeps(std::move(config), {}); }

std::shared_ptr<Conn> NewConnWithDeps(ConnConfig config, ConnDeps deps) {
  const std::string server = config.server;
  std::shared_ptr<Conn> conn(new Conn(std::move(config), std::move(deps)));
  // Timers call back through a weak reference: a late expiry of a closed connection does nothing.
  std::weak_ptr<Conn> weak = conn;
  const asio::any_io_executor strand = conn->strand_;
  conn->reconnect_timer_ = conn->deps_.new_timer_fn(strand, [weak] {
    if (auto self = weak.lock()) {
      self->PostEvent(std::make_shared<fsm::EventSimple>(kEventReconnectTimeout));
    }
  });
  conn->ping_timer_ = conn->deps_.new_timer_fn(strand, [weak] {
    if (auto self = weak.lock()) {
      self->ping_due_ = true;
      self->WakeWriter();
    }
  });
  conn->read_deadline_ = conn->deps_.new_timer_fn(strand, [weak] {
    if (auto self = weak.lock()) self->HandOver(self->ws_generation_, "i/o timeout");
  });
  conn->write_deadline_ = conn->deps_.new_timer_fn(strand, [weak] {
    if (auto self = weak.lock()) self->HandOver(self->ws_generation_, "i/o timeout");
  });
  if (!conn->deps_.disable_auto_start) {
    conn->Start();
    conn->PostEvent(std::make_shared<EventConnectRequest>(server));
  }
  return conn;
}

void Conn::Start() {
  started_ = true;
  base::MutexLock lock(tasks_mu_);
  ++tasks_;  // the event loop, until the machine terminates
}

void Conn::TaskEnded() {
  base::MutexLock lock(tasks_mu_);
  if (--tasks_ == 0) tasks_done_.NotifyAll();
}

void Conn::InitializeStateMachine() {
  fsm_ = fsm::New();
  fsm_->Logger(log_);
  const std::string idle(kStateIdle), up(kStateUp), disconnecting(kStateDisconnecting),
      dropped(kStateDropped), terminated(kStateTerminated);
  auto connected = [this, up, dropped](bool start_timer_on_failure) -> fsm::Transition {
    if (connect_error_) {
      if (start_timer_on_failure) DoStartReconnectTimer();
      return {start_timer_on_failure ? "" : dropped, {}};
    }
    return {up, {}};
  };

  fsm_->InitialState(idle)
      .On(kEventConnectRequest, [connected](const fsm::Event&) { return connected(false); })
      .On(kEventTerminationRequest, [terminated](const fsm::Event&) {
        return fsm::Transition{terminated, {}};
      });

  fsm_->RegularState(up)
      .OnEnter([this] {
        log_.Infof("Connected to relay server {} (local relay address: {})", StringOrEmpty(server_),
                   address_.Base64());
        DoResetBackoffInterval();
      })
      .OnExit([this] { log_.Infof("Disconnected from relay server {}", StringOrEmpty(server_)); })
      .On(kEventConnectRequest,
          [this, disconnecting](const fsm::Event& event) {
            if (!DoSetServer(static_cast<const EventConnectRequest&>(event).server())) {
              return fsm::Transition{};
            }
            DoDisconnect("Re-connecting to a different server");
            return fsm::Transition{disconnecting, {}};
          })
      .On(kEventTerminationRequest,
          [this, disconnecting](const fsm::Event&) {
            fsm_->LogAction("Set Request Termination");
            termination_requested_ = true;
            DoDisconnect("Terminating");
            return fsm::Transition{disconnecting, {}};
          })
      .On(kEventDisconnected, [this, dropped](const fsm::Event& event) {
        DoDisconnect(static_cast<const EventDisconnected&>(event).reason());
        return fsm::Transition{dropped, {}};
      });

  fsm_->RegularState(disconnecting)
      .On(kEventConnectRequest,
          [this](const fsm::Event& event) {
            DoSetServer(static_cast<const EventConnectRequest&>(event).server());
            return fsm::Transition{};
          })
      .On(kEventTerminationRequest,
          [this](const fsm::Event&) {
            fsm_->LogAction("Set Request Termination");
            termination_requested_ = true;
            return fsm::Transition{};
          })
      .On(kEventDisconnected, [this, terminated, dropped, idle](const fsm::Event&) {
        if (termination_requested_) return fsm::Transition{terminated, {}};
        return fsm::Transition{server_.empty() ? idle : dropped, {}};
      });

  fsm_->RegularState(dropped)
      .OnEnter([this] { DoStartReconnectTimer(); })
      .OnExit([this] { DoStopReconnectTimer(); })
      .On(kEventConnectRequest, [connected](const fsm::Event&) { return connected(true); })
      .On(kEventTerminationRequest,
          [terminated](const fsm::Event&) {
            return fsm::Transition{terminated, {}};
          })
      .On(kEventReconnectTimeout,
          [this, connected, terminated, idle](const fsm::Event&) {
            if (server_.empty()) {
              return fsm::Transition{termination_requested_ ? terminated : idle, {}};
            }
            return connected(true);
          })
      .Ignore(kEventDisconnected);

  fsm_->TerminalState(terminated);
}

bool Conn::IsUp() const { return fsm_->State() == kStateUp; }

void Conn::PostEvent(fsm::EventPtr event) {
  fsm_->EventChannel().Post(std::move(event));
  asio::post(strand_, [self = shared_from_this()] { self->Pump(); });
}

void Conn::Pump() {
  // A connection that was never started has no loop: its events are never handled.
  if (!started_ || pumping_ || fsm_->HasTerminated()) return;
  pumping_ = true;
  asio::co_spawn(strand_, RunLoop(), asio::detached);
}

bool Conn::NeedsConnect(const fsm::State& state, const fsm::Event& event) const {
  const fsm::EventType type = event.Type();
  if (state == kStateIdle) return type == kEventConnectRequest;
  if (state != kStateDropped) return false;
  return type == kEventConnectRequest || (type == kEventReconnectTimeout && !server_.empty());
}

asio::awaitable<void> Conn::RunLoop() {
  auto self = shared_from_this();
  while (fsm::EventPtr event = fsm_->EventChannel().TryRecv()) {
    if (event->Type() == fsm::kStateChanged) {
      ReportStateChanged(*event);
      continue;
    }
    const fsm::State state = fsm_->State();
    if (NeedsConnect(state, *event)) {
      if (state == kStateIdle) {
        DoSetServer(static_cast<const EventConnectRequest&>(*event).server());
      } else if (event->Type() == kEventConnectRequest) {
        DoStopReconnectTimer();
      }
      connect_error_ = co_await DoConnect();
    }
    fsm_->HandleEvent(event).second.IgnoreError();  // unhandled events are logged by the machine
    if (on_lifecycle_state_changed_) on_lifecycle_state_changed_();
    if (fsm_->HasTerminated()) {
      // Changes still queued behind the last event are the owner's to hear all the same: a
      // connection without receiver hands its WebSocket over before it leaves "Up".
      while (fsm::EventPtr rest = fsm_->EventChannel().TryRecv()) {
        if (rest->Type() == fsm::kStateChanged) ReportStateChanged(*rest);
      }
      FinishTerminated();
      co_return;
    }
  }
  pumping_ = false;
}

void Conn::ReportStateChanged(const fsm::Event& event) {
  // The new state is recorded: only now may the owner rely on it (writes need "Up").
  const auto& changed = static_cast<const fsm::EventStateChanged&>(event);
  if (on_connectivity_changed_) {
    if (changed.new_state() == kStateUp) on_connectivity_changed_(true);
    if (changed.old_state() == kStateUp) on_connectivity_changed_(false);
  }
}

void Conn::FinishTerminated() {
  reconnect_timer_->Stop();
  ping_timer_->Stop();
  read_deadline_->Stop();
  write_deadline_->Stop();
  if (on_lifecycle_state_changed_) on_lifecycle_state_changed_();
  TaskEnded();
}

asio::awaitable<base::Error> Conn::DoConnect() {
  const std::string url = RelayURL(server_, identity_);
  fsm_->LogActionf("Connect to {}", url);
  std::weak_ptr<Conn> weak = weak_from_this();
  ConnectRequest request{
      .url = url,
      .host = server_,
      .identity = identity_,
      .address = address_,
      .on_route_changed =
          [weak](const platnet::RouteChange& change) {
            if (auto self = weak.lock()) self->HandleRouteChanged(change);
          },
      .log = log_,
      .handshake_timeout = deps_.handshake_timeout,
      .network_manager = nullptr,
      .after_tls_handshake = nullptr,
  };
  base::Result<ConnectResult> result =
      co_await deps_.connect_fn(strand_, std::move(request), close_ctx_);
  if (!result.ok()) co_return result.error();
  AdoptWebSocket(std::move(*result));
  co_return base::Error();
}

void Conn::AdoptWebSocket(ConnectResult result) {
  if (deps_.disable_route_watch && result.stop_route_watch) {
    result.stop_route_watch();
    result.stop_route_watch = nullptr;
  }
  {
    base::MutexLock lock(route_mu_);
    route_watch_cancel_ = std::move(result.stop_route_watch);
  }
  ws_ = std::shared_ptr<WebSocket>(std::move(result.websocket));
  const std::uint64_t generation = ++ws_generation_;
  {
    base::MutexLock lock(queue_mu_);
    accepting_ = true;
    queue_head_ = 0;
    queue_size_ = 0;
  }
  ping_due_ = false;
  {
    base::MutexLock lock(tasks_mu_);
    tasks_ += on_inbound_packet_ ? 2 : 1;
  }
  asio::co_spawn(strand_, WriteLoop(ws_, generation), asio::detached);
  if (on_inbound_packet_) {
    // The heartbeat: a read deadline renewed by every message and pong, and a ping every
    // interval.
    std::weak_ptr<Conn> weak = weak_from_this();
    ws_->SetPongHandler([weak, generation] {
      auto self = weak.lock();
      if (self && generation == self->ws_generation_) {
        self->read_deadline_->Start(self->deps_.pong_wait);
      }
    });
    read_deadline_->Start(deps_.pong_wait);
    ping_timer_->Start(deps_.ping_interval);
    asio::co_spawn(strand_, ReadLoop(ws_, generation), asio::detached);
  }
}

void Conn::HandOver(std::uint64_t generation, const std::string& reason) {
  if (!ws_ || generation != ws_generation_) return;  // another party took this WebSocket
  std::shared_ptr<WebSocket> ws = std::move(ws_);
  {
    base::MutexLock lock(queue_mu_);
    accepting_ = false;
    queue_size_ = 0;
  }
  ping_timer_->Stop();
  read_deadline_->Stop();
  write_deadline_->Stop();
  const fsm::State state = fsm_->State();
  ws->Close();
  writer_signal_->cancel();  // the writer sees its WebSocket gone and ends
  if (state == kStateUp || state == kStateDisconnecting) {
    PostEvent(std::make_shared<EventDisconnected>(reason));
  }
}

void Conn::StopRouteWatcher() {
  platnet::StopFunc stop;
  {
    base::MutexLock lock(route_mu_);
    stop = std::move(route_watch_cancel_);
    route_watch_cancel_ = nullptr;
  }
  if (stop) stop();
}

void Conn::HandleRouteChanged(const platnet::RouteChange& change) {
  log_.Infof("Underlay route to relay server {} changed: {} -> {}; reconnecting",
             StringOrEmpty(server_name_), change.previous.BindingString(),
             change.current.BindingString());
  asio::post(strand_, [self = shared_from_this()] {
    if (self->ws_) self->ws_->Close();
  });
}

bool Conn::DoSetServer(const std::string& server) {
  fsm_->LogActionf("Set Server: {}", StringOrEmpty(server));
  if (server == server_) return false;
  server_ = server;
  return true;
}

void Conn::DoDisconnect(std::string_view reason) {
  fsm_->LogActionf("Disconnect ({})", reason);
  StopRouteWatcher();
  if (!ws_) return;
  ws_->Close();
  // Without a reader nothing would notice the close: report it here.
  if (!on_inbound_packet_) HandOver(ws_generation_, "connection closed");
}

void Conn::DoStartReconnectTimer() {
  const nanoseconds nominal = remaining_backoff_intervals_.front();
  if (remaining_backoff_intervals_.size() > 1) {
    remaining_backoff_intervals_.erase(remaining_backoff_intervals_.begin());
  }
  const nanoseconds interval = deps_.randomize_interval_fn(nominal);
  fsm_->LogActionf("Start Reconnect Timer ({})", base::FormatDuration(interval));
  reconnect_timer_->Start(interval);
}

void Conn::DoStopReconnectTimer() {
  fsm_->LogAction("Stop Reconnect Timer");
  reconnect_timer_->Stop();
}

void Conn::DoResetBackoffInterval() {
  fsm_->LogAction("Reset Backoff Interval");
  remaining_backoff_intervals_ = ReconnectIntervals();
}

base::Result<std::size_t> Conn::WriteToNode(std::span<const std::uint8_t> datagram,
                                            const NodeAddress& destination) {
  const fsm::State state = fsm_->State();
  if (state == kStateTerminated) return base::ErrNetClosed;
  if (state != kStateUp) return ErrNotConnectedToRelay;
  bool post = false;
  {
    base::MutexLock lock(queue_mu_);
    if (!accepting_) return base::ErrNetClosed;
    if (queue_size_ == frames_.size()) return ErrRelaySendQueueFull;
    Frame& frame = frames_[(queue_head_ + queue_size_) % frames_.size()];
    const std::size_t length = kNodeAddressSize + datagram.size();
    if (frame.bytes.size() < length) frame.bytes.resize(length);
    std::memcpy(frame.bytes.data(), destination.bytes().data(), kNodeAddressSize);
    if (!datagram.empty()) {
      std::memcpy(frame.bytes.data() + kNodeAddressSize, datagram.data(), datagram.size());
    }
    frame.length = length;
    ++queue_size_;
    post = !std::exchange(writer_wake_posted_, true);
  }
  if (post) WakeWriter();
  return datagram.size();
}

std::pair<std::size_t, base::Error> Conn::WriteBatchToNode(
    std::span<const std::span<const std::uint8_t>> datagrams, const NodeAddress& destination) {
  std::size_t written = 0;
  for (std::span<const std::uint8_t> datagram : datagrams) {
    base::Result<std::size_t> result = WriteToNode(datagram, destination);
    if (!result.ok()) return {written, result.error()};
    ++written;
  }
  return {written, base::Error()};
}

void Conn::WakeWriter() {
  asio::post(strand_, [self = shared_from_this()] { self->writer_signal_->cancel(); });
}

asio::awaitable<void> Conn::WriteLoop(std::shared_ptr<WebSocket> ws, std::uint64_t generation) {
  auto self = shared_from_this();
  // The frames being sent: their buffers are swapped out of the queue's slots so writers can
  // fill the slots meanwhile.
  std::vector<Frame> in_flight(std::min(frames_.size(), kWriteBatchFrames));
  std::vector<std::span<const std::uint8_t>> messages;
  messages.reserve(in_flight.size());
  while (ws_ == ws && generation == ws_generation_) {
    if (ping_due_) {
      ping_due_ = false;
      write_deadline_->Start(deps_.ping_write_wait);
      base::Error err = co_await ws->Ping();
      if (generation != ws_generation_) break;
      write_deadline_->Stop();
      if (err) {
        HandOver(generation, err.Message());
        break;
      }
      ping_timer_->Start(deps_.ping_interval);
      continue;
    }
    messages.clear();
    {
      base::MutexLock lock(queue_mu_);
      std::size_t bytes = 0;
      while (queue_size_ > 0 && messages.size() < in_flight.size()) {
        Frame& slot = frames_[queue_head_];
        if (!messages.empty() && bytes + slot.length > kWriteBatchBytes) break;
        Frame& frame = in_flight[messages.size()];
        std::swap(frame, slot);
        messages.emplace_back(frame.bytes.data(), frame.length);
        bytes += frame.length;
        queue_head_ = (queue_head_ + 1) % frames_.size();
        --queue_size_;
      }
      if (messages.empty()) writer_wake_posted_ = false;
    }
    if (messages.empty()) {
      writer_signal_->expires_at(asio::steady_timer::time_point::max());
      co_await writer_signal_->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // One limit for the batch: it is sent in one piece, and each of its messages within it.
    write_deadline_->Start(deps_.ping_write_wait);
    base::Error err = co_await ws->Write(messages);
    if (generation != ws_generation_) break;
    write_deadline_->Stop();
    if (err) {
      HandOver(generation, err.Message());
      break;
    }
  }
  TaskEnded();
}

asio::awaitable<base::Error> Conn::ReadDatagram(std::shared_ptr<WebSocket> ws,
                                                std::uint64_t generation, InboundPacket& packet) {
  NodeAddress::Bytes header;
  while (true) {
    base::Result<WebSocket::Message> message = co_await ws->Read(header, packet.storage());
    if (!message.ok()) {
      HandOver(generation, message.error().Message());
      co_return base::ErrNetClosed;
    }
    if (generation != ws_generation_) co_return base::ErrNetClosed;
    if (on_inbound_packet_) read_deadline_->Start(deps_.pong_wait);
    // Text messages, short messages and empty datagrams give nothing.
    if (message->binary && message->header_length == kNodeAddressSize && message->body_length > 0) {
      std::memcpy(packet.addr().mutable_bytes().data(), header.data(), kNodeAddressSize);
      packet.SetLength(message->body_length);
      co_return base::Error();
    }
  }
}

asio::awaitable<void> Conn::ReadLoop(std::shared_ptr<WebSocket> ws, std::uint64_t generation) {
  auto self = shared_from_this();
  while (generation == ws_generation_) {
    InboundPacket* packet = packet_pool_->GetInboundPacket();
    if (co_await ReadDatagram(ws, generation, *packet)) {
      packet->Release();
      break;
    }
    // The address lives in the packet: a non-owning pointer, valid while the receiver runs.
    std::shared_ptr<const transport::NetAddr> addr(std::shared_ptr<void>(), &packet->addr());
    on_inbound_packet_(transport::RoutedPacket{transport::BorrowedPacket(packet), std::move(addr)})
        .IgnoreError();  // the receiver owns the packet; its result is not looked at
  }
  TaskEnded();
}

base::Result<ReceivedDatagram> Conn::ReadPacketFromNode(InboundPacket& packet) {
  if (on_inbound_packet_) return ErrReadByReceiver;
  base::MutexLock reader(owner_read_mu_);
  const fsm::State state = fsm_->State();
  if (state == kStateTerminated) return base::ErrNetClosed;
  if (state != kStateUp) return ErrNotConnectedToRelay;
  std::promise<base::Error> promise;
  std::future<base::Error> done = promise.get_future();
  asio::co_spawn(
      strand_,
      [this, self = shared_from_this(), &packet]() -> asio::awaitable<base::Error> {
        if (!ws_) co_return base::ErrNetClosed;
        co_return co_await ReadDatagram(ws_, ws_generation_, packet);
      },
      [&promise](std::exception_ptr thrown, base::Error err) {
        if (thrown) {
          promise.set_exception(thrown);
        } else {
          promise.set_value(std::move(err));
        }
      });
  if (base::Error err = done.get()) return err;
  return ReceivedDatagram{packet.Bytes().size(), packet.addr()};
}

base::Result<ReceivedDatagram> Conn::ReadFromNode(std::span<std::uint8_t> buffer) {
  InboundPacket packet(buffer);
  return ReadPacketFromNode(packet);
}

void Conn::BeginClose() {
  log_.Debug("Closing relay connection");
  StopRouteWatcher();
  cancel_close_ctx_();  // aborts a handshake under way
  PostEvent(std::make_shared<fsm::EventSimple>(kEventTerminationRequest));
}

void Conn::WaitClosed() {
  base::MutexLock lock(tasks_mu_);
  tasks_done_.Wait(lock, [this]() REQUIRES(tasks_mu_) { return tasks_ == 0; });
  lock.Unlock();
  log_.Debug("Closed relay connection");
}

base::Error Conn::Close() {
  BeginClose();
  WaitClosed();
  return {};
}

}  // namespace cv::relay
