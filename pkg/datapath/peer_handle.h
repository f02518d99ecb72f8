// PeerHandle: what a tunnel peer sends through. It holds the peer conn, tells the path in use
// and whether the peer is reachable, applies negotiation results (start and stop with the
// negotiated credentials, remote candidates of the current generation) and can be told to prefer
// the relay. It is registered in the transport under the peer's serial from creation to Close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/datapath/peer_conn.h"
#include "pkg/ice/candidate.h"
#include "pkg/ice/conn.h"
#include "pkg/ice/signaling/message.h"

namespace cv::datapath {

// An ICE username fragment and password.
using Credentials = signaling::Credentials;

// Remote candidates kept per negotiation generation; later ones are dropped.
inline constexpr std::size_t kMaxRemoteCandidates = 64;

class PeerHandle : public std::enable_shared_from_this<PeerHandle> {
 public:
  // Builds the peer conn and registers the handle: "not open", "already exists" (the conn is
  // closed again), or the direct dial's error.
  static base::Result<std::shared_ptr<PeerHandle>> New(const PeerConnConfig& config);
  PeerHandle(const PeerHandle&) = delete;
  PeerHandle& operator=(const PeerHandle&) = delete;

  const std::string& PeerSerial() const { return peer_serial_; }
  std::pair<bool, ice::CandidateType> GetStatus() const { return conn_->GetStatus(); }
  transport::ActivePathInfo ActivePathInfo() const { return conn_->ActivePathInfo(); }
  std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets) {
    return conn_->WriteBatch(packets);
  }
  void PreferRelay(const std::string& reason);

  // Opens generation `generation` with no candidates and starts the direct part.
  base::Error StartICE(std::uint64_t generation, const Credentials& local,
                       const Credentials& remote, ice::ICEAgentRole role,
                       std::uint64_t local_tie_breaker, std::uint64_t peer_tie_breaker);
  void StopICE();
  // Candidates of another generation and duplicates are dropped; so is every new one once the
  // generation holds kMaxRemoteCandidates.
  base::Error AddRemoteICECandidate(std::uint64_t generation,
                                    std::shared_ptr<ice::Candidate> candidate);
  void ResetRemoteCandidates();
  void UpdateName(const std::string& name);
  // Once: forgets the candidates, leaves the transport, closes the conn.
  base::Error Close();

  // Candidates accepted in the current generation.
  std::size_t RemoteCandidateCount() const;

 private:
  PeerHandle(std::shared_ptr<Transport> transport, const ice::DialConfig& dial,
             std::shared_ptr<PeerConn> conn);

  const std::shared_ptr<Transport> transport_;
  const std::string own_serial_;
  const std::string peer_serial_;
  const std::shared_ptr<PeerConn> conn_;
  DirectControl* const direct_control_;
  RelayFallbackControl* const fallback_control_;
  const logging::Logger log_;
  std::once_flag close_once_;

  mutable base::Mutex candidates_mu_;  // guards the two fields below
  std::uint64_t generation_ GUARDED_BY(candidates_mu_) = 0;
  std::map<std::string, std::shared_ptr<ice::Candidate>> by_key_ GUARDED_BY(candidates_mu_);
};

// "type|endpoint|related endpoint|foundation|priority"; empty for no candidate.
std::string RemoteCandidateKey(const ice::Candidate* candidate);

}  // namespace cv::datapath
