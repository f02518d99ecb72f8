// The handlers of received messages and the senders of offers, restart requests and snapshots:
// the handshake that binds a session to its peer, the offer and answer of each negotiation and
// the exchange of candidates.
#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "base/strings.h"
#include "pkg/ice/signaling/core.h"

namespace cv::signaling {
namespace {

bool ValidCredentials(const Credentials& c) { return !c.ufrag.empty() && !c.password.empty(); }

base::Error NoLongerActive(const std::string& serial) {
  return base::Errorf("peer {} no longer active", serial);
}

}  // namespace

base::Error Core::DoHandleMessage(const PeerConnPtr& pc, const ControlMessage& msg) {
  if (const auto* hello = std::get_if<HelloMessage>(&msg)) return DoHandleHello(pc, *hello);
  if (pc->peer_serial.empty()) {
    return base::Error::New("received non-hello message before peer identity");
  }
  return std::visit(
      [&](const auto& m) -> base::Error {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, OfferMessage>) {
          return DoHandleOffer(pc, m);
        } else if constexpr (std::is_same_v<T, AnswerMessage>) {
          return DoHandleAnswer(pc, m);
        } else if constexpr (std::is_same_v<T, CandidateMessage>) {
          return DoHandleCandidate(pc, m);
        } else if constexpr (std::is_same_v<T, RestartRequestMessage>) {
          DoHandleRestartRequest(pc);
          return {};
        } else if constexpr (std::is_same_v<T, PingMessage>) {
          return EnqueueWriteMessage(pc, PongMessage{});
        } else {
          return {};  // PONG, END-OF-CANDIDATES (HELLO went above)
        }
      },
      msg);
}

base::Error Core::DoHandleHello(const PeerConnPtr& pc, const HelloMessage& m) {
  if (m.version != kProtocolVersion) {
    return base::Errorf("unsupported protocol version {}", m.version);
  }
  if (m.serial.empty()) return base::Error::New("missing peer serial in hello");
  PeerState* record = closed_ ? nullptr : FindRecord(m.serial);
  const base::Error unknown = base::Errorf("unknown peer {}", base::Quote(m.serial));
  if (record == nullptr) return unknown;
  if (pc->is_initiated != IsInitiator(m.serial)) {
    return base::Errorf("unexpected control direction for peer {}", m.serial);
  }
  if (pc->is_initiated) {
    if (pc->peer_serial != m.serial) return unknown;
  } else if (!record->peer.tunnel_addr ||
             !IPsEqual(pc->conn->RemoteAddr().Addr(), *record->peer.tunnel_addr)) {
    return unknown;
  }
  pc->peer_serial = m.serial;
  pc->hello_established = true;
  PeerConnPtr replaced = std::exchange(record->conn, pc);
  if (!record->log) RefreshPeerLogger(*record, m.serial);
  pc->peer_log = record->log;

  const base::Time now = clock_->Now();
  record->generation = 0;
  record->local_creds = {};
  record->remote_creds = {};
  record->local_role.clear();
  record->local_tie_breaker = 0;
  record->peer_tie_breaker = 0;
  record->dialing = false;
  record->awaiting_answer = false;
  record->answer_due = {};
  record->negotiated = false;
  record->next_dial = {};
  record->dial_backoff = kFirstBackoff;
  record->restart_request_sent = false;
  record->restart_due = pc->is_initiated ? now : base::Time();

  const bool other = replaced && replaced != pc;
  if (other) replaced->conn->Close();
  pc->peer_log->Debugf("Established ICE signaling session on {} connection", pc->Direction());
  if (other && replaced->hello_established && sink_) sink_->StopPeerICE(m.serial);
  return {};
}

void Core::DoStartOffer(const std::string& serial) {
  PeerState* record = FindRecord(serial);
  if (record == nullptr || !record->conn || !IsInitiator(serial) || record->awaiting_answer) {
    return;
  }
  const PeerConnPtr pc = record->conn;
  base::Result<Credentials> creds = RandomCredentials(random_);
  base::Result<std::uint64_t> tie_breaker =
      creds.ok() ? RandomNonZeroUint64(random_) : base::Result<std::uint64_t>(creds.error());
  if (!tie_breaker.ok()) {
    pc->LoggerOr(log_).Warnf("Failed to send offer: {}", tie_breaker.error());
    pc->conn->Close();
    return;
  }
  const base::Time now = clock_->Now();
  ++record->generation;
  record->local_creds = std::move(creds).value();
  record->remote_creds = {};
  record->local_role = kRoleControlling;
  record->local_tie_breaker = tie_breaker.value();
  record->peer_tie_breaker = 0;
  record->awaiting_answer = true;
  record->answer_due = now.Add(kAnswerDeadline);
  record->negotiated = false;
  record->restart_due = {};
  record->restart_request_sent = false;
  record->log->Debugf("Starting ICE negotiation: generation={} local={} role={}",
                      record->generation, record->local_creds.LogString(), record->local_role);
  const OfferMessage offer{record->generation, record->local_creds, record->local_role,
                           record->local_tie_breaker, true};
  if (base::Error err = EnqueueWriteMessage(pc, offer)) {
    pc->LoggerOr(log_).Warnf("Failed to send offer: {}", err);
    pc->conn->Close();
  }
}

base::Error Core::DoHandleOffer(const PeerConnPtr& pc, const OfferMessage& m) {
  if (pc->is_initiated) return base::Error::New("received offer on initiated connection");
  if (m.generation == 0) return base::Error::New("missing generation in offer");
  if (!ValidCredentials(m.creds)) return base::Error::New("missing offer credentials");
  if (m.role != kRoleControlling) {
    return base::Errorf("unexpected offer role {}", base::Quote(m.role));
  }
  if (m.tie_breaker == 0) return base::Error::New("missing offer tie-breaker");
  CV_ASSIGN_OR_RETURN(Credentials local, RandomCredentials(random_));
  CV_ASSIGN_OR_RETURN(const std::uint64_t tie_breaker, RandomNonZeroUint64(random_));
  PeerState* record = FindRecord(pc->peer_serial);
  if (record == nullptr || record->conn != pc) return NoLongerActive(pc->peer_serial);
  if (m.generation < record->generation) return {};

  record->generation = m.generation;
  record->remote_creds = m.creds;
  record->local_creds = std::move(local);
  record->local_role = kRoleControlled;
  record->local_tie_breaker = tie_breaker;
  record->peer_tie_breaker = m.tie_breaker;
  record->awaiting_answer = false;
  record->answer_due = {};
  record->negotiated = true;
  record->restart_due = {};
  record->restart_request_sent = false;
  record->downgrade_since = {};
  record->last_restart = clock_->Now();
  record->log->Debugf("Negotiated ICE offer: generation={} local={} remote={} role={}",
                      record->generation, record->local_creds.LogString(),
                      record->remote_creds.LogString(), record->local_role);
  if (sink_) {
    CV_RETURN_IF_ERROR(sink_->StartPeerICE(pc->peer_serial, record->generation, record->local_creds,
                                           record->remote_creds, ice::ICEAgentRole::kControlled,
                                           record->local_tie_breaker, record->peer_tie_breaker));
  }
  // The answer and the snapshot go out as one queue entry.
  std::vector<ControlMessage> reply{AnswerMessage{record->generation, record->local_creds,
                                                  record->local_role, record->local_tie_breaker}};
  std::vector<ControlMessage> snapshot = LocalSnapshot(*record);
  reply.insert(reply.end(), snapshot.begin(), snapshot.end());
  return EnqueueWriteMessages(pc, reply);
}

base::Error Core::DoHandleAnswer(const PeerConnPtr& pc, const AnswerMessage& m) {
  if (!pc->is_initiated) return base::Error::New("received answer on accepted connection");
  if (!ValidCredentials(m.creds)) return base::Error::New("missing answer credentials");
  if (m.role != kRoleControlled) {
    return base::Errorf("unexpected answer role {}", base::Quote(m.role));
  }
  if (m.tie_breaker == 0) return base::Error::New("missing answer tie-breaker");
  PeerState* record = FindRecord(pc->peer_serial);
  if (record == nullptr || record->conn != pc) return NoLongerActive(pc->peer_serial);
  if (!record->awaiting_answer || m.generation != record->generation) return {};

  record->remote_creds = m.creds;
  record->peer_tie_breaker = m.tie_breaker;
  record->awaiting_answer = false;
  record->answer_due = {};
  record->negotiated = true;
  record->restart_due = {};
  record->restart_request_sent = false;
  record->downgrade_since = {};
  record->last_restart = clock_->Now();
  record->log->Debugf("Negotiated ICE answer: generation={} local={} remote={} role={}",
                      record->generation, record->local_creds.LogString(),
                      record->remote_creds.LogString(), record->local_role);
  if (sink_) {
    CV_RETURN_IF_ERROR(sink_->StartPeerICE(pc->peer_serial, record->generation, record->local_creds,
                                           record->remote_creds, ice::ICEAgentRole::kControlling,
                                           record->local_tie_breaker, record->peer_tie_breaker));
  }
  return EnqueueWriteMessages(pc, LocalSnapshot(*record));
}

std::vector<ControlMessage> Core::LocalSnapshot(const PeerState& record) const {
  const std::vector<std::shared_ptr<CandidateSnapshot>> candidates = LocalCandidates();
  record.log->Debugf("Sending local ICE snapshot: generation={} candidates={}", record.generation,
                     candidates.size());
  std::vector<ControlMessage> out;
  out.reserve(candidates.size() + 1);
  for (const auto& candidate : candidates) {
    out.push_back(CandidateMessage{record.generation, CandidateToSDP(*candidate)});
  }
  out.push_back(EndOfCandidatesMessage{record.generation});
  return out;
}

base::Error Core::DoHandleCandidate(const PeerConnPtr& pc, const CandidateMessage& m) {
  PeerState* record = FindRecord(pc->peer_serial);
  if (record == nullptr || record->conn != pc) return NoLongerActive(pc->peer_serial);
  if (!record->negotiated || m.generation != record->generation) return {};
  CV_ASSIGN_OR_RETURN(std::shared_ptr<ice::Candidate> candidate, CandidateFromSDP(m.candidate));
  record->log->Debugf(
      "Accepted remote ICE candidate: generation={} candidate={} {} foundation={} priority={}",
      m.generation, ice::CandidateTypeString(candidate->Type()), candidate->Endpoint().String(),
      candidate->Foundation(), candidate->Priority());
  if (!sink_) return {};
  return sink_->AddRemoteCandidate(pc->peer_serial, m.generation, std::move(candidate));
}

void Core::DoSendRestartRequest(const std::string& serial) {
  PeerState* record = FindRecord(serial);
  if (record == nullptr || !record->conn) return;
  const PeerConnPtr pc = record->conn;
  record->log->Debugf("Sending ICE restart request for generation={}", record->generation);
  if (base::Error err = EnqueueWriteMessage(pc, RestartRequestMessage{record->generation})) {
    pc->LoggerOr(log_).Warnf("Failed to send restart request: {}", err);
    pc->conn->Close();
  }
}

void Core::DoHandleRestartRequest(const PeerConnPtr& pc) {
  if (!pc->is_initiated) return;
  PeerState* record = FindRecord(pc->peer_serial);
  if (record != nullptr && record->conn == pc) {
    record->restart_due = clock_->Now();
    record->restart_request_sent = false;
  }
  pc->LoggerOr(log_).Debug("Received ICE restart request");
}

}  // namespace cv::signaling
