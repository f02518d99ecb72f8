// The service's public operations, its records and local candidates, and how work reaches the
// coordinator's strand.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "base/executor.h"
#include "pkg/ice/signaling/core.h"

namespace cv::signaling {

namespace asio = boost::asio;

const base::Error kServiceClosed = base::Error::New("ICE signaling service closed");
const base::Error kWriteQueueFull = base::Error::New("control write queue full");

std::string Peer::LogLabel() const {
  if (!name.empty()) return name;
  if (!serial.empty()) return serial;
  return "unknown";
}

base::Addr NormalizedIP(const base::Addr& ip) { return ip.Unmap(); }

bool IPsEqual(const base::Addr& a, const base::Addr& b) { return a.Unmap() == b.Unmap(); }

std::string LogIP(const std::optional<base::Addr>& ip) {
  return ip && ip->IsValid() ? ip->String() : "<empty>";
}

CandidateSnapshot::CandidateSnapshot(const ice::Candidate& c)
    : type_(c.Type()),
      interface_name_(c.InterfaceName()),
      endpoint_(c.Endpoint()),
      foundation_(c.Foundation()),
      priority_(c.Priority()),
      related_(c.RelatedEndpoint()) {}

bool CandidateSnapshot::Equal(const ice::Candidate& other) const {
  return type_ == other.Type() && endpoint_.String() == other.Endpoint().String() &&
         related_.String() == other.RelatedEndpoint().String();
}

bool CandidateSnapshot::IsRedundant(const ice::Candidate& other) const {
  return endpoint_.String() == other.Endpoint().String() &&
         related_.String() == other.RelatedEndpoint().String() && other.Priority() >= priority_;
}

std::string CandidateSnapshot::String() const {
  return fmt::format("{} {}", ice::CandidateTypeString(type_), endpoint_.String());
}

Core::Core(std::string own_serial, std::shared_ptr<NegotiationSink> sink, logging::Logger log,
           std::shared_ptr<TCPTransport> transport, std::shared_ptr<base::TimeSource> clock)
    : own_serial_(std::move(own_serial)),
      sink_(std::move(sink)),
      log_(std::move(log)),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      strand_(asio::make_strand(asio::any_io_executor(base::Executor::Get().io().get_executor()))) {
}

void Core::SubmitAsync(std::function<void()> work) {
  asio::post(strand_, [self = shared_from_this(), work = std::move(work)] {
    if (self->closed_) return;
    work();
    self->RequestPass();
  });
}

base::Error Core::SubmitSync(std::function<base::Error()> work) {
  base::AssertMayBlock("waiting for signaling work");
  std::promise<base::Error> result;
  asio::post(strand_, [self = shared_from_this(), &work, &result] {
    if (self->closed_) return result.set_value(kServiceClosed);
    base::Error err = work();
    self->RequestPass();
    result.set_value(std::move(err));
  });
  return result.get_future().get();
}

void Core::Sync() {
  base::AssertMayBlock("waiting for the signaling strand");
  std::promise<void> done;
  asio::post(strand_, [&done] { done.set_value(); });
  done.get_future().wait();
}

void Core::Start() {
  asio::post(strand_, [self = shared_from_this()] { self->RequestPass(); });
}

void Core::RequestPass() {
  if (pass_scheduled_ || closed_) return;
  pass_scheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->pass_scheduled_ = false;
    self->RunPass();
  });
}

void Core::Spawn(asio::awaitable<void> task) {
  asio::co_spawn(strand_, std::move(task), asio::detached);
}

void Core::TaskDone() {
  --tasks_;
  MaybeAllEnded();
}

void Core::MaybeAllEnded() {
  if (!closed_ || tasks_ != 0 || ended_) return;
  ended_ = true;
  all_ended_.set_value();
}

void Core::CloseAndWait() {
  base::AssertMayBlock("closing the signaling service");
  std::promise<void> handed;
  asio::post(strand_, [self = shared_from_this(), &handed] {
    if (!self->closed_) {
      self->closed_ = true;
      for (auto& [serial, record] : self->peer_by_serial_) self->CancelDialAttempt(record);
      if (self->listener_) self->listener_->Close();
      self->listener_.reset();
      for (const PeerConnPtr& pc : self->active_conns_) {
        self->StopPeerWriter(pc);
        pc->conn->Close();
      }
      if (self->timer_) self->timer_->Stop();
      self->MaybeAllEnded();
    }
    handed.set_value();
  });
  handed.get_future().wait();
  all_ended_future_.wait();
}

base::Error Core::DoRebind(const base::Addr& ip) {
  const base::Time now = clock_->Now();
  const bool has_address = ip.IsValid();
  if (has_address && listen_address_ && IPsEqual(*listen_address_, ip) && listener_) {
    ScheduleRestartAll(now);
    return {};
  }
  std::shared_ptr<TCPListener> listener;
  if (has_address) {
    if (!transport_) return base::Error::New("ICE signaling TCP transport is not configured");
    if (!ip.Zone().empty()) {
      return base::Errorf("invalid ICE signaling listen address {}", ip.String());
    }
    CV_ASSIGN_OR_RETURN(
        std::unique_ptr<TCPListener> opened,
        transport_->ListenTCP(base::Background(), base::AddrPort(ip, kSignalingPort),
                              {plattun::kDirectionInbound}));
    listener = std::move(opened);
  }
  const std::set<PeerConnPtr> conns = active_conns_;
  std::shared_ptr<TCPListener> old = std::exchange(listener_, listener);
  listen_address_ = has_address ? std::optional<base::Addr>(ip) : std::nullopt;
  ScheduleRestartAll(now);
  if (has_address) {
    for (auto& [serial, record] : peer_by_serial_) {
      if (IsInitiator(serial)) record.next_dial = now;
    }
  }
  if (old) old->Close();
  for (const PeerConnPtr& pc : conns) pc->conn->Close();
  if (listener) {
    ++tasks_;
    Spawn(AcceptLoop(listener));
  }
  return {};
}

void Core::DoUpsertPeer(const Peer& peer) {
  const base::Time now = clock_->Now();
  PeerState& record = peer_by_serial_[peer.serial];
  const std::string old_label = !record.peer.name.empty()     ? record.peer.name
                                : !record.peer.serial.empty() ? record.peer.serial
                                                              : Peer{"", "", {}}.LogLabel();
  record.peer = Peer{peer.serial, peer.name,
                     peer.tunnel_addr && peer.tunnel_addr->IsValid()
                         ? std::optional<base::Addr>(NormalizedIP(*peer.tunnel_addr))
                         : std::nullopt};
  if (!record.log || record.peer.LogLabel() != old_label) RefreshPeerLogger(record, peer.serial);
  const bool initiator = IsInitiator(peer.serial);
  if (initiator && !(record.next_dial > now)) record.next_dial = now;
  const auto [dial, decision] = DialDecision(peer.serial, &record, now);
  record.log->Debugf("Upserted ICE signaling peer: tunnel={} listen={} initiator={} decision={}",
                     LogIP(record.peer.tunnel_addr), LogIP(listen_address_), initiator, decision);
}

void Core::DoRemovePeer(const std::string& serial) {
  std::vector<PeerConnPtr> to_close;
  if (auto it = peer_by_serial_.find(serial); it != peer_by_serial_.end()) {
    CancelDialAttempt(it->second);
    if (it->second.conn) to_close.push_back(it->second.conn);
    peer_by_serial_.erase(it);
  }
  for (const PeerConnPtr& pc : PeerConns(serial)) {
    if (to_close.empty() || pc != to_close.front()) to_close.push_back(pc);
  }
  for (const PeerConnPtr& pc : to_close) pc->conn->Close();
}

void Core::DoNotifyReachability(const std::string& serial, bool reachable) {
  PeerState* record = FindRecord(serial);
  if (record == nullptr) return;
  const bool was_reachable = record->reachability_known && record->reachable;
  record->reachability_known = true;
  record->reachable = reachable;
  if (!reachable || was_reachable || !IsInitiator(serial) || record->conn) return;
  if (record->active_dial_attempt != 0) {
    record->log->Debug(
        "Peer became reachable; canceling in-flight ICE signaling dial and scheduling immediate "
        "retry");
    CancelDialAttempt(*record);
  } else if (record->dialing) {
    return;
  }
  const base::Time now = clock_->Now();
  if (record->next_dial > now || record->dial_backoff != kFirstBackoff) {
    record->log->Debug("Peer became reachable; scheduling immediate ICE signaling dial");
  }
  record->dial_backoff = kFirstBackoff;
  record->next_dial = now;
}

void Core::DoHandleLocalCandidateDeltas(const std::vector<ice::LocalCandidateDelta>& deltas) {
  const base::Time now = clock_->Now();
  bool changed = false;
  // New candidates per negotiated session, in the order the sessions first appear.
  std::vector<std::pair<PeerConnPtr, std::vector<ControlMessage>>> trickles;
  for (const ice::LocalCandidateDelta& delta : deltas) {
    if (delta.type == ice::kLocalCandidateAdded) {
      if (!delta.candidate || delta.candidate->Type() == ice::kCandidateTypeRelay) continue;
      auto snapshot = std::make_shared<CandidateSnapshot>(*delta.candidate);
      auto [it, inserted] = candidate_by_id_.try_emplace(delta.id, snapshot);
      if (!inserted) {
        if (!it->second->Equal(*snapshot)) changed = true;
        it->second = snapshot;
        continue;
      }
      const std::string text = CandidateToSDP(*snapshot);
      for (const auto& [serial, record] : peer_by_serial_) {
        if (!record.conn || !record.negotiated || record.awaiting_answer) continue;
        auto target =
            std::find_if(trickles.begin(), trickles.end(),
                         [&conn = record.conn](const auto& t) { return t.first == conn; });
        if (target == trickles.end()) target = trickles.insert(trickles.end(), {record.conn, {}});
        target->second.push_back(CandidateMessage{record.generation, text});
      }
    } else if (delta.type == ice::kLocalCandidateRemoved) {
      if (candidate_by_id_.erase(delta.id) > 0) changed = true;
    }
  }
  if (changed) ScheduleRestartAll(now.Add(kCandidateChangeDelay));
  for (const auto& [pc, messages] : trickles) {
    if (base::Error err = EnqueueWriteMessages(pc, messages)) {
      pc->LoggerOr(log_).Warnf("Failed to trickle candidate: {}", err);
      pc->conn->Close();
    }
  }
}

void Core::DoRequestRestartAll() { ScheduleRestartAll(clock_->Now()); }

void Core::ScheduleRestart(PeerState& record, base::Time t) {
  if (record.restart_due.IsZero() || record.restart_due > t) {
    record.restart_due = t;
    record.restart_request_sent = false;
  }
}

void Core::ScheduleRestartAll(base::Time t) {
  for (auto& [serial, record] : peer_by_serial_) ScheduleRestart(record, t);
}

void Core::CancelDialAttempt(PeerState& record) {
  if (record.dial_cancel) std::exchange(record.dial_cancel, nullptr)();
  record.active_dial_attempt = 0;
  record.dialing = false;
}

std::vector<std::shared_ptr<CandidateSnapshot>> Core::LocalCandidates() const {
  std::vector<std::shared_ptr<CandidateSnapshot>> out;
  out.reserve(candidate_by_id_.size());
  for (const auto& [id, snapshot] : candidate_by_id_) out.push_back(snapshot);
  return out;
}

std::vector<PeerConnPtr> Core::PeerConns(const std::string& serial) const {
  std::vector<PeerConnPtr> out;
  for (const PeerConnPtr& pc : active_conns_) {
    if (pc->peer_serial == serial) out.push_back(pc);
  }
  return out;
}

void Core::RefreshPeerLogger(PeerState& record, const std::string& serial) {
  const std::string label = !record.peer.name.empty()     ? record.peer.name
                            : !record.peer.serial.empty() ? record.peer.serial
                            : !serial.empty()             ? serial
                                                          : "unknown";
  record.log = logging::NewInstanceLogger("Direct", label);
  if (record.conn) record.conn->peer_log = record.log;
}

PeerState* Core::FindRecord(const std::string& serial) {
  auto it = peer_by_serial_.find(serial);
  return it == peer_by_serial_.end() ? nullptr : &it->second;
}

Service::~Service() { Close(); }

void Service::Close() { core_->CloseAndWait(); }

void Service::HandleLocalCandidateDeltas(const std::vector<ice::LocalCandidateDelta>& deltas) {
  if (!deltas.empty()) {
    core_->Log().Debugf("Processing {} local ICE candidate delta(s)", deltas.size());
  }
  core_->SubmitAsync([core = core_.get(), deltas] { core->DoHandleLocalCandidateDeltas(deltas); });
}

void Service::NotifyPeerReachable(const std::string& serial) {
  if (serial.empty()) return;
  core_->SubmitAsync([core = core_.get(), serial] { core->DoNotifyReachability(serial, true); });
}

void Service::NotifyPeerUnreachable(const std::string& serial) {
  if (serial.empty()) return;
  core_->SubmitAsync([core = core_.get(), serial] { core->DoNotifyReachability(serial, false); });
}

base::Error Service::Rebind(const base::Addr& addr) {
  const base::Addr ip = NormalizedIP(addr);
  return core_->SubmitSync([core = core_.get(), ip] { return core->DoRebind(ip); });
}

void Service::RemovePeer(const std::string& serial) {
  core_->SubmitAsync([core = core_.get(), serial] { core->DoRemovePeer(serial); });
}

void Service::RequestRestartAll() {
  core_->Log().Debug("Scheduling ICE restart for all peers");
  core_->SubmitAsync([core = core_.get()] { core->DoRequestRestartAll(); });
}

void Service::UpsertPeer(const Peer& peer) {
  if (peer.serial.empty()) return;
  core_->SubmitAsync([core = core_.get(), peer] { core->DoUpsertPeer(peer); });
}

std::unique_ptr<Service> New(std::string own_serial, std::shared_ptr<NegotiationSink> sink,
                             std::optional<logging::Logger> log,
                             std::shared_ptr<TCPTransport> transport,
                             std::shared_ptr<base::TimeSource> clock) {
  auto core = std::make_shared<Core>(std::move(own_serial), std::move(sink),
                                     log ? *log : logging::NewLogger("Direct"),
                                     std::move(transport), std::move(clock));
  core->Start();
  return std::make_unique<Service>(std::move(core));
}

}  // namespace cv::signaling
