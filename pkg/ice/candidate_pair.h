// A candidate pair: one local candidate of this node with one remote candidate of a peer. It owns
// the connectivity checks on that pair (RFC 8445): it claims the remote endpoint on the local
// socket, checks at once and on the peers' shared schedule, answers the peer's checks, refreshes
// a working pair on a jittered timer and tracks nomination and RTT. The machine runs on a strand
// (fsm::StrandLoop) shared with its check transactions; other threads only post to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "logging/logger.h"
#include "pkg/fsm/fsm.h"
#include "pkg/fsm/strand_loop.h"
#include "pkg/ice/auth.h"
#include "pkg/ice/candidate.h"
#include "pkg/ice/schedule.h"
#include "pkg/stun/binding.h"
#include "pkg/stun/timing.h"
#include "pkg/transport/receiver.h"

namespace cv::ice {

class CandidatePair;
using CandidatePairPtr = std::shared_ptr<CandidatePair>;

class CandidatePair {
 public:
  virtual ~CandidatePair() = default;
  // Which pair of the connection is now active; none: no active pair.
  virtual void ActivePair(CandidatePairPtr pair) = 0;
  // Ends the pair and waits for its task; never from an executor thread.
  virtual base::Error Close() = 0;
  // Posts the close and runs done once the pair's tasks have ended, without waiting.
  virtual void CloseThen(std::function<void()> done) = 0;
  virtual bool Equal(const CandidatePair* other) const = 0;
  virtual bool IsControlling() const = 0;
  // The other pair reaches the same remote candidate from the same base.
  virtual bool IsRedundant(const CandidatePair& other) const = 0;
  virtual CandidateLocalPtr Local() const = 0;
  virtual void Open() = 0;
  virtual std::uint64_t Priority() const = 0;
  virtual base::Error Probe() = 0;
  // The last RTT, or the largest duration when not connected.
  virtual std::chrono::nanoseconds RTT() const = 0;
  virtual std::shared_ptr<Candidate> Remote() const = 0;
  virtual ConnStatus Status() const = 0;
  virtual std::string String() const = 0;
  virtual std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets) = 0;
};

using CandidatePairStatusChangeHandler =
    std::function<void(const CandidatePairPtr& pair, const ConnStatus& status)>;

struct CandidatePairConfig {
  std::optional<logging::Logger> log;       // none: "Direct" with "local-remote"
  std::optional<logging::Logger> stun_log;  // none: "STUN" with "local-remote"
  CandidateLocalPtr local_candidate;
  std::shared_ptr<Candidate> remote_candidate;
  AuthConfig auth;
  std::optional<stun::Timing> timing;  // none: DefaultTiming
  transport::PacketBatchReceiver packet_receiver;
  CandidatePairStatusChangeHandler status_change_handler;
  std::shared_ptr<fsm::Strand> strand;         // none: a new executor strand
  std::function<WallClock::time_point()> now;  // the schedule's clock; none: system_clock
};

// The pair logger ("Direct", "%s | Pair %s-%s") and the STUN logger ("STUN", "%s | STUN %s-%s").
std::pair<logging::Logger, logging::Logger> CandidatePairLoggers(const std::string& peer_name,
                                                                 const Candidate& local,
                                                                 const Candidate& remote);

class CandidatePairDefault final : public CandidatePair,
                                   public std::enable_shared_from_this<CandidatePairDefault> {
 public:
  CandidatePairDefault(const CandidatePairDefault&) = delete;
  CandidatePairDefault& operator=(const CandidatePairDefault&) = delete;

  void ActivePair(CandidatePairPtr pair) override;
  base::Error Close() override;
  void CloseThen(std::function<void()> done) override;
  bool Equal(const CandidatePair* other) const override;
  bool IsControlling() const override { return auth_.IsControlling(); }
  bool IsRedundant(const CandidatePair& other) const override;
  CandidateLocalPtr Local() const override { return local_; }
  void Open() override;
  std::uint64_t Priority() const override;
  base::Error Probe() override;
  std::chrono::nanoseconds RTT() const override;
  std::shared_ptr<Candidate> Remote() const override { return remote_; }
  ConnStatus Status() const override;
  std::string String() const override;
  std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets) override;

  // Replaces both loggers by those of CandidatePairLoggers; nothing for an empty name.
  void UpdatePeerName(const std::string& name);
  // Answers a peer's check; on the connection's task. The pair's state does not change on an
  // error.
  base::Error HandleSTUNBindingRequest(const stun::Message& request, const base::AddrPort& source);

  fsm::State State() const { return machine_.State(); }

 private:
  friend std::shared_ptr<CandidatePairDefault> NewCandidatePair(CandidatePairConfig config);
  explicit CandidatePairDefault(CandidatePairConfig config);
  void Build();
  void Post(const char* name);

  base::Error RegisterWithLowerLayer();
  base::Error UnregisterWithLowerLayer();
  base::Error SendRequest();
  void OnResult(const stun::BindingRes& res, std::uint64_t check, ICEAgentRole role,
                bool use_candidate);
  void CancelRequest();
  void StartRefreshTimer();
  void StopRefreshTimer();
  void StartScheduler();
  void StopScheduler();
  void NotifyConnected();
  void NotifyDisconnected();
  bool IsActive() const;
  logging::Logger Log() const;
  logging::Logger STUNLog() const;

  mutable base::Mutex log_mu_;  // guards log_ and stun_log_
  logging::Logger log_;
  logging::Logger stun_log_ GUARDED_BY(log_mu_);
  const CandidateLocalPtr local_;
  const std::shared_ptr<Candidate> remote_;
  const base::AddrPort remote_endpoint_;
  const AuthConfig auth_;
  const stun::Timing timing_;
  const transport::PacketBatchReceiver packet_receiver_;
  const CandidatePairStatusChangeHandler status_change_handler_;
  std::shared_ptr<fsm::Strand> strand_;
  std::function<WallClock::time_point()> now_;

  mutable base::SharedMutex query_mu_;  // guards nominated_ and rtt_
  bool nominated_ GUARDED_BY(query_mu_) = false;
  std::chrono::nanoseconds rtt_ GUARDED_BY(query_mu_){0};

  // On the strand only.
  fsm::FSM machine_;
  std::shared_ptr<fsm::StrandLoop> loop_;
  std::shared_ptr<stun::Binding> binding_;
  std::uint64_t check_ = 0;  // counts checks; a result of an earlier one is dropped
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<fsm::StrandTimer> timer_;
  std::weak_ptr<CandidatePair> active_;
  bool has_active_ = false;
};

std::shared_ptr<CandidatePairDefault> NewCandidatePair(CandidatePairConfig config);

// Negative when a comes first: connected first, then lower RTT, then higher priority.
int CompareCandidatePairs(const CandidatePair& a, const CandidatePair& b);

}  // namespace cv::ice
