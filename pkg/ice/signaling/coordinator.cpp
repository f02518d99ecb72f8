// The coordinator's pass over the peer records and what it starts: dials with their time-out and
// back-off, offers and restart requests, answer deadlines and keep-alive pings.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/time.h"
#include "pkg/ice/signaling/core.h"

namespace cv::signaling {

std::uint32_t PeerHash(std::string_view own_serial, std::string_view peer_serial) {
  std::string key(own_serial.size() >= peer_serial.size() ? own_serial : peer_serial);
  const std::string_view shorter =
      own_serial.size() >= peer_serial.size() ? peer_serial : own_serial;
  for (std::size_t i = 0; i < shorter.size(); ++i) key[i] = static_cast<char>(key[i] ^ shorter[i]);
  std::uint32_t h = 0;
  for (char c : key) h = h * 31 + static_cast<std::uint8_t>(c);
  return h;
}

base::Duration RefreshInterval(std::string_view own_serial, std::string_view peer_serial,
                               bool link_up, ice::CandidateType path_type) {
  const std::uint32_t h = PeerHash(own_serial, peer_serial);
  if (link_up && path_type != ice::kCandidateTypeRelay) {
    return std::chrono::seconds(1800 + h % 300);
  }
  return std::chrono::seconds(60 + h % 15);
}

void Core::RunPass() {
  if (closed_) return;
  ++passes_;
  const base::Time now = clock_->Now();
  base::Time due;
  CoordinatorActions actions = CollectCoordinatorActions(now, due);
  ExecuteCoordinatorActions(std::move(actions));
  // The one timer: the earliest due time, and at the latest the next tick.
  base::Duration wait = kCoordinatorTick;
  if (!due.IsZero()) wait = std::clamp(due.Sub(now), base::Duration(0), kCoordinatorTick);
  if (timer_) timer_->Stop();
  timer_ = clock_->AfterFunc(wait, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      boost::asio::post(self->strand_, [self] { self->RequestPass(); });
    }
  });
}

CoordinatorActions Core::CollectCoordinatorActions(base::Time now, base::Time& due) {
  CoordinatorActions actions;
  auto note = [&due](base::Time t) {
    if (!t.IsZero() && (due.IsZero() || t < due)) due = t;
  };
  for (auto& [serial, record] : peer_by_serial_) {
    UpdatePeerRefresh(serial, record, now, note);

    const auto [dial, reason] = DialDecision(serial, &record, now);
    if (dial) {
      auto [ctx, cancel] = base::WithTimeoutOn(*clock_, base::Background(), kDialTimeout);
      record.dialing = true;
      record.active_dial_attempt = ++record.dial_attempt_seq;
      record.dial_cancel = cancel;
      record.log->Debugf("Queueing ICE signaling dial: tunnel={} listen={}",
                         LogIP(record.peer.tunnel_addr), LogIP(listen_address_));
      actions.dials.push_back(DialTarget{serial, *record.peer.tunnel_addr, *listen_address_,
                                         record.active_dial_attempt, ctx, *record.log});
    } else if (reason.starts_with("next dial deferred")) {
      note(record.next_dial);
    }

    if (!record.conn) continue;
    if (!record.restart_due.IsZero() && record.restart_due <= now) {
      if (!IsInitiator(serial)) {
        if (!record.restart_request_sent) {
          actions.restart_requests.push_back(serial);
          record.restart_request_sent = true;
        }
      } else if (!record.awaiting_answer) {
        actions.offers.push_back(serial);
      }
    } else {
      note(record.restart_due);
    }

    if (record.awaiting_answer) {
      if (record.answer_due.IsZero()) record.answer_due = now.Add(kAnswerDeadline);
      if (record.answer_due > now) {
        note(record.answer_due);
      } else {
        actions.answer_timeouts.push_back(record.conn);
      }
    }

    const base::Time ping_at = record.conn->last_write.Add(kPingAfter);
    if (record.conn->last_write.IsZero() || ping_at <= now) {
      actions.pings.push_back(record.conn);
    } else {
      note(ping_at);
    }
  }
  return actions;
}

void Core::ExecuteCoordinatorActions(CoordinatorActions actions) {
  for (DialTarget& target : actions.dials) Spawn(DialPeer(std::move(target)));
  for (const std::string& serial : actions.offers) DoStartOffer(serial);
  for (const std::string& serial : actions.restart_requests) DoSendRestartRequest(serial);
  for (const PeerConnPtr& pc : actions.answer_timeouts) {
    pc->LoggerOr(log_).Warn("ICE signaling answer timeout; reconnecting control session");
    pc->conn->Close();
  }
  for (const PeerConnPtr& pc : actions.pings) {
    if (base::Error err = EnqueueWriteMessage(pc, PingMessage{})) {
      pc->LoggerOr(log_).Warnf("Failed to send ping: {}", err);
      pc->conn->Close();
    }
  }
}

std::pair<bool, std::string> Core::DialDecision(const std::string& serial, const PeerState* record,
                                                base::Time now) {
  if (record == nullptr) return {false, "missing peer state"};
  if (!IsInitiator(serial)) return {false, "waiting for peer to initiate"};
  if (record->conn) return {false, "active signaling connection already established"};
  if (record->dialing) return {false, "dial already in progress"};
  if (!record->peer.tunnel_addr) return {false, "missing peer tunnel address"};
  if (!listen_address_) return {false, "missing local signaling listen address"};
  bool unreachable = false;
  if (record->reachability_known) {
    unreachable = !record->reachable;
  } else if (sink_) {
    const auto [connected, type, known] = sink_->GetPeerStatus(serial);
    unreachable = known && !connected;
  }
  if (unreachable) return {false, "peer currently unreachable"};
  if (!(record->next_dial > now)) return {true, "dial scheduled now"};
  return {false, fmt::format("next dial deferred until {}",
                             base::FormatRFC3339Nano(record->next_dial.UTC()))};
}

boost::asio::awaitable<void> Core::DialPeer(DialTarget target) {
  auto self = shared_from_this();
  const std::string to = target.address.String();
  const std::string from = target.local_ip.String();
  target.log.Debugf("Dialing ICE signaling peer at {} from {}", to, from);
  if (!transport_) {
    target.log.Debugf(
        "Failed to dial ICE signaling peer at {} from {}: TCP transport is not configured", to,
        from);
    RecordDialFailure(target.serial, target.attempt);
    co_return;
  }
  const base::AddrPort remote(target.address, kSignalingPort);
  base::Result<std::shared_ptr<TCPConn>> conn = co_await transport_->DialTCP(
      target.ctx, target.local_ip, remote, plattun::kDirectionOutbound);
  if (!conn.ok()) {
    target.log.Debugf("Failed to dial ICE signaling peer at {} from {}: {}", to, from,
                      conn.error());
    RecordDialFailure(target.serial, target.attempt);
    co_return;
  }
  if (!RecordDialSuccess(target.serial, target.attempt)) {
    conn.value()->Close();
    co_return;
  }
  auto pc = std::make_shared<PeerConn>();
  pc->conn = std::move(conn).value();
  pc->is_initiated = true;
  pc->peer_serial = target.serial;
  pc->peer_log = target.log;
  if (base::Error err = co_await StartConn(pc)) {
    target.log.Warnf("Failed to start initiated ICE signaling connection: {}", err);
    pc->conn->Close();
  }
}

bool Core::RecordDialSuccess(const std::string& serial, std::uint64_t attempt) {
  PeerState* record = closed_ ? nullptr : FindRecord(serial);
  if (record == nullptr || record->active_dial_attempt != attempt) return false;
  record->active_dial_attempt = 0;
  record->dial_cancel = nullptr;
  record->dial_backoff = kFirstBackoff;
  record->next_dial = {};
  RequestPass();
  return true;
}

void Core::RecordDialFailure(const std::string& serial, std::uint64_t attempt) {
  PeerState* record = closed_ ? nullptr : FindRecord(serial);
  if (record == nullptr || record->active_dial_attempt != attempt) return;
  record->active_dial_attempt = 0;
  record->dial_cancel = nullptr;
  record->dialing = false;
  record->dial_backoff = record->dial_backoff == base::Duration(0)
                             ? kFirstBackoff
                             : std::min(record->dial_backoff * 2, kMaxBackoff);
  record->next_dial = clock_->Now().Add(record->dial_backoff);
  RequestPass();
}

void Core::UpdatePeerRefresh(const std::string& serial, PeerState& record, base::Time now,
                             const std::function<void(base::Time)>& note) {
  bool up = false;
  ice::CandidateType path_type = 0;
  if (sink_) {
    const auto [connected, type, known] = sink_->GetPeerStatus(serial);
    if (known) {
      up = connected;
      path_type = type;
    }
  }
  if (record.reachability_known) {
    up = record.reachable;
    if (!record.reachable) path_type = 0;
  }
  if (!record.conn && IsInitiator(serial) && up && !record.last_connected) {
    record.dial_backoff = kFirstBackoff;
    record.next_dial = now;
  }
  if (record.negotiated) {
    const base::Duration interval = RefreshInterval(own_serial_, serial, up, path_type);
    if (!record.last_restart.IsZero()) {
      const base::Time refresh_at = record.last_restart.Add(interval);
      if (refresh_at > now) {
        note(refresh_at);
      } else {
        ScheduleRestart(record, now);
      }
    }
    if (up && path_type != ice::kCandidateTypeRelay) {
      record.downgrade_since = {};
    } else {
      if (record.last_connected && record.last_conn_type != ice::kCandidateTypeRelay &&
          record.downgrade_since.IsZero()) {
        record.downgrade_since = now;
      }
      if (!record.downgrade_since.IsZero()) {
        const base::Time restart_at = record.downgrade_since.Add(kDowngradeGrace);
        if (restart_at > now) {
          note(restart_at);
        } else {
          ScheduleRestart(record, now);
        }
      }
    }
  } else {
    record.downgrade_since = {};
  }
  record.last_connected = up;
  record.last_conn_type = path_type;
}

}  // namespace cv::signaling
