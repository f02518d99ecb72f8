// CandidateLocalSrflx: the public address under which a NAT shows an IPv4 host candidate's
// socket. It asks the STUN servers one transaction at a time, refreshes the answer, retries on
// an idle timer while it has none, and tells the host's observer when it becomes usable, changes
// or stops being usable. Everything it sends goes out through its base. The machine runs on a
// strand (fsm::StrandLoop); other threads only post to it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "logging/logger.h"
#include "pkg/fsm/fsm.h"
#include "pkg/fsm/strand_loop.h"
#include "pkg/ice/candidate.h"
#include "pkg/stun/binding.h"
#include "pkg/stun/resolver.h"
#include "pkg/stun/timing.h"

namespace cv::ice {

// Where the tasks of a local candidate run; the defaults are the executor's.
struct CandidateRuntime {
  std::shared_ptr<fsm::Strand> strand;       // none: a new executor strand
  std::shared_ptr<stun::Resolver> resolver;  // none: the executor's asynchronous resolver
};

class CandidateLocalSrflx final : public CandidateImpl,
                                  public CandidateLocal,
                                  public std::enable_shared_from_this<CandidateLocalSrflx> {
 public:
  // Without a logger, the candidate logs as "Direct" and its transactions as "STUN", each with
  // the base's endpoint as instance. Idle until Open.
  static std::shared_ptr<CandidateLocalSrflx> New(const CandidateLocalPtr& base,
                                                  std::vector<std::string> stun_server_urls,
                                                  stun::Timing timing,
                                                  std::optional<logging::Logger> logger,
                                                  CandidateLocalObserverFn observer,
                                                  CandidateRuntime runtime = {});
  CandidateLocalSrflx(const CandidateLocalSrflx&) = delete;
  CandidateLocalSrflx& operator=(const CandidateLocalSrflx&) = delete;

  std::vector<CandidateLocalPtr> Candidates() override { return {shared_from_this()}; }
  void Open() override;
  base::Error Close() override;
  // Posts the close and runs done once the loop and its transaction have ended, without
  // waiting; at once when the candidate never ran or has closed.
  void CloseThen(std::function<void()> done);
  ConnStatus Status() const override;
  base::Error SetSTUNServerURLs(std::vector<std::string> urls) override;

  // Receivers live on the base.
  base::Error RegisterPacketReceiverByRemoteAddr(const base::AddrPort&,
                                                 transport::ReceiverRegistration) override {
    return {};
  }
  base::Error RegisterSTUNServerByRemoteAddr(const base::AddrPort&, stun::ReceiverFn) override {
    return {};
  }
  base::Error RegisterSTUNServerByUfrag(const std::string&, stun::ReceiverFn) override {
    return {};
  }
  base::Error UnregisterReceiverByRemoteAddr(const base::AddrPort&) override { return {}; }
  base::Error UnregisterSTUNServerByRemoteAddr(const base::AddrPort&) override { return {}; }
  base::Error UnregisterSTUNServerByUfrag(const std::string&) override { return {}; }

  // Forwarded to the base; "no socket to send" without one.
  std::pair<std::size_t, base::Error> WriteBatchTo(
      std::span<const std::span<const std::uint8_t>> bufs, const base::AddrPort& to) override;
  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> bytes,
                                    const base::AddrPort& to) override;
  base::Error WriteSTUNTo(const stun::Message& message, const base::AddrPort& to,
                          stun::ReceiverFn receiver) override;

  // The machine's state, for tests and logs.
  fsm::State State() const { return machine_.State(); }

 private:
  CandidateLocalSrflx(const CandidateLocalPtr& base, std::vector<std::string> urls,
                      stun::Timing timing, std::optional<logging::Logger> logger,
                      CandidateLocalObserverFn observer, CandidateRuntime runtime);
  void Build();
  base::Error SendWhileUnbound();
  base::Error SendWhileBound();
  base::Error SendToServer(const std::string& url);
  base::Result<bool> UpdateEndpoint(const base::AddrPort& mapped);
  void StartIdleTimer();
  void StartRefreshTimer();
  void ArmTimer(std::chrono::nanoseconds d);
  void StopTimer();
  void CancelRequest();
  void NotifyBound();
  void NotifyUnbound();

  logging::Logger log_;
  logging::Logger stun_log_;
  CandidateLocalObserverFn observer_;
  mutable base::Mutex urls_mu_;  // guards the list, the chosen server and the next index
  std::vector<std::string> stun_server_urls_ GUARDED_BY(urls_mu_);
  std::string stun_server_url_ GUARDED_BY(urls_mu_);
  std::size_t stun_server_index_ GUARDED_BY(urls_mu_) = 0;
  stun::Timing timing_;
  CandidateRuntime runtime_;
  fsm::FSM machine_;
  std::shared_ptr<fsm::StrandLoop> loop_;
  std::shared_ptr<stun::Binding> binding_;  // touched on the strand, then by the close
  std::shared_ptr<fsm::StrandTimer> timer_;
  base::Mutex open_mu_;
  bool opened_ GUARDED_BY(open_mu_) = false;
};

}  // namespace cv::ice
