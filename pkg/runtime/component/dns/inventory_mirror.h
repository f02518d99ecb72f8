// NetworkInventoryMirror: in memory, the device inventories of the networks behind other nodes
// that the resolved policy lets this node reach, one view per network, providing node and
// target, fetched through the local network inventory service and refreshed on a schedule and
// when a query misses. It answers the devices' names (inventory_names.cpp).
//
// Threads: the scheduler is a 15 s timer of the injected clock plus wake-ups posted to the
// executor (coalesced: one pending at a time); each pass queues the due views. At most four
// refresh threads, started while views are queued and ended when idle, take views from that
// queue and fetch them; a queued view holds no thread. Every refresh closes its RefreshDone
// once, which query workers wait on. Close cancels the running fetches, finishes every queued
// view with "cancelled" and joins the threads.
//
// Locks: mu_ (zones, index, service, snapshot) before a view's lock; refresh_mu_ (queue,
// closing) before a view's lock; mu_ and refresh_mu_ never together. No lock is held while
// calling the service or waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "base/on_demand_pool.h"
#include "base/time.h"
#include "pkg/networkinventory/records.h"
#include "pkg/runtime/component/dns/inventory_domain.h"
#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns {

inline constexpr int kInventoryRefreshThreads = 4;
inline constexpr base::Duration kInventorySchedulerPeriod = std::chrono::seconds(15);
inline constexpr base::Duration kInventoryRefreshInterval = std::chrono::minutes(5);
inline constexpr base::Duration kInventoryValidity = std::chrono::minutes(15);
inline constexpr base::Duration kInventoryFetchTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kInventoryMissInterval = std::chrono::seconds(30);

// Closed once, when a refresh ends.
class RefreshDone {
 public:
  void Close();
  // Until closed (true) or ctx ends (false).
  bool Wait(const base::Context& ctx) const;

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The devices of one successful fetch and their aliases under the domain of the fetch; never
// changed once built, so the view and every reader share it.
struct IndexedInventory {
  std::string domain;
  std::vector<networkinventory::Device> devices;
  std::vector<std::optional<base::Addr>> ipv4;  // per device: its address in dotted IPv4 form
  std::unordered_map<std::string, std::vector<std::uint32_t>> aliases;  // alias -> devices
};
// Defined with the name rules (inventory_names.cpp).
std::shared_ptr<const IndexedInventory> IndexInventory(
    std::vector<networkinventory::Device> devices, std::string domain);

struct NetworkInventoryViewCopy {
  std::shared_ptr<const IndexedInventory> inventory;  // null before the first success
  std::uint64_t inventory_generation = 0;
  base::Time last_success;
  base::Time expires_at;
  bool valid = false;  // active, fetched, and not yet expired
};

// Seconds in -30..30 fixed per key: FNV-1a of provider, "|", target, modulo 61, minus 30.
base::Duration NetworkInventoryViewJitter(const NetworkInventoryViewKey& key);

// One provider's inventory of one target. Every method takes the view's own lock.
class NetworkInventoryView {
 public:
  explicit NetworkInventoryView(NetworkInventoryViewKey key) : key_(std::move(key)) {}

  const NetworkInventoryViewKey& key() const { return key_; }
  void SetActive();
  // Also drops the data.
  void SetInactive();
  // Due at once, or again right after the running refresh.
  void MakeDue();
  bool IsDue(base::Time now) const;
  struct Begun {
    std::shared_ptr<RefreshDone> done;  // of the new or the running refresh; may be null
    bool started = false;
  };
  Begun BeginRefresh(base::Time now, bool miss);
  // error_word empty: a success with inventory. Closes the refresh's RefreshDone.
  void FinishRefresh(std::shared_ptr<const IndexedInventory> inventory, std::uint64_t generation,
                     base::Time finished, const std::string& error_word);
  NetworkInventoryViewCopy Copy(base::Time now) const;
  NetworkInventoryViewDiagnostic Diagnostic(base::Time now) const;

 private:
  bool ValidLocked(base::Time now) const REQUIRES_SHARED(mu_);

  const NetworkInventoryViewKey key_;
  mutable base::SharedMutex mu_;
  bool active_ GUARDED_BY(mu_) = true;
  std::shared_ptr<const IndexedInventory> inventory_ GUARDED_BY(mu_);
  std::uint64_t inventory_generation_ GUARDED_BY(mu_) = 0;
  base::Time last_success_ GUARDED_BY(mu_);
  base::Time expires_at_ GUARDED_BY(mu_);
  base::Time next_refresh_ GUARDED_BY(mu_);  // zero: due now
  base::Time last_miss_refresh_ GUARDED_BY(mu_);
  bool refreshing_ GUARDED_BY(mu_) = false;
  bool refresh_again_ GUARDED_BY(mu_) = false;
  std::shared_ptr<RefreshDone> refresh_done_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
};

struct NetworkInventoryMirrorOptions {
  std::shared_ptr<base::TimeSource> clock;          // the system clock when null
  std::function<void(std::function<void()>)> post;  // the executor's Post when empty
};

class NetworkInventoryMirror final : public NetworkInventoryResolver,
                                     public std::enable_shared_from_this<NetworkInventoryMirror> {
 public:
  // Starts the scheduler at once.
  static std::shared_ptr<NetworkInventoryMirror> New(NetworkInventoryMirrorOptions options = {});
  explicit NetworkInventoryMirror(NetworkInventoryMirrorOptions options);
  ~NetworkInventoryMirror() override;

  void SetService(std::shared_ptr<runshared::NetworkInventoryService> service) override;
  void Reconcile(const connectivity::ResolvedPolicySnapshot& snapshot) override;
  void Close() override;
  std::vector<NetworkInventoryZoneDiagnostic> Snapshot() const override;
  std::optional<RouteInventoryView> RouteView(
      const connectivity::ResolvedPolicyRoute& route) const override;
  bool CanUseResponseCache(const dnsmsg::Message& query,
                           const SourceResolverContext& context) const override;
  bool MayHandle(const dnsmsg::Message& query, const SourceResolverContext& context) const override;
  InventoryResult Resolve(const base::Context& ctx, const dnsmsg::Message& query, QueryTrace* trace,
                          const SourceResolverContext& context) override;

  // The running or new refresh of the view of network_id; null when none runs and none starts.
  std::shared_ptr<RefreshDone> StartRefresh(const std::string& network_id,
                                            const std::shared_ptr<NetworkInventoryView>& view,
                                            bool miss);
  // The view of network_id under key; null when there is none.
  std::shared_ptr<NetworkInventoryView> FindView(const std::string& network_id,
                                                 const NetworkInventoryViewKey& key) const;

 private:
  struct Zone {
    std::string network_id;
    std::string domain;
    std::map<NetworkInventoryViewKey, std::shared_ptr<NetworkInventoryView>> views;
  };
  using DomainIndex = std::vector<NetworkInventoryDomainIndexEntry>;
  struct Scheduled {
    std::string network_id;
    std::shared_ptr<NetworkInventoryView> view;
  };

  void Start();
  void ArmTimer();
  void Wake();
  void StartDueRefreshes();
  // Takes the first queued view, if any, and refreshes it; on a refresh thread.
  void RefreshNext();
  void RunRefresh(const Scheduled& item);

  // Name resolution (inventory_names.cpp), under mu_. The bindings point into context; the
  // bindings of one network are taken together as one: network, domain and generation of the
  // first, the views and the IPv4 prefixes of all.
  std::vector<const NetworkZoneBinding*> MatchingBindingsLocked(
      const std::string& name, const SourceResolverContext& context) const REQUIRES_SHARED(mu_);
  std::vector<std::shared_ptr<NetworkInventoryView>> ViewsForBindingsLocked(
      const std::vector<const NetworkZoneBinding*>& bindings) const REQUIRES_SHARED(mu_);

  const std::shared_ptr<base::TimeSource> clock_;
  const std::function<void(std::function<void()>)> post_;
  const std::pair<base::Context, base::CancelFunc> lifetime_;
  std::atomic<bool> wake_pending_{false};

  mutable base::SharedMutex mu_;
  std::shared_ptr<runshared::NetworkInventoryService> service_ GUARDED_BY(mu_);
  std::shared_ptr<const connectivity::ResolvedPolicySnapshot> snapshot_ GUARDED_BY(mu_);
  std::map<std::string, Zone> zones_ GUARDED_BY(mu_);
  std::shared_ptr<const DomainIndex> domains_ GUARDED_BY(mu_) =
      std::make_shared<const DomainIndex>();

  base::Mutex timer_mu_;
  std::shared_ptr<base::ClockTimer> timer_ GUARDED_BY(timer_mu_);
  bool timer_stopped_ GUARDED_BY(timer_mu_) = false;

  base::Mutex refresh_mu_;
  bool refresh_closing_ GUARDED_BY(refresh_mu_) = false;
  std::deque<Scheduled> queue_ GUARDED_BY(refresh_mu_);
  base::OnDemandPool refresh_threads_{"dns-inventory", kInventoryRefreshThreads};
};

}  // namespace cv::component::dns
