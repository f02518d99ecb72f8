// Conn: one WebSocket over TLS from this node to one relay server, carrying datagrams framed by
// a 32-byte node address (towards the relay the destination, from it the source). The connection
// connects by itself, keeps itself alive with pings, reconnects after a drop with a randomised
// back-off and ends on Close. Its state machine, reads, the writer, pings and timers all run on
// one strand of the process executor; other threads only post to it. Writes from any thread are
// copied into a bounded queue that the strand's writer drains, several messages to a write, so a
// stalled relay never blocks a writer: every write must finish within the write limit or the
// WebSocket is dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/fsm/fsm.h"
#include "pkg/relay/node_address.h"
#include "pkg/relay/packet_pool.h"
#include "pkg/relay/websocket.h"
#include "pkg/transport/receiver.h"
#include "pkg/transport/transport.h"

namespace cv::relay {

// States of a connection.
inline constexpr std::string_view kStateIdle = "Idle";
inline constexpr std::string_view kStateUp = "Up";
inline constexpr std::string_view kStateDisconnecting = "Disconnecting";
inline constexpr std::string_view kStateDropped = "Dropped";
inline constexpr std::string_view kStateTerminated = "Terminated";

// "not connected to relay": a write or read while neither up nor terminated.
extern const base::Error ErrNotConnectedToRelay;
// "relay send queue is full": the writer has not caught up; the caller may try another relay.
extern const base::Error ErrRelaySendQueueFull;
// "relay connection is read by its receiver": an owner's read of a connection made with one.
extern const base::Error ErrReadByReceiver;

// A datagram that the owner read: its length and its source.
struct ReceivedDatagram {
  std::size_t length = 0;
  NodeAddress source;
};

struct ConnConfig {
  transport::IdentityConfig identity;
  std::string server;
  logging::Logger log;  // none: the dependencies' logger
  bool has_log = false;
  // True once "Up" is recorded (writes are accepted), false once it has left "Up".
  std::function<void(bool up)> on_connectivity_changed;
  // After every event the state machine has handled.
  std::function<void()> on_lifecycle_state_changed;
  // Every inbound datagram with its source; the receiver owns the packet. The address is valid
  // during the call only.
  transport::PacketReceiver on_inbound_packet;
  std::shared_ptr<InboundPacketPool> packet_pool;  // none: a pool of 2048-byte buffers
};

struct ConnDeps {
  ConnectFunc connect_fn;     // default: ConnectRelayWebsocket
  NewTimerFunc new_timer_fn;  // default: NewStdConnTimer
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> randomize_interval_fn;
  std::chrono::nanoseconds ping_interval{};      // default 5 s
  std::chrono::nanoseconds pong_wait{};          // default 10 s
  std::chrono::nanoseconds ping_write_wait{};    // default 3 s, every write and ping
  std::chrono::nanoseconds handshake_timeout{};  // default 45 s
  std::size_t send_queue_capacity = 0;           // default 512 messages
  logging::Logger log;
  bool has_log = false;  // false: "Relay"
  bool disable_auto_start = false;
  bool disable_route_watch = false;
  // The I/O context whose strand runs the connection; default: the executor's serial one.
  boost::asio::io_context* io_context = nullptr;
};

// The nominal reconnect intervals of one outage; the last one repeats.
std::vector<std::chrono::nanoseconds> ReconnectIntervals();

// What the multiplexer uses of a relay connection; any thread.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  virtual const std::string& Server() const = 0;
  virtual bool IsUp() const = 0;
  virtual base::Result<std::size_t> WriteToNode(std::span<const std::uint8_t> datagram,
                                                const NodeAddress& destination) = 0;
};

class Conn final : public DatagramConn, public std::enable_shared_from_this<Conn> {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Asks the connection to end (aborting a handshake under way) and returns at once.
  void BeginClose();
  // Waits until every task of the connection has ended. Never from the connection's strand.
  void WaitClosed();
  // BeginClose and WaitClosed; never fails.
  base::Error Close();

  const std::string& Server() const override { return server_name_; }
  bool IsUp() const override;
  std::string State() const { return fsm_->State(); }
  const NodeAddress& Address() const { return address_; }

  // Queues one message (destination address, then the datagram) and returns the datagram's
  // length, or fails at once: not up, terminated or without WebSocket, or a full queue.
  base::Result<std::size_t> WriteToNode(std::span<const std::uint8_t> datagram,
                                        const NodeAddress& destination) override;
  // WriteToNode for each datagram in order; the count written before a failure and its error.
  std::pair<std::size_t, base::Error> WriteBatchToNode(
      std::span<const std::span<const std::uint8_t>> datagrams, const NodeAddress& destination);

  // The reads of a connection made without a receiver, which its owner calls one at a time
  // (a second reader waits), never from the connection's strand. Waits for the next message of
  // the current WebSocket that carries a datagram and reads it into packet, cut to its storage;
  // short, empty and text messages are skipped. Fails at once while neither up nor terminated
  // (ErrNotConnectedToRelay), once terminated or without WebSocket (the closed-connection
  // error); a failed read reports the disconnect and gives the closed-connection error.
  base::Result<ReceivedDatagram> ReadPacketFromNode(InboundPacket& packet);
  // ReadPacketFromNode into the caller's buffer.
  base::Result<ReceivedDatagram> ReadFromNode(std::span<std::uint8_t> buffer);

 private:
  friend std::shared_ptr<Conn> NewConnWithDeps(ConnConfig config, ConnDeps deps);
  struct Frame {
    std::vector<std::uint8_t> bytes;
    std::size_t length = 0;
  };

  Conn(ConnConfig config, ConnDeps deps);
  void InitializeStateMachine();
  void Start();

  // Event loop.
  void PostEvent(fsm::EventPtr event);
  void Pump();
  boost::asio::awaitable<void> RunLoop();
  bool NeedsConnect(const fsm::State& state, const fsm::Event& event) const;
  boost::asio::awaitable<base::Error> DoConnect();
  // Tells the owner of a recorded state change (fsm::kStateChanged) into or out of "Up".
  void ReportStateChanged(const fsm::Event& event);
  void FinishTerminated();

  // Actions.
  bool DoSetServer(const std::string& server);
  void DoDisconnect(std::string_view reason);
  void DoStartReconnectTimer();
  void DoStopReconnectTimer();
  void DoResetBackoffInterval();

  // The current WebSocket.
  void AdoptWebSocket(ConnectResult result);
  void HandOver(std::uint64_t generation, const std::string& reason);
  void StopRouteWatcher();
  void HandleRouteChanged(const platnet::RouteChange& change);
  boost::asio::awaitable<void> ReadLoop(std::shared_ptr<WebSocket> ws, std::uint64_t generation);
  // Reads messages of ws into packet until one carries a datagram; the closed-connection error
  // once a read has failed (the failure handed over) or ws is no longer current.
  boost::asio::awaitable<base::Error> ReadDatagram(std::shared_ptr<WebSocket> ws,
                                                   std::uint64_t generation, InboundPacket& packet);
  boost::asio::awaitable<void> WriteLoop(std::shared_ptr<WebSocket> ws, std::uint64_t generation);
  void WakeWriter();
  void TaskEnded();

  const ConnDeps deps_;
  const transport::IdentityConfig identity_;
  const NodeAddress address_;
  const std::string server_name_;
  const logging::Logger log_;
  const std::function<void(bool)> on_connectivity_changed_;
  const std::function<void()> on_lifecycle_state_changed_;
  const transport::PacketReceiver on_inbound_packet_;
  const std::shared_ptr<InboundPacketPool> packet_pool_;
  // Over the context's own executor, not a type-erased one: a strand over an any_io_executor
  // allocates on every handler it runs.
  const boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::unique_ptr<fsm::FSM> fsm_;

  // Strand only.
  std::string server_;
  bool termination_requested_ = false;
  std::vector<std::chrono::nanoseconds> remaining_backoff_intervals_;
  std::unique_ptr<ConnTimer> reconnect_timer_;
  std::unique_ptr<ConnTimer> ping_timer_;
  std::unique_ptr<ConnTimer> read_deadline_;
  std::unique_ptr<ConnTimer> write_deadline_;
  std::shared_ptr<WebSocket> ws_;
  std::uint64_t ws_generation_ = 0;
  bool started_ = false;  // set before any event is posted
  bool pumping_ = false;
  bool ping_due_ = false;
  std::unique_ptr<boost::asio::steady_timer> writer_signal_;
  base::Error connect_error_;

  // The write queue, shared with writers on any thread.
  base::Mutex queue_mu_;
  bool accepting_ GUARDED_BY(queue_mu_) = false;  // a current WebSocket exists
  bool writer_wake_posted_ GUARDED_BY(queue_mu_) = false;
  std::vector<Frame> frames_;  // a ring of send_queue_capacity slots
  std::size_t queue_head_ GUARDED_BY(queue_mu_) = 0;
  std::size_t queue_size_ GUARDED_BY(queue_mu_) = 0;

  base::Mutex route_mu_;
  platnet::StopFunc route_watch_cancel_ GUARDED_BY(route_mu_);

  // One owner's read at a time; it guards no field (the read runs on the strand).
  base::Mutex owner_read_mu_;

  // Closing: the handshake's context ends with it; Close waits for the task count.
  base::Context close_ctx_;
  base::CancelFunc cancel_close_ctx_;
  base::Mutex tasks_mu_;
  base::CondVar tasks_done_;
  int tasks_ GUARDED_BY(tasks_mu_) = 0;
};

std::shared_ptr<Conn> NewConn(ConnConfig config);
std::shared_ptr<Conn> NewConnWithDeps(ConnConfig config, ConnDeps deps);

}  // namespace cv::relay
