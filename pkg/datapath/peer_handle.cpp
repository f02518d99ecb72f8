#include "pkg/datapath/peer_handle.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "pkg/datapath/transport.h"

namespace cv::datapath {

std::string RemoteCandidateKey(const ice::Candidate* candidate) {
  if (candidate == nullptr) return {};
  const base::AddrPort related = candidate->RelatedEndpoint();
  return fmt::format("{}|{}|{}|{}|{}", ice::CandidateTypeString(candidate->Type()),
                     candidate->Endpoint().String(), related.IsValid() ? related.String() : "",
                     candidate->Foundation(), candidate->Priority());
}

PeerHandle::PeerHandle(std::shared_ptr<Transport> transport, const ice::DialConfig& dial,
                       std::shared_ptr<PeerConn> conn)
    : transport_(std::move(transport)),
      own_serial_(dial.auth.local_serial),
      peer_serial_(dial.auth.peer_serial),
      conn_(std::move(conn)),
      direct_control_(dynamic_cast<DirectControl*>(conn_.get())),
      fallback_control_(dynamic_cast<RelayFallbackControl*>(conn_.get())),
      log_(logging::NewInstanceLogger("Direct", dial.name)) {}

base::Result<std::shared_ptr<PeerHandle>> PeerHandle::New(const PeerConnConfig& config) {
  CV_ASSIGN_OR_RETURN(std::shared_ptr<PeerConn> conn, NewPeerConn(config));
  std::shared_ptr<PeerHandle> handle(new PeerHandle(config.transport, config.dial_config, conn));
  if (base::Error err = config.transport->RegisterPeerHandle(handle); err) {
    conn->Close().IgnoreError();  // the registration error is what the caller needs
    return err;
  }
  return handle;
}

void PeerHandle::PreferRelay(const std::string& reason) {
  if (fallback_control_ != nullptr) fallback_control_->PreferRelay(reason);
}

base::Error PeerHandle::StartICE(std::uint64_t generation, const Credentials& local,
                                 const Credentials& remote, ice::ICEAgentRole role,
                                 std::uint64_t local_tie_breaker, std::uint64_t peer_tie_breaker) {
  {
    base::MutexLock lock(candidates_mu_);
    generation_ = generation;
    by_key_.clear();
  }
  if (direct_control_ != nullptr) {
    direct_control_->Start({.local_serial = own_serial_,
                            .peer_serial = peer_serial_,
                            .local_ufrag = local.ufrag,
                            .local_password = local.password,
                            .peer_ufrag = remote.ufrag,
                            .peer_password = remote.password,
                            .local_role = role,
                            .local_tie_breaker = local_tie_breaker,
                            .peer_tie_breaker = peer_tie_breaker,
                            .role_state = nullptr});
  }
  return {};
}

void PeerHandle::StopICE() {
  ResetRemoteCandidates();
  if (direct_control_ != nullptr) direct_control_->Stop();
}

base::Error PeerHandle::AddRemoteICECandidate(std::uint64_t generation,
                                              std::shared_ptr<ice::Candidate> candidate) {
  if (!candidate) return {};
  {
    base::MutexLock lock(candidates_mu_);
    if (generation != generation_) return {};
    const std::string key = RemoteCandidateKey(candidate.get());
    auto it = by_key_.find(key);
    if (it != by_key_.end()) {
      if (it->second->Equal(*candidate)) return {};
      it->second = candidate;
    } else {
      if (by_key_.size() >= kMaxRemoteCandidates) {
        log_.Debugf("Dropping remote ICE candidate {} of generation {}: {} already kept",
                    candidate->String(), generation, kMaxRemoteCandidates);
        return {};
      }
      by_key_.emplace(key, candidate);
    }
  }
  if (direct_control_ != nullptr) direct_control_->AddRemoteCandidate(std::move(candidate));
  return {};
}

void PeerHandle::ResetRemoteCandidates() {
  base::MutexLock lock(candidates_mu_);
  generation_ = 0;
  by_key_.clear();
}

std::size_t PeerHandle::RemoteCandidateCount() const {
  base::MutexLock lock(candidates_mu_);
  return by_key_.size();
}

void PeerHandle::UpdateName(const std::string& name) {
  if (!name.empty() && direct_control_ != nullptr) direct_control_->UpdateName(name);
}

base::Error PeerHandle::Close() {
  base::Error result;  // later calls succeed without doing anything
  std::call_once(close_once_, [this, &result] {
    ResetRemoteCandidates();
    transport_->UnregisterPeerHandle(this);
    result = conn_->Close();
  });
  return result;
}

}  // namespace cv::datapath
