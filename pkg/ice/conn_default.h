// ConnDefault: the direct (ICE) connection of this node to one peer. One state machine on its
// own strand owns the local and remote candidates, the candidate pairs formed from them and the
// choice of the active pair; every operation that changes them posts an event and returns. The
// send path and the status queries read an immutable snapshot of the selection that the machine
// republishes whenever it changes: no lock, no allocation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "logging/logger.h"
#include "pkg/fsm/fsm.h"
#include "pkg/fsm/strand_loop.h"
#include "pkg/ice/auth.h"
#include "pkg/ice/candidate.h"
#include "pkg/ice/candidate_pair.h"
#include "pkg/ice/conn.h"
#include "pkg/ice/schedule.h"
#include "pkg/stun/message.h"
#include "pkg/stun/timing.h"

namespace cv::ice {

// At most this many remote candidates of one generation, signaled and peer-reflexive.
inline constexpr std::size_t kMaxRemoteCandidates = 64;
// At most this many candidate pairs per connection (RFC 8445 section 6.1.2.5).
inline constexpr std::size_t kMaxCandidatePairs = 100;

// What the selected pair looks like, for status readers.
struct DirectPathSnapshot {
  bool active = false;
  CandidateType local_candidate_type = 0;
  CandidateType remote_candidate_type = 0;
  std::string local_endpoint;
  std::string remote_endpoint;
  std::chrono::nanoseconds rtt{0};

  // Same activity and, when active, the same candidate types and endpoints; RTT never counts.
  bool EqualIdentity(const DirectPathSnapshot& other) const;
};

using NewCandidatePairFunc = std::function<CandidatePairPtr(CandidatePairConfig config)>;

struct ConnOptions {
  std::shared_ptr<fsm::Strand> strand;  // the machine's and the scheduler's; none: a new one
  NewCandidatePairFunc new_pair;        // none: NewCandidatePair, each on a strand of its own
  std::function<WallClock::time_point()> now;  // the schedule's clock; none: system_clock
};

class ConnDefault final : public Conn, public std::enable_shared_from_this<ConnDefault> {
 public:
  ConnDefault(const ConnDefault&) = delete;
  ConnDefault& operator=(const ConnDefault&) = delete;

  const std::string& PeerSerial() const override { return peer_serial_; }
  void PostEvent(ConnEvent event) override;
  // Waits for the machine and every pair it closed; never from an executor thread.
  base::Error Close() override;
  transport::ActivePathInfo ActivePathInfo() const override;
  std::pair<bool, CandidateType> GetStatus() const override;
  void Start(const AuthConfig& auth) override;
  void Stop() override;
  void AddRemoteCandidate(std::shared_ptr<Candidate> candidate) override;
  void SetRemoteCandidates(std::vector<std::shared_ptr<Candidate>> candidates);
  void RemoveRemoteCandidate(std::shared_ptr<Candidate> candidate);
  void UpdateName(const std::string& name) override;
  std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets) override;
  ice::DirectPathSnapshot DirectPathSnapshot() const;

  fsm::State State() const { return machine_.State(); }
  // Binding requests dropped because the machine's queue was full; every other event is queued
  // past the bound.
  std::uint64_t DroppedBindingRequests() const { return dropped_binding_requests_.load(); }

 private:
  friend std::shared_ptr<ConnDefault> NewConn(const DialConfig& config, Sock& sock,
                                              ConnOptions options);
  // The published selection; never changed once stored.
  struct SelectedPathSnapshot {
    CandidatePairPtr pair;  // none: no selection
  };
  // Remote candidates carry no identity of their own; pairs are compared with Equal.
  using RemoteCandidatePtr = std::shared_ptr<Candidate>;

  ConnDefault(const DialConfig& config, Sock& sock, ConnOptions options);
  void Build();
  void Post(fsm::EventPtr event);
  logging::Logger Log() const;
  void Publish(CandidatePairPtr pair);
  CandidatePairPtr SelectedCandidatePair() const;

  // The actions, on the machine's strand (direct_path.cpp).
  void DoStart(const AuthConfig& auth);
  void DoStop();
  // Clears the selection, closes the pairs and forgets the remote candidates and the ufrag.
  void EndGeneration();
  void DoClose();
  void DoAddLocalCandidate(const CandidateLocalPtr& candidate);
  void DoRemoveLocalCandidate(const CandidateLocalPtr& candidate);
  void DoSetRemoteCandidates(const std::vector<RemoteCandidatePtr>& candidates);
  void DoAddRemoteCandidate(const RemoteCandidatePtr& candidate);
  void DoRemoveRemoteCandidate(const RemoteCandidatePtr& candidate);
  CandidatePairPtr DoChooseActiveCandidatePair();
  void DoHandleSTUNBindingRequest(const CandidateLocalPtr& local, const stun::Message& request,
                                  const base::AddrPort& source);
  base::Error DoHandleSTUNBindingRequestWithErr(const CandidateLocalPtr& local,
                                                const stun::Message& request,
                                                const base::AddrPort& source);
  void DoTriggerConnectivityCheck();
  void DoUpdateName(const std::string& name);

  void RegisterBindingReceiver(const CandidateLocalPtr& local);
  void AddPairsFor(std::vector<CandidatePairPtr> pairs);
  base::Error TryAddCandidatePair(const CandidatePairPtr& pair);
  CandidatePairPtr CreateCandidatePair(const CandidateLocalPtr& local,
                                       const RemoteCandidatePtr& remote);
  CandidatePairPtr FindCandidatePair(const Candidate& local, const Candidate& remote) const;
  CandidatePairPtr FindOrCreateCandidatePair(const CandidateLocalPtr& local,
                                             const RemoteCandidatePtr& remote);
  bool CheckRemoteCandidateNetworkAddressOverlap(const Candidate& remote) const;
  RemoteCandidatePtr RemoteCandidateByRemoteAddr(const base::AddrPort& address) const;
  void SortLocalCandidates();
  void SortRemoteCandidates();
  void SortCandidatePairs();
  void PrintLocalCandidates() const;
  void PrintRemoteCandidates() const;
  void PrintCandidatePairs() const;

  // Queues the pair's close; the machine pauses after the current event until it has ended.
  // New pairs open after the event, once the pairs it closes have ended.
  void ClosePair(CandidatePairPtr pair);
  void FlushClosing();
  void OpenPair(const CandidatePairPtr& pair);
  void OnPairClosed();

  const std::string peer_serial_;
  const std::weak_ptr<Sock> sock_;
  const stun::Timing timing_;
  const transport::PacketBatchReceiver packet_receiver_;
  const std::shared_ptr<fsm::Strand> strand_;
  const NewCandidatePairFunc new_pair_;
  const std::function<WallClock::time_point()> now_;

  mutable base::Mutex log_mu_;  // guards log_: renaming swaps it while Close may log
  logging::Logger log_;

  // On the strand only.
  std::string name_;
  AuthConfig auth_;
  std::shared_ptr<Scheduler> scheduler_;
  bool generation_active_ = false;
  std::vector<CandidateLocalPtr> local_candidates_;
  std::vector<RemoteCandidatePtr> remote_candidates_;
  std::vector<CandidatePairPtr> candidate_pairs_;
  CandidatePairPtr selected_;
  std::vector<CandidatePairPtr> closing_;
  std::vector<CandidatePairPtr> opening_;

  fsm::FSM machine_;
  std::shared_ptr<fsm::StrandLoop> loop_;
  std::atomic<bool> closed_{false};
  std::atomic<std::shared_ptr<const SelectedPathSnapshot>> selected_path_;
  std::atomic<std::uint64_t> dropped_binding_requests_{0};

  base::Mutex pairs_closing_mu_;  // guards pairs_closing_ and opening_after_close_
  base::CondVar pairs_closed_cv_;
  std::size_t pairs_closing_ GUARDED_BY(pairs_closing_mu_) = 0;
  std::vector<CandidatePairPtr> opening_after_close_ GUARDED_BY(pairs_closing_mu_);
};

// The connection factory of the socket set.
std::shared_ptr<ConnDefault> NewConn(const DialConfig& config, Sock& sock,
                                     ConnOptions options = {});

}  // namespace cv::ice
