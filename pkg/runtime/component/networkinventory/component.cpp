#include "pkg/runtime/component/networkinventory/component.h"

#include <fmt/format.h>

#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/executor.h"
#include "base/mutex.h"
#include "base/thread_name.h"
#include "base/time.h"
#include "pkg/networkinventory/error.h"
#include "pkg/runtime/component/networkinventory/queries.h"

namespace cv::component::networkinventory {

namespace {

std::function<std::int64_t(std::int64_t)> DefaultRandom() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine](std::int64_t n) {
    return std::uniform_int_distribution<std::int64_t>(0, n)(*engine);
  };
}

}  // namespace

Component::Component(std::shared_ptr<runshared::Context> context, Dependencies deps)
    : ComponentBase(std::move(context), "NetworkInventory", "Discovery", PersistedInventory{}),
      scanner_(deps.scanner ? std::move(deps.scanner) : PlatformScanner()),
      probe_local_tcp_(deps.probe_local_tcp ? std::move(deps.probe_local_tcp) : ProbeLocalTCP),
      clock_(deps.clock ? std::move(deps.clock) : base::SystemClock()),
      io_(deps.io != nullptr ? *deps.io : base::Executor::Get().io()),
      random_(deps.random ? std::move(deps.random) : DefaultRandom()),
      cache_(EmptyInventory()),
      udp_limiter_(128, 128, clock_),
      tcp_limiter_(128, 128, clock_) {
  SetStateName("Network-Inventory");
}

base::Error Component::Setup() {
  std::weak_ptr<Component> weak = weak_from_this();
  CV_RETURN_IF_ERROR(RegisterPeerMethod(
      kInventoryQueryMethod,
      [weak](const base::Context& ctx, const noderpc::PeerContext& peer,
             const msg::RawMessage& params) -> uplink::RPCResult {
        std::shared_ptr<Component> self = weak.lock();
        if (!self) return {.result = std::nullopt, .error = InventoryRPCError(base::Canceled)};
        return self->HandleInventoryRequest(ctx, peer, params);
      }));
  context().network_inventory.Fill(shared_from_this());
  return {};
}

void Component::Cleanup() {
  if (std::shared_ptr<Component> self = weak_from_this().lock()) {
    context().network_inventory.ClearIfMine(self);
  }
}

base::Error Component::Start() {
  std::shared_ptr<runshared::NetworkService> networks = context().networks.Get();
  std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
  if (!networks || !connectivity) {
    return inv::NewError(std::string(inv::kErrorCodeInternal), true,
                         "network services are unavailable");
  }
  if (!InventoryScanningConfigured(context().system_cfg)) {
    log().Debug("Local inventory scanning is disabled");
    return {};
  }
  // The previous run and its scan tasks end first: two schedulers would share the due times.
  if (run_ && !run_->done.Done()) {
    log().Debug("Waiting for the previous local discovery run to end");
    run_->done.Wait();
  }
  run_.reset();
  Load();
  ReconcileScanState();
  std::tie(network_subscription_, network_changes_) = networks->Subscribe(true);
  std::tie(connectivity_subscription_, connectivity_changes_) = connectivity->Subscribe(true);

  auto run = std::make_shared<ScanRun>();
  std::tie(run->ctx, run->cancel) = base::WithCancel(base::Background());
  std::tie(run->done, run->close_done) = base::WithCancel(base::Background());
  run->network_changes = network_changes_;
  run->connectivity_changes = connectivity_changes_;
  run_ = run;
  log().Debugf(
      "Starting local target discovery (lanSupported={}, hostInterval={}, serviceInterval={}, "
      "addressLimit={}, endpointLimit={})",
      scanner_->Supported(), base::FormatDuration(kHostInterval),
      base::FormatDuration(kServiceInterval), kAddressWindowLimit, kEndpointWindowLimit);
  auto strand = boost::asio::make_strand(io_);
  run->wakeup = utils::Wakeup::New(strand);
  boost::asio::co_spawn(strand, Scheduler(shared_from_this(), run), boost::asio::detached);
  return {};
}

void Component::Stop() {
  log().Debug("Stopping local inventory scanning");
  if (network_changes_) {
    if (std::shared_ptr<runshared::NetworkService> networks = context().networks.Get()) {
      networks->Unsubscribe(network_subscription_);
    }
  }
  if (connectivity_changes_) {
    if (std::shared_ptr<runshared::ConnectivityService> c = context().connectivity.Get()) {
      c->Unsubscribe(connectivity_subscription_);
    }
  }
  if (run_) {
    run_->cancel();
    auto [limit, cancel] = base::WithTimeoutOn(*clock_, run_->done, kWaitLimit);
    limit.Wait();
    cancel();
  }
  network_changes_ = nullptr;
  connectivity_changes_ = nullptr;
  Flush(kWaitLimit);
  log().Debug("Local inventory scanning stopped");
}

void Component::Reset() {
  log().Debug("Resetting local inventory cache");
  base::MutexLock lock(mu_);
  // Under mu_ no write is in flight, so the file the base deleted stays deleted and the base's
  // state, which a later load falls back to, holds nothing old.
  ResetState();
  cache_ = EmptyInventory();
  dirty_ = false;
  if (persist_timer_) persist_timer_->Stop();
  persist_timer_.reset();
}

PersistedInventory Component::CacheCopy() const {
  base::ReaderLock lock(mu_);
  return cache_;
}

void Component::WithCache(const std::function<void(PersistedInventory&)>& fn) {
  base::MutexLock lock(mu_);
  fn(cache_);
}

void Component::Load() {
  // Under mu_, so the file is read after any write that outlived the last Stop, never beside one.
  if (writes_ > 0) log().Debug("Waiting for the local discovery cache write to end");
  base::MutexLock lock(mu_);
  PersistedInventory loaded = LoadState();
  if (loaded.schema_version == 0 && !loaded.targets) {
    log().Trace("Starting local inventory scanning with an empty cache");
    cache_ = EmptyInventory();
    return;
  }
  if (!ValidInventory(loaded)) {
    ResetInvalidCacheLocked();
    return;
  }
  const InventoryCounts counts = CountInventory(loaded);
  log().Debugf("Loaded local discovery cache (generation={}, targets={}, devices={}, services={})",
               loaded.generation, counts.targets, counts.devices, counts.services);
  cache_ = std::move(loaded);
}

void Component::ResetInvalidCacheLocked() {
  log().Warn("Ignoring invalid network inventory cache");
  ResetState();
  cache_ = EmptyInventory();
}

void Component::MarkDirtyLocked() {
  dirty_ = true;
  if (persist_timer_) return;
  log().Silly("Scheduling local discovery cache write in " + base::FormatDuration(kPersistDelay));
  std::weak_ptr<Component> weak = weak_from_this();
  persist_timer_ = clock_->AfterFunc(kPersistDelay, [weak] {
    if (std::shared_ptr<Component> self = weak.lock()) self->StartWrite();
  });
}

void Component::StartWrite(base::CancelFunc done) {
  ++writes_;
  writers_.Spawn(nullptr, [this, done = std::move(done)] {
    base::SetThreadName("inventory-write");
    WriteCache();
    --writes_;
    if (done) done();
  });
}

void Component::Flush(base::Duration wait_limit) {
  auto [written, mark_written] = base::WithCancel(base::Background());
  StartWrite(mark_written);
  auto [limit, cancel] = base::WithTimeoutOn(*clock_, written, wait_limit);
  limit.Wait();
  cancel();
  if (!written.Done()) {
    log().Trace("Timed out waiting for local discovery cache write after " +
                base::FormatDuration(wait_limit));
  }
}

void Component::WriteCache() {
  base::MutexLock lock(mu_);
  if (!dirty_) {
    persist_timer_.reset();
    lock.Unlock();
    log().Silly("Skipping clean local discovery cache write");
    return;
  }
  if (base::Error err = PersistPrivateState(cache_)) {
    log().Warnf("Writing network inventory cache failed: {}", err.Message());
  } else {
    dirty_ = false;
    const InventoryCounts counts = CountInventory(cache_);
    log().Tracef(
        "Persisted local discovery cache (generation={}, targets={}, devices={}, services={})",
        cache_.generation, counts.targets, counts.devices, counts.services);
  }
  persist_timer_.reset();
}

std::vector<ScanCandidate> Component::CurrentCandidates() const {
  std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
  std::shared_ptr<runshared::NetworkService> networks = context().networks.Get();
  if (!connectivity || !networks) return {};
  return Candidates(
      connectivity->GetResolvedPolicySnapshot(), networks->GetNetworkSnapshot(),
      CandidateInputs{.cfg = context().system_cfg, .scanner_supported = scanner_->Supported()});
}

Reconciled Component::ReconcileCandidate(const ScanCandidate& candidate) {
  base::MutexLock lock(mu_);
  Reconciled result = ReconcileCandidateRecord(cache_, candidate, Now());
  if (result.dirty) MarkDirtyLocked();
  return result;
}

void Component::ReconcileUnsupported(const ScanCandidate& candidate) {
  base::MutexLock lock(mu_);
  if (ReconcileUnsupportedRecord(cache_, candidate)) MarkDirtyLocked();
}

bool Component::CandidateSignatureMatches(const std::string& target_id,
                                          const std::string& signature) const {
  base::ReaderLock lock(mu_);
  if (!cache_.targets) return false;
  auto it = cache_.targets->find(target_id);
  return it != cache_.targets->end() && it->second && it->second->candidate_signature == signature;
}

void Component::ReconcileScanState() {
  std::vector<std::string> ids;
  for (const ScanCandidate& candidate : CurrentCandidates()) {
    ids.push_back(candidate.target_id);
    (void)ReconcileCandidate(candidate);
    if (!candidate.disabled && !candidate.unsupported.empty()) ReconcileUnsupported(candidate);
  }
  base::MutexLock lock(mu_);
  const int removed = RemoveTargets(cache_, ids);
  for (int i = 0; i < removed; ++i) MarkDirtyLocked();
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        Dependencies deps) {
  return MakeComponent<Component>(std::move(context), std::move(deps));
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter("NetworkInventory", {"Network", "Connectivity"},
                                 [](const std::shared_ptr<runshared::Context>& context)
                                     -> base::Result<std::shared_ptr<ComponentAsync>> {
                                   return std::shared_ptr<ComponentAsync>(NewComponent(context));
                                 });
}

}  // namespace cv::component::networkinventory
