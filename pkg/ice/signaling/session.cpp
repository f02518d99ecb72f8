// Control connections: the accept loop, the HELLO that starts each connection, the reader that
// hands every message to the coordinator and the writer with its queue.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "base/io_errors.h"
#include "pkg/ice/signaling/core.h"

namespace cv::signaling {

namespace asio = boost::asio;

// Reads whole frames through a buffer of kReaderBuffer bytes.
class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<TCPConn> conn) : conn_(std::move(conn)) {}

  asio::awaitable<base::Result<ControlMessage>> Next(const base::Context& ctx) {
    std::array<std::uint8_t, kFrameHeaderSize> header{};
    if (base::Error err = co_await ReadFull(ctx, header)) co_return err;
    base::Result<std::size_t> length = FrameLength(header);
    if (!length.ok()) co_return length.error();
    std::vector<std::uint8_t> payload(length.value());
    if (base::Error err = co_await ReadFull(ctx, payload)) co_return err;
    co_return DecodeMessage(payload);
  }

 private:
  asio::awaitable<base::Error> ReadFull(const base::Context& ctx, std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
      if (begin_ == end_) {
        base::Result<std::size_t> n = co_await conn_->Read(ctx, buffer_);
        if (!n.ok()) {
          co_return filled > 0 && base::Is(n.error(), base::ErrEOF)
              ? base::Error::New("unexpected EOF")
              : n.error();
        }
        begin_ = 0;
        end_ = n.value();
      }
      const std::size_t step = std::min(out.size() - filled, end_ - begin_);
      std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), step,
                  out.begin() + static_cast<std::ptrdiff_t>(filled));
      begin_ += step;
      filled += step;
    }
    co_return base::Error();
  }

  const std::shared_ptr<TCPConn> conn_;
  std::array<std::uint8_t, kReaderBuffer> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

asio::awaitable<void> Core::AcceptLoop(std::shared_ptr<TCPListener> listener) {
  auto self = shared_from_this();
  for (;;) {
    base::Result<std::shared_ptr<TCPConn>> accepted = co_await listener->Accept();
    if (!accepted.ok()) {
      if (!base::Is(accepted.error(), base::ErrNetClosed)) {
        log_.Errorf("ICE signaling accept error: {}", accepted.error());
      }
      break;
    }
    auto pc = std::make_shared<PeerConn>();
    pc->conn = std::move(accepted).value();
    if (base::Error err = co_await StartConn(pc)) {
      log_.Warnf("Failed to start accepted ICE signaling connection: {}", err);
      pc->conn->Close();
    }
  }
  TaskDone();
}

asio::awaitable<base::Error> Core::StartConn(const PeerConnPtr& pc) {
  auto self = shared_from_this();
  pc->conn->EnableKeepAlive(kKeepAlivePeriod);
  if (closed_) co_return kServiceClosed;
  active_conns_.insert(pc);
  pc->LoggerOr(log_).Debugf("Starting {} ICE signaling connection", pc->Direction());
  const ControlMessage hello = HelloMessage{kProtocolVersion, own_serial_};
  TraceTx(*pc, hello);
  base::Error err;
  const base::Result<std::vector<std::uint8_t>> frame = EncodeMessage(hello);
  if (frame.ok()) {
    err = co_await WritePayload(pc, frame.value());
  } else {
    err = frame.error();
  }
  if (err) {
    OnConnClosed(pc);
    RequestPass();
    co_return base::Wrap(err, "send hello");
  }
  if (closed_) {  // closed while the HELLO was written: Close waits for no task of this one
    OnConnClosed(pc);
    co_return kServiceClosed;
  }
  StartPeerWriter(pc);
  ++tasks_;
  Spawn(ReadLoop(pc));
  co_return base::Error();
}

asio::awaitable<void> Core::ReadLoop(PeerConnPtr pc) {
  auto self = shared_from_this();
  FrameReader reader(pc->conn);
  for (;;) {
    const auto deadline = base::WithTimeoutOn(*clock_, base::Background(), kReadDeadline);
    base::Result<ControlMessage> message = co_await reader.Next(deadline.first);
    deadline.second();
    if (!message.ok()) {
      if (!base::Is(message.error(), base::ErrEOF) &&
          !base::Is(message.error(), base::ErrNetClosed)) {
        pc->LoggerOr(log_).Warnf("ICE signaling read error: {}", message.error());
      }
      break;
    }
    if (pc->peer_log) {
      pc->peer_log->Tracef("Rx [{}]: {}", pc->Direction(), LogSummary(message.value()));
    } else {
      log_.Tracef("Rx [{}] from {}: {}", pc->Direction(), pc->SerialForLog(),
                  LogSummary(message.value()));
    }
    base::Error err = closed_ ? kServiceClosed : DoHandleMessage(pc, message.value());
    RequestPass();
    if (err) {
      pc->LoggerOr(log_).Warnf("ICE signaling protocol error: {}", err);
      break;
    }
  }
  pc->conn->Close();
  OnConnClosed(pc);
  RequestPass();
  TaskDone();
}

void Core::OnConnClosed(const PeerConnPtr& pc) {
  if (pc->peer_log) {
    pc->peer_log->Debugf("Closed {} ICE signaling connection", pc->Direction());
  } else {
    log_.Debugf("Closed {} ICE signaling connection for {}", pc->Direction(), pc->SerialForLog());
  }
  StopPeerWriter(pc);
  active_conns_.erase(pc);
  PeerState* record = FindRecord(pc->peer_serial);
  if (record == nullptr) return;
  const base::Time now = clock_->Now();
  const bool initiator = IsInitiator(pc->peer_serial);
  if (record->conn == pc) {
    record->conn.reset();
    record->active_dial_attempt = 0;
    record->dial_cancel = nullptr;
    record->dialing = false;
    record->awaiting_answer = false;
    record->answer_due = {};
    record->negotiated = false;
    record->restart_request_sent = false;
    if (initiator && !closed_) {
      record->dial_backoff = std::max(record->dial_backoff, kFirstBackoff);
      record->next_dial = now;
    }
    if (pc->hello_established && sink_) sink_->StopPeerICE(pc->peer_serial);
  } else if (pc->is_initiated && !record->conn) {
    record->active_dial_attempt = 0;
    record->dial_cancel = nullptr;
    record->dialing = false;
    if (!closed_) {
      record->dial_backoff = std::max(record->dial_backoff, kFirstBackoff);
      record->next_dial = now;
    }
  }
}

void Core::StartPeerWriter(const PeerConnPtr& pc) {
  if (pc->writer_started) return;
  pc->writer_started = true;
  pc->writer_wake = std::make_unique<asio::steady_timer>(strand_);
  pc->writer_wake->expires_at(asio::steady_timer::time_point::max());
  ++tasks_;
  Spawn(PeerWriteLoop(pc));
}

void Core::StopPeerWriter(const PeerConnPtr& pc) {
  if (!pc->writer_started || pc->writer_stopped) return;
  pc->writer_stopped = true;
  pc->writer_wake->cancel();
}

asio::awaitable<void> Core::PeerWriteLoop(PeerConnPtr pc) {
  auto self = shared_from_this();
  for (;;) {
    while (pc->write_queue.empty() && !pc->writer_stopped) {
      co_await pc->writer_wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (pc->writer_stopped) break;  // what is still queued is dropped
    const std::vector<std::uint8_t> entry = std::move(pc->write_queue.front());
    pc->write_queue.pop_front();
    if (base::Error err = co_await WritePayload(pc, entry)) {
      if (pc->peer_log) {
        pc->peer_log->Warnf("ICE signaling write error: {}", err);
      } else {
        log_.Warnf("ICE signaling write error to {}: {}", pc->SerialForLog(), err);
      }
      pc->conn->Close();
      break;
    }
  }
  TaskDone();
}

void Core::TraceTx(const PeerConn& pc, const ControlMessage& msg) const {
  if (pc.peer_log) {
    pc.peer_log->Tracef("Tx [{}]: {}", pc.Direction(), LogSummary(msg));
  } else {
    log_.Tracef("Tx [{}] to {}: {}", pc.Direction(), pc.SerialForLog(), LogSummary(msg));
  }
}

base::Error Core::EnqueueWriteMessages(const PeerConnPtr& pc,
                                       const std::vector<ControlMessage>& msgs) {
  std::vector<std::uint8_t> entry;
  for (const ControlMessage& msg : msgs) {
    TraceTx(*pc, msg);
    CV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> frame, EncodeMessage(msg));
    entry.insert(entry.end(), frame.begin(), frame.end());
  }
  if (!pc->writer_started || pc->writer_stopped) return base::ErrNetClosed;
  if (pc->write_queue.size() >= kWriteQueueEntries) return kWriteQueueFull;
  pc->write_queue.push_back(std::move(entry));
  pc->writer_wake->cancel();
  return {};
}

asio::awaitable<base::Error> Core::WritePayload(const PeerConnPtr& pc,
                                                std::span<const std::uint8_t> frame) {
  auto self = shared_from_this();
  const auto deadline = base::WithTimeoutOn(*clock_, base::Background(), kWriteDeadline);
  base::Error err = co_await pc->conn->Write(deadline.first, frame);
  deadline.second();
  if (!err) pc->last_write = clock_->Now();
  co_return err;
}

}  // namespace cv::signaling
