// The join between the in-tunnel signaling service and the data path. Downwards, Signaling
// forwards the tunnel component's peers, reachability, candidate changes and restarts to the
// service; upwards, SignalingSink turns each negotiation result for a peer serial into a call on
// that peer's handle, found in the transport. Results for serials without a handle are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "logging/logger.h"
#include "pkg/datapath/peer_handle.h"
#include "pkg/datapath/transport.h"
#include "pkg/ice/candidate.h"
#include "pkg/ice/conn.h"

namespace cv::datapath {

// A peer as the signaling service knows it.
struct SignalingPeer {
  std::string serial;
  std::string name;
  std::optional<base::Addr> tunnel_addr;
};

// What the signaling service offers.
class BackendSignalingService {
 public:
  virtual ~BackendSignalingService() = default;
  virtual void Close() = 0;
  virtual void HandleLocalCandidateDeltas(const std::vector<ice::LocalCandidateDelta>& deltas) = 0;
  virtual void NotifyPeerReachable(const std::string& serial) = 0;
  virtual void NotifyPeerUnreachable(const std::string& serial) = 0;
  virtual base::Error Rebind(const base::Addr& addr) = 0;
  virtual void RemovePeer(const std::string& serial) = 0;
  virtual void RequestRestartAll() = 0;
  virtual void UpsertPeer(const SignalingPeer& peer) = 0;
};

// How the signaling service reaches each peer's ICE connection.
class NegotiationSink {
 public:
  virtual ~NegotiationSink() = default;
  virtual base::Error StartPeerICE(const std::string& serial, std::uint64_t generation,
                                   const Credentials& local, const Credentials& remote,
                                   ice::ICEAgentRole role, std::uint64_t local_tie_breaker,
                                   std::uint64_t peer_tie_breaker) = 0;
  virtual void StopPeerICE(const std::string& serial) = 0;
  virtual base::Error AddRemoteCandidate(const std::string& serial, std::uint64_t generation,
                                         std::shared_ptr<ice::Candidate> candidate) = 0;
  // (connected, candidate type, known).
  virtual std::tuple<bool, ice::CandidateType, bool> GetPeerStatus(const std::string& serial) = 0;
};

class SignalingSink final : public NegotiationSink {
 public:
  // Without a logger the sink logs nothing.
  SignalingSink(std::shared_ptr<Transport> transport, std::optional<logging::Logger> log)
      : transport_(std::move(transport)), log_(std::move(log)) {}

  base::Error StartPeerICE(const std::string& serial, std::uint64_t generation,
                           const Credentials& local, const Credentials& remote,
                           ice::ICEAgentRole role, std::uint64_t local_tie_breaker,
                           std::uint64_t peer_tie_breaker) override;
  void StopPeerICE(const std::string& serial) override;
  base::Error AddRemoteCandidate(const std::string& serial, std::uint64_t generation,
                                 std::shared_ptr<ice::Candidate> candidate) override;
  std::tuple<bool, ice::CandidateType, bool> GetPeerStatus(const std::string& serial) override;

 private:
  std::shared_ptr<PeerHandle> Find(const std::string& serial) const;

  const std::shared_ptr<Transport> transport_;
  const std::optional<logging::Logger> log_;
};

// The tunnel component's handle on the signaling service; without a service every call does
// nothing (Rebind succeeds).
class Signaling {
 public:
  explicit Signaling(std::shared_ptr<BackendSignalingService> service)
      : service_(std::move(service)) {}

  void Close();
  void HandleLocalCandidateDeltas(const std::vector<ice::LocalCandidateDelta>& deltas);
  void NotifyPeerReachable(const std::string& serial);
  void NotifyPeerUnreachable(const std::string& serial);
  base::Error Rebind(const base::Addr& addr);
  void RemovePeer(const std::string& serial);
  void RequestRestartAll();
  // An invalid address is passed as none.
  void UpsertPeer(const std::string& serial, const std::string& name,
                  const base::Addr& tunnel_addr);

 private:
  const std::shared_ptr<BackendSignalingService> service_;
};

// "<ufrag>/<password length>": the password itself never reaches a log.
std::string CredentialsLogString(const Credentials& credentials);

}  // namespace cv::datapath
