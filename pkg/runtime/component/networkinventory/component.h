// The network inventory component "NetworkInventory": discovers the devices and open TCP
// services behind the connectivity targets this node may scan, keeps them in a cache written
// behind changes to network-inventory.json, and answers local users (the NetworkInventory slot)
// and authorised peers ("NetworkInventoryQuery").
//
// Threads: the lifecycle runs on the component's loop. While started, one scheduler coroutine
// and one scan coroutine per target being scanned run on the executor, with their probes and
// lookups as further coroutines (never a thread each). Each cache write runs on a short thread
// of its own; writes take mu_ in turn, and only the load waits for one without a limit. The
// service's callers and the peer method's workers read the cache. mu_ guards the cache, the
// dirty flag, the write timer and the base's state; nothing awaits, probes or calls another
// component while holding it, except the write and the load, which save and read the file.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task_group.h"
#include "pkg/msg/conventions.h"
#include "pkg/noderpc/noderpc.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/component/networkinventory/authorization.h"
#include "pkg/runtime/component/networkinventory/cache.h"
#include "pkg/runtime/component/networkinventory/candidates.h"
#include "pkg/runtime/component/networkinventory/inventory_records.h"
#include "pkg/runtime/component/networkinventory/reconciliation.h"
#include "pkg/runtime/component/networkinventory/scanner.h"
#include "pkg/runtime/runshared/services/connectivity_service.h"
#include "pkg/runtime/runshared/services/network_inventory_service.h"
#include "pkg/runtime/runshared/services/network_service.h"
#include "pkg/uplink/rpc.h"
#include "pkg/utils/slots.h"
#include "pkg/utils/token_bucket.h"
#include "pkg/utils/wakeup.h"

namespace cv::component::networkinventory {

using ProbeFunc =
    std::function<Task<platdiscovery::TCPProbeResult>(base::Context, base::Addr, std::uint16_t)>;
// Replaces the base's node-to-node call.
using PeerCall = std::function<base::Result<msg::RawMessage>(
    const base::Context&, std::string_view dst_node_id, std::string_view method,
    const msg::RawMessage& params)>;

struct HostWindow;  // host_discovery.cpp

// What NewComponent takes from outside; every empty member gets the real one.
struct Dependencies {
  std::shared_ptr<NetworkScanner> scanner;  // PlatformScanner()
  ProbeFunc probe_local_tcp;                // ProbeLocalTCP
  std::shared_ptr<base::TimeSource> clock;  // base::SystemClock()
  boost::asio::io_context* io = nullptr;    // the process-wide executor's
  // Uniform in [0, n] nanoseconds, for the scheduler's jitter.
  std::function<std::int64_t(std::int64_t n)> random;
};

inline constexpr base::Duration kPersistDelay = std::chrono::seconds(30);
inline constexpr base::Duration kWaitLimit = std::chrono::seconds(3);
inline constexpr base::Duration kHostInterval = std::chrono::minutes(5);
inline constexpr base::Duration kServiceInterval = std::chrono::minutes(30);
inline constexpr base::Duration kRecoveryInterval = std::chrono::seconds(15);
inline constexpr base::Duration kInitialDelayMax = std::chrono::seconds(10);

class Component final : public ComponentBase<PersistedInventory>,
                        public runshared::NetworkInventoryService,
                        public std::enable_shared_from_this<Component> {
 public:
  // cv::component::Component.
  void Cleanup() override;
  void Reset() override;
  base::Error Setup() override;
  base::Error Start() override;
  void Stop() override;

  // runshared::NetworkInventoryService.
  base::Result<inv::LocalPage> ListLocalDevices(const base::Context& ctx,
                                                const inv::LocalQuery& query) override;
  base::Result<inv::Page> QueryDevices(const base::Context& ctx, const inv::Query& query) override;

  // The peer method's handler.
  uplink::RPCResult HandleInventoryRequest(const base::Context& ctx,
                                           const noderpc::PeerContext& peer,
                                           const msg::RawMessage& params);

  // Before Setup only.
  void SetPeerCall(PeerCall call) { peer_call_ = std::move(call); }
  // A copy of the cache, for diagnostics and tests; takes mu_ for reading.
  PersistedInventory CacheCopy() const;
  // Runs fn on the cache with mu_ held for writing (tests hold the lock with it).
  void WithCache(const std::function<void(PersistedInventory&)>& fn) EXCLUDES(mu_);

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);

  Component(std::shared_ptr<runshared::Context> context, Dependencies deps);

  struct Completion {
    std::string target_id;
    std::string signature;
    bool host_completed = false;
    bool service_completed = false;
  };
  // One run of the scheduler, from Start to its end.
  struct ScanRun {
    base::Context ctx;  // the parent of all the run's scanning
    base::CancelFunc cancel;
    base::Context done;  // ends once the scheduler and every scan task of the run returned
    base::CancelFunc close_done;
    base::ChanPtr<runshared::NetworkChangedEvent> network_changes;
    base::ChanPtr<runshared::ConnectivityChangedEvent> connectivity_changes;
    std::shared_ptr<utils::Wakeup> wakeup;  // wakes the scheduler, on its strand
    base::Mutex mu;                         // guards completions and tasks
    std::deque<Completion> completions GUARDED_BY(mu);
    int tasks GUARDED_BY(mu) = 0;
    struct Running {
      std::string signature;
      base::CancelFunc cancel;
    };
    std::map<std::string, Running> running;  // the scheduler's alone
  };

  // The cache (component.cpp).
  void Load();
  void ResetInvalidCacheLocked() REQUIRES(mu_);
  void MarkDirtyLocked() REQUIRES(mu_);
  // Runs WriteCache on a thread of its own, then done when set; waits for no other write.
  void StartWrite(base::CancelFunc done = nullptr);
  void Flush(base::Duration wait_limit);
  void WriteCache();
  std::vector<ScanCandidate> CurrentCandidates() const;
  void ReconcileScanState();
  Reconciled ReconcileCandidate(const ScanCandidate& candidate);
  void ReconcileUnsupported(const ScanCandidate& candidate);
  bool CandidateSignatureMatches(const std::string& target_id, const std::string& signature) const;
  base::Time Now() const { return clock_->Now(); }

  // Scanning (scheduler.cpp, host_discovery.cpp, service_probing.cpp).
  static Task<void> Scheduler(std::shared_ptr<Component> self, std::shared_ptr<ScanRun> run);
  void ScanDue(const std::shared_ptr<ScanRun>& run);
  base::Time JitteredDue(base::Time t, base::Duration d);
  static Task<void> ScanTask(std::shared_ptr<Component> self, std::shared_ptr<ScanRun> run,
                             base::Context ctx, base::CancelFunc cancel, std::string signature,
                             ScanCandidate candidate, bool hosts, bool services);
  Task<bool> ScanHosts(base::Context ctx, std::string signature, ScanCandidate candidate);
  Task<HostnameMap> LookupPTRNames(base::Context ctx, const HostWindow& window, base::Time now,
                                   const ScanCandidate& candidate);
  Task<HostnameMap> LookupMDNSNames(base::Context ctx, const HostWindow& window, base::Time now,
                                    const ScanCandidate& candidate);
  Task<bool> ScanServices(base::Context ctx, std::string signature, ScanCandidate candidate);

  // Queries (queries.cpp).
  base::Result<inv::Page> PageForTarget(std::int64_t offset, std::int64_t limit,
                                        const AuthorizedTarget& a) const;
  std::string TargetScanState(const std::string& target_id) const;
  base::Result<msg::RawMessage> CallInventoryPeer(const base::Context& ctx,
                                                  std::string_view dst_node_id,
                                                  std::string_view method,
                                                  const msg::RawMessage& params);
  base::Result<msg::RawMessage> AnswerInventoryRequest(const base::Context& ctx,
                                                       const noderpc::PeerContext& peer,
                                                       const msg::RawMessage& params);

  const std::shared_ptr<NetworkScanner> scanner_;
  const ProbeFunc probe_local_tcp_;
  const std::shared_ptr<base::TimeSource> clock_;
  boost::asio::io_context& io_;
  const std::function<std::int64_t(std::int64_t)> random_;
  PeerCall peer_call_;

  mutable base::SharedMutex mu_;
  PersistedInventory cache_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;
  std::shared_ptr<base::ClockTimer> persist_timer_ GUARDED_BY(mu_);

  // Shared by every scan without a further lock.
  utils::TokenBucket udp_limiter_;
  utils::TokenBucket tcp_limiter_;  // probes of "net" targets
  utils::Slots tcp_slots_{32};
  utils::Slots mdns_slots_{4};
  utils::Slots ptr_slots_{16};

  // The loop's: the current run and the subscriptions.
  std::shared_ptr<ScanRun> run_;
  runshared::NetworkSubscriberID network_subscription_ = 0;
  base::ChanPtr<runshared::NetworkChangedEvent> network_changes_;
  runshared::ConnectivitySubscriberID connectivity_subscription_ = 0;
  base::ChanPtr<runshared::ConnectivityChangedEvent> connectivity_changes_;
  // The scheduler's alone, kept across runs.
  std::map<std::string, base::Time> host_due_;
  std::map<std::string, base::Time> service_due_;

  std::atomic<int> writes_ = 0;  // write threads not yet ended
  // Last: the write threads use everything above. Ended ones are joined as the next starts, the
  // rest by the destructor.
  base::TaskGroup writers_;
};

// Connects over IPv4 within 1 s: "open" on connect, "closed" on a reset (both prove the host),
// else "unknown".
Task<platdiscovery::TCPProbeResult> ProbeLocalTCP(base::Context ctx, base::Addr address,
                                                  std::uint16_t port);

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        Dependencies deps = {});

// Registers "NetworkInventory" after "Network" and "Connectivity".
base::Error Register(FactoryList& factories);

}  // namespace cv::component::networkinventory
