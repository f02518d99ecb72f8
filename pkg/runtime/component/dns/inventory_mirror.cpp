#include "pkg/runtime/component/dns/inventory_mirror.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/executor.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/runtime/component/dns/inventory_domain.h"
#include "pkg/runtime/component/dns/inventory_fetch.h"

namespace cv::component::dns {

void RefreshDone::Close() {
  {
    base::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
}

bool RefreshDone::Wait(const base::Context& ctx) const {
  base::DoneRegistration wake = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || ctx.Done(); });
  return closed_;
}

base::Duration NetworkInventoryViewJitter(const NetworkInventoryViewKey& key) {
  std::uint32_t hash = 2166136261u;
  auto add = [&](std::string_view bytes) {
    for (char c : bytes) {
      hash ^= static_cast<std::uint8_t>(c);
      hash *= 16777619u;
    }
  };
  add(key.provider_node_id);
  add("|");
  add(key.target_id);
  return std::chrono::seconds(static_cast<std::int64_t>(hash % 61) - 30);
}

void NetworkInventoryView::SetActive() {
  base::MutexLock lock(mu_);
  active_ = true;
}

void NetworkInventoryView::SetInactive() {
  base::MutexLock lock(mu_);
  active_ = false;
  inventory_.reset();
  last_success_ = {};
  expires_at_ = {};
}

void NetworkInventoryView::MakeDue() {
  base::MutexLock lock(mu_);
  if (!active_) return;
  if (refreshing_) {
    refresh_again_ = true;
  } else {
    next_refresh_ = {};
  }
}

bool NetworkInventoryView::IsDue(base::Time now) const {
  base::ReaderLock lock(mu_);
  return active_ && !refreshing_ && (next_refresh_.IsZero() || next_refresh_ <= now);
}

NetworkInventoryView::Begun NetworkInventoryView::BeginRefresh(base::Time now, bool miss) {
  base::MutexLock lock(mu_);
  if (!active_) return {};
  if (refreshing_) return {refresh_done_, false};
  if (miss && !last_miss_refresh_.IsZero() &&
      now.Sub(last_miss_refresh_) < kInventoryMissInterval) {
    return {};
  }
  if (!miss && !next_refresh_.IsZero() && now < next_refresh_) return {};
  refreshing_ = true;
  refresh_done_ = std::make_shared<RefreshDone>();
  if (miss) last_miss_refresh_ = now;
  return {refresh_done_, true};
}

void NetworkInventoryView::FinishRefresh(std::shared_ptr<const IndexedInventory> inventory,
                                         std::uint64_t generation, base::Time finished,
                                         const std::string& error_word) {
  std::shared_ptr<RefreshDone> done;
  {
    base::MutexLock lock(mu_);
    if (!error_word.empty()) {
      last_error_ = error_word;
    } else if (active_) {
      inventory_ = std::move(inventory);
      inventory_generation_ = generation;
      last_success_ = finished;
      expires_at_ = finished.Add(kInventoryValidity);
      last_error_.clear();
    }
    if (refresh_again_ && active_) {
      next_refresh_ = {};
      refresh_again_ = false;
    } else {
      next_refresh_ = finished.Add(kInventoryRefreshInterval + NetworkInventoryViewJitter(key_));
    }
    refreshing_ = false;
    done = std::move(refresh_done_);
  }
  if (done) done->Close();
}

bool NetworkInventoryView::ValidLocked(base::Time now) const {
  return active_ && !last_success_.IsZero() && now < expires_at_;
}

NetworkInventoryViewCopy NetworkInventoryView::Copy(base::Time now) const {
  base::ReaderLock lock(mu_);
  return {inventory_, inventory_generation_, last_success_, expires_at_, ValidLocked(now)};
}

NetworkInventoryViewDiagnostic NetworkInventoryView::Diagnostic(base::Time now) const {
  base::ReaderLock lock(mu_);
  NetworkInventoryViewDiagnostic d;
  d.key = key_;
  d.device_count = inventory_ ? static_cast<int>(inventory_->devices.size()) : 0;
  d.inventory_generation = inventory_generation_;
  d.last_success = last_success_;
  d.expires_at = expires_at_;
  d.valid = ValidLocked(now);
  d.refreshing = refreshing_;
  d.last_error = last_error_;
  return d;
}

namespace {

// The diagnostic word of a failed fetch under ctx.
std::string InventoryErrorDiagnostic(const base::Context& ctx, const base::Error& err) {
  const base::Error ended = ctx.Err();
  if (base::Is(ended, base::Canceled)) return "cancelled";
  if (base::Is(ended, base::DeadlineExceeded)) return "timeout";
  if (base::Is(err, base::Canceled)) return "cancelled";
  if (base::Is(err, base::DeadlineExceeded)) return "timeout";
  if (base::Is(err, ErrInventoryGenerationChanged)) return "inventory_changed";
  return "refresh_failed";
}

struct DesiredZone {
  std::string domain;
  bool invalid = false;
  std::set<NetworkInventoryViewKey> views;
};

std::map<std::string, DesiredZone> DesiredNetworkInventoryZones(
    const connectivity::ResolvedPolicySnapshot& snapshot) {
  std::map<std::string, DesiredZone> desired;
  for (const connectivity::ResolvedPolicyRoute& route : snapshot.routes) {
    std::optional<RouteInventoryView> view =
        NetworkInventoryViewForRoute(snapshot.local_node_id, route);
    if (!view) continue;
    const std::string network_id(base::TrimSpace(route.dst.id));
    auto [it, fresh] = desired.try_emplace(network_id);
    if (fresh) {
      it->second.domain = view->domain;
    } else if (it->second.domain != view->domain) {
      it->second.invalid = true;
    }
    it->second.views.insert({view->provider_node_id, view->target_id});
  }
  return desired;
}

}  // namespace

std::shared_ptr<NetworkInventoryMirror> NetworkInventoryMirror::New(
    NetworkInventoryMirrorOptions options) {
  auto mirror = std::make_shared<NetworkInventoryMirror>(std::move(options));
  mirror->Start();
  return mirror;
}

NetworkInventoryMirror::NetworkInventoryMirror(NetworkInventoryMirrorOptions options)
    : clock_(options.clock ? std::move(options.clock) : base::SystemClock()),
      post_(options.post
                ? std::move(options.post)
                : [](std::function<void()> fn) { base::Executor::Get().Post(std::move(fn)); }),
      lifetime_(base::WithCancel(base::Background())) {}

NetworkInventoryMirror::~NetworkInventoryMirror() { Close(); }

void NetworkInventoryMirror::Start() { ArmTimer(); }

void NetworkInventoryMirror::ArmTimer() {
  std::weak_ptr<NetworkInventoryMirror> weak = weak_from_this();
  base::MutexLock lock(timer_mu_);
  if (timer_stopped_) return;
  timer_ = clock_->AfterFunc(kInventorySchedulerPeriod, [weak] {
    if (std::shared_ptr<NetworkInventoryMirror> self = weak.lock()) {
      self->ArmTimer();
      self->Wake();
    }
  });
}

void NetworkInventoryMirror::Wake() {
  if (wake_pending_.exchange(true)) return;
  post_([weak = weak_from_this()] {
    if (std::shared_ptr<NetworkInventoryMirror> self = weak.lock()) {
      self->wake_pending_ = false;
      self->StartDueRefreshes();
    }
  });
}

void NetworkInventoryMirror::SetService(
    std::shared_ptr<runshared::NetworkInventoryService> service) {
  {
    base::MutexLock lock(mu_);
    service_ = std::move(service);
    if (service_) {
      for (auto& [id, zone] : zones_) {
        for (auto& [key, view] : zone.views) view->MakeDue();
      }
    }
  }
  Wake();
}

void NetworkInventoryMirror::Reconcile(const connectivity::ResolvedPolicySnapshot& snapshot) {
  const std::map<std::string, DesiredZone> desired = DesiredNetworkInventoryZones(snapshot);
  auto clone = std::make_shared<const connectivity::ResolvedPolicySnapshot>(snapshot.Clone());
  {
    base::MutexLock lock(mu_);
    std::map<std::string, Zone> zones;
    std::map<std::string, std::string> domain_of_network;
    for (const auto& [network_id, want] : desired) {
      if (want.invalid || want.domain.empty()) continue;
      Zone zone{network_id, want.domain, {}};
      const auto old = zones_.find(network_id);
      for (const NetworkInventoryViewKey& key : want.views) {
        std::shared_ptr<NetworkInventoryView> view;
        if (old != zones_.end()) {
          if (auto it = old->second.views.find(key); it != old->second.views.end()) {
            view = it->second;
            view->SetActive();
          }
        }
        if (!view) view = std::make_shared<NetworkInventoryView>(key);
        zone.views.emplace(key, std::move(view));
      }
      domain_of_network.emplace(network_id, want.domain);
      zones.emplace(network_id, std::move(zone));
    }
    for (auto& [network_id, zone] : zones_) {
      const auto kept = zones.find(network_id);
      for (auto& [key, view] : zone.views) {
        if (kept != zones.end()) {
          if (auto it = kept->second.views.find(key);
              it != kept->second.views.end() && it->second == view) {
            continue;
          }
        }
        view->SetInactive();
      }
    }
    snapshot_ = std::move(clone);
    zones_ = std::move(zones);
    domains_ = std::make_shared<const DomainIndex>(NetworkInventoryDomainIndex(domain_of_network));
  }
  Wake();
}

std::shared_ptr<NetworkInventoryView> NetworkInventoryMirror::FindView(
    const std::string& network_id, const NetworkInventoryViewKey& key) const {
  base::ReaderLock lock(mu_);
  const auto zone = zones_.find(network_id);
  if (zone == zones_.end()) return nullptr;
  const auto it = zone->second.views.find(key);
  return it == zone->second.views.end() ? nullptr : it->second;
}

std::optional<RouteInventoryView> NetworkInventoryMirror::RouteView(
    const connectivity::ResolvedPolicyRoute& route) const {
  base::ReaderLock lock(mu_);
  return NetworkInventoryViewForRoute(snapshot_ ? snapshot_->local_node_id : std::string(), route);
}

void NetworkInventoryMirror::StartDueRefreshes() {
  const base::Time now = clock_->Now();
  std::vector<Scheduled> due;
  {
    base::ReaderLock lock(mu_);
    for (const auto& [id, zone] : zones_) {
      for (const auto& [key, view] : zone.views) {
        if (view->IsDue(now)) due.push_back({id, view});
      }
    }
  }
  for (const Scheduled& item : due) StartRefresh(item.network_id, item.view, false);
}

std::shared_ptr<RefreshDone> NetworkInventoryMirror::StartRefresh(
    const std::string& network_id, const std::shared_ptr<NetworkInventoryView>& view, bool miss) {
  NetworkInventoryView::Begun begun;
  {
    base::MutexLock lock(refresh_mu_);
    if (refresh_closing_) return nullptr;
    begun = view->BeginRefresh(clock_->Now(), miss);
    if (begun.started) queue_.push_back({network_id, view});
  }
  // One job per queued view; a job refused because Close came first leaves it to Close.
  if (begun.started) refresh_threads_.Post([this] { RefreshNext(); });
  return std::move(begun.done);
}

void NetworkInventoryMirror::RefreshNext() {
  Scheduled item;
  {
    base::MutexLock lock(refresh_mu_);
    if (refresh_closing_ || queue_.empty()) return;  // Close finishes what is queued
    item = std::move(queue_.front());
    queue_.pop_front();
  }
  RunRefresh(item);
  Wake();
}

void NetworkInventoryMirror::RunRefresh(const Scheduled& item) {
  std::shared_ptr<runshared::NetworkInventoryService> service;
  std::string domain;
  {
    base::ReaderLock lock(mu_);
    service = service_;
    if (auto zone = zones_.find(item.network_id); zone != zones_.end()) {
      if (auto it = zone->second.views.find(item.view->key());
          it != zone->second.views.end() && it->second == item.view) {
        domain = zone->second.domain;
      }
    }
  }
  if (!service || domain.empty()) {
    item.view->FinishRefresh(nullptr, 0, clock_->Now(), "cancelled");
    return;
  }
  auto [ctx, cancel] = base::WithTimeoutOn(*clock_, lifetime_.first, kInventoryFetchTimeout);
  const NetworkInventoryViewKey& key = item.view->key();
  base::Result<FetchedInventory> fetched = FetchNetworkInventoryView(
      ctx, *service, item.network_id, domain, key.provider_node_id, key.target_id);
  const std::string word =
      fetched.ok() ? std::string() : InventoryErrorDiagnostic(ctx, fetched.error());
  cancel();
  if (!fetched.ok()) {
    item.view->FinishRefresh(nullptr, 0, clock_->Now(), word);
    return;
  }
  std::shared_ptr<const IndexedInventory> inventory =
      IndexInventory(std::move(fetched->devices), domain);
  item.view->FinishRefresh(std::move(inventory), fetched->generation, clock_->Now(), {});
}

void NetworkInventoryMirror::Close() {
  {
    base::MutexLock lock(refresh_mu_);
    if (refresh_closing_) return;
    refresh_closing_ = true;
  }
  lifetime_.second();
  {
    base::MutexLock lock(timer_mu_);
    timer_stopped_ = true;
    if (timer_) timer_->Stop();
  }
  refresh_threads_.Close();
  std::deque<Scheduled> waiting;
  {
    base::MutexLock lock(refresh_mu_);
    waiting.swap(queue_);
  }
  for (const Scheduled& item : waiting) {
    item.view->FinishRefresh(nullptr, 0, clock_->Now(), "cancelled");
  }
  base::MutexLock lock(mu_);
  for (auto& [id, zone] : zones_) {
    for (auto& [key, view] : zone.views) view->SetInactive();
  }
  zones_.clear();
  domains_ = std::make_shared<const DomainIndex>();
}

std::vector<NetworkInventoryZoneDiagnostic> NetworkInventoryMirror::Snapshot() const {
  const base::Time now = clock_->Now();
  std::vector<NetworkInventoryZoneDiagnostic> out;
  {
    base::ReaderLock lock(mu_);
    for (const auto& [id, zone] : zones_) {
      NetworkInventoryZoneDiagnostic z{zone.network_id, zone.domain, {}};
      for (const auto& [key, view] : zone.views) z.views.push_back(view->Diagnostic(now));
      out.push_back(std::move(z));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.network_id < b.network_id; });
  return out;
}

}  // namespace cv::component::dns
