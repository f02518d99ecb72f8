// Service: the node's endpoint for ICE signaling with its peers over the tunnel. It keeps one
// record per peer, the node's local candidates, a listener on the tunnel address (port 21820)
// and one control session per peer, and negotiates each peer's ICE credentials and candidates
// (the node with the greater serial dials and offers); results reach the ICE connections through
// the NegotiationSink.
//
// One coordinator owns all of that state: a strand on the process-wide executor, on which every
// session's reader and writer, every dial and every pass over the records run as coroutines.
// Public methods are safe from any thread. Rebind and Close wait for the coordinator and must
// not be called from the executor; the others hand their work over in call order and return at
// once, so transport and relay callbacks may call them. The sink is called on the coordinator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netip.h"
#include "logging/logger.h"
#include "pkg/ice/auth.h"
#include "pkg/ice/candidate.h"
#include "pkg/ice/signaling/message.h"
#include "pkg/ice/signaling/transport.h"

namespace cv::signaling {

struct Peer {
  std::string serial;
  std::string name;
  std::optional<base::Addr> tunnel_addr;

  // The name, else the serial, else "unknown".
  std::string LogLabel() const;
};

// How a negotiation reaches a peer's ICE connection.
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
  // (connected, candidate type of the working path, known).
  virtual std::tuple<bool, ice::CandidateType, bool> GetPeerStatus(const std::string& serial) = 0;
};

// What the tunnel component's signaling handle forwards to.
class BackendSignalingService {
 public:
  virtual ~BackendSignalingService() = default;
  virtual void Close() = 0;
  virtual void HandleLocalCandidateDeltas(const std::vector<ice::LocalCandidateDelta>& deltas) = 0;
  virtual void NotifyPeerReachable(const std::string& serial) = 0;
  virtual void NotifyPeerUnreachable(const std::string& serial) = 0;
  // An invalid address stops listening and closes every session.
  virtual base::Error Rebind(const base::Addr& addr) = 0;
  virtual void RemovePeer(const std::string& serial) = 0;
  virtual void RequestRestartAll() = 0;
  virtual void UpsertPeer(const Peer& peer) = 0;
};

class Core;

namespace testing {
class ServiceTestPeer;
}  // namespace testing

class Service final : public BackendSignalingService {
 public:
  explicit Service(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Closes.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Waits until every session, listener and coordinator task has ended; dials end on their own.
  void Close() override;
  void HandleLocalCandidateDeltas(const std::vector<ice::LocalCandidateDelta>& deltas) override;
  void NotifyPeerReachable(const std::string& serial) override;
  void NotifyPeerUnreachable(const std::string& serial) override;
  // Errors: "ICE signaling service closed", "ICE signaling TCP transport is not configured",
  // "invalid ICE signaling listen address %s", the transport's listen error. On an error the
  // listener and sessions stay as they were.
  base::Error Rebind(const base::Addr& addr) override;
  void RemovePeer(const std::string& serial) override;
  void RequestRestartAll() override;
  void UpsertPeer(const Peer& peer) override;

 private:
  friend class testing::ServiceTestPeer;
  const std::shared_ptr<Core> core_;
};

// A running service. Without a logger it logs as "Direct"; without a sink negotiation results go
// nowhere; without a transport listening and dialling fail. Tests give a manual clock.
std::unique_ptr<Service> New(std::string own_serial, std::shared_ptr<NegotiationSink> sink,
                             std::optional<logging::Logger> log,
                             std::shared_ptr<TCPTransport> transport,
                             std::shared_ptr<base::TimeSource> clock = base::SystemClock());

}  // namespace cv::signaling
