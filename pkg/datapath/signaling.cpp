#include "pkg/datapath/signaling.h"

#include <fmt/format.h>

#include <utility>

namespace cv::datapath {

Signaling NewSignaling(std::string own_serial, std::shared_ptr<Transport> transport,
                       std::optional<logging::Logger> log,
                       std::shared_ptr<signaling::TCPTransport> tcp_transport) {
  auto sink = std::make_shared<SignalingSink>(std::move(transport), log);
  return Signaling(
      signaling::New(std::move(own_serial), std::move(sink), log, std::move(tcp_transport)));
}

std::shared_ptr<PeerHandle> SignalingSink::Find(const std::string& serial) const {
  return transport_ ? transport_->GetPeerHandle(serial) : nullptr;
}

base::Error SignalingSink::StartPeerICE(const std::string& serial, std::uint64_t generation,
                                        const Credentials& local, const Credentials& remote,
                                        ice::ICEAgentRole role, std::uint64_t local_tie_breaker,
                                        std::uint64_t peer_tie_breaker) {
  auto handle = Find(serial);
  if (!handle) {
    if (log_) log_->Warnf("Ignoring ICE signaling restart for unknown peer {}", serial);
    return {};
  }
  if (log_) {
    log_->Debugf(
        "Applying negotiated ICE start for peer {}: generation={} local={} remote={} role={}",
        serial, generation, local.LogString(), remote.LogString(), ice::ICEAgentRoleString(role));
  }
  return handle->StartICE(generation, local, remote, role, local_tie_breaker, peer_tie_breaker);
}

void SignalingSink::StopPeerICE(const std::string& serial) {
  auto handle = Find(serial);
  if (!handle) {
    if (log_) log_->Warnf("Ignoring ICE signaling stop for unknown peer {}", serial);
    return;
  }
  handle->StopICE();
}

base::Error SignalingSink::AddRemoteCandidate(const std::string& serial, std::uint64_t generation,
                                              std::shared_ptr<ice::Candidate> candidate) {
  auto handle = Find(serial);
  if (!handle) {
    if (log_) log_->Warnf("Ignoring ICE signaling candidate for unknown peer {}", serial);
    return {};
  }
  if (!candidate) return {};
  if (log_) {
    log_->Debugf(
        "Applying remote ICE candidate for peer {}: generation={} candidate={} {} foundation={} "
        "priority={}",
        serial, generation, ice::CandidateTypeString(candidate->Type()),
        candidate->Endpoint().String(), candidate->Foundation(), candidate->Priority());
  }
  return handle->AddRemoteICECandidate(generation, std::move(candidate));
}

std::tuple<bool, ice::CandidateType, bool> SignalingSink::GetPeerStatus(const std::string& serial) {
  auto handle = Find(serial);
  if (!handle) return {false, 0, false};
  auto [connected, type] = handle->GetStatus();
  return {connected, type, true};
}

void Signaling::Close() {
  if (service_) service_->Close();
}

void Signaling::HandleLocalCandidateDeltas(const std::vector<ice::LocalCandidateDelta>& deltas) {
  if (service_) service_->HandleLocalCandidateDeltas(deltas);
}

void Signaling::NotifyPeerReachable(const std::string& serial) {
  if (service_) service_->NotifyPeerReachable(serial);
}

void Signaling::NotifyPeerUnreachable(const std::string& serial) {
  if (service_) service_->NotifyPeerUnreachable(serial);
}

base::Error Signaling::Rebind(const base::Addr& addr) {
  if (!service_) return {};
  return service_->Rebind(addr);
}

void Signaling::RemovePeer(const std::string& serial) {
  if (service_) service_->RemovePeer(serial);
}

void Signaling::RequestRestartAll() {
  if (service_) service_->RequestRestartAll();
}

void Signaling::UpsertPeer(const std::string& serial, const std::string& name,
                           const base::Addr& tunnel_addr) {
  if (!service_) return;
  SignalingPeer peer{serial, name, std::nullopt};
  if (tunnel_addr.IsValid()) peer.tunnel_addr = tunnel_addr;
  service_->UpsertPeer(peer);
}

}  // namespace cv::datapath
