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
#include "pkg/ice/signaling/service.h"
#include "pkg/ice/signaling/transport.h"

namespace cv::datapath {

using SignalingPeer = signaling::Peer;
using BackendSignalingService = signaling::BackendSignalingService;
using NegotiationSink = signaling::NegotiationSink;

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

// The signaling service for this node over the TCP transport (the in-tunnel stack), its
// results applied to the transport's peer handles. Without a logger the service logs as "Direct"
// and the sink logs nothing.
Signaling NewSignaling(std::string own_serial, std::shared_ptr<Transport> transport,
                       std::optional<logging::Logger> log,
                       std::shared_ptr<signaling::TCPTransport> tcp_transport);

}  // namespace cv::datapath
