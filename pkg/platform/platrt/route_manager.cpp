#include "pkg/platform/platrt/route_manager.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/mutex.h"
#include "pkg/platform/platrt/logger.h"
#include "pkg/platform/platrt/route_sets.h"

namespace cv::platrt {
namespace {

enum class Mode { kStrict, kLenient };

// Runs op on each route while ctx lasts, collecting its failures; once ctx has ended, adds its
// error and answers false without trying the rest. op runs under the caller's locks, which its
// own annotation names.
template <class Route, class Op>
bool ForEachWhileAlive(const base::Context& ctx, const std::vector<Route>& routes,
                       std::vector<base::Error>& errors, Op op) NO_THREAD_SAFETY_ANALYSIS {
  for (const Route& route : routes) {
    if (ctx.Done()) {
      errors.push_back(ctx.Err());
      return false;
    }
    if (base::Error err = op(route)) errors.push_back(err);
  }
  return true;
}

class StatefulManager : public Manager, public std::enable_shared_from_this<StatefulManager> {
 public:
  explicit StatefulManager(std::shared_ptr<RouteApplier> applier) : applier_(std::move(applier)) {}

  ~StatefulManager() override {
    base::MutexLock lock(mu_);
    StopWatches({});
  }

  base::Result<std::shared_ptr<platnet::ExcludedRouteLease>> AcquireExcludedRoute(
      const base::Context& ctx, const base::Prefix& prefix) override;
  base::Error ClearActiveTunnel(const base::Context& ctx) override;
  RoutesSnapshot GetRoutes() override;
  base::Error Reset(const base::Context& ctx) override;
  base::Error SetActiveTunnel(const base::Context& ctx, const std::string& name,
                              const base::Prefix& address) override;
  base::Error SetExcludedRoutes(const base::Context& ctx,
                                const std::vector<base::Prefix>& prefixes) override;
  base::Error SetIncludedRoutes(const base::Context& ctx,
                                const std::vector<IncludedRoute>& routes) override;
  base::Error SetLocalNetworks(const base::Context& ctx,
                               const std::vector<base::Prefix>& prefixes) override;
  void SetUnderlayRouter(std::shared_ptr<UnderlayRouter> router) override;

  // A lease's release, after the lease marked itself released.
  base::Error ReleaseLease(const base::Context& ctx, const base::Prefix& prefix);

 private:
  bool HasActiveTunnel() const REQUIRES(mu_) { return !active_tunnel_name_.empty(); }
  std::vector<base::Prefix> ExcludedUnion() const REQUIRES(mu_);
  base::Result<std::vector<AppliedExcludedRoute>> ResolveExcluded(
      const base::Context& ctx, const std::vector<base::Prefix>& prefixes) const REQUIRES(mu_);
  base::Error SyncWatches(const std::vector<base::Prefix>& excluded_union) REQUIRES(mu_);
  // Stops and forgets the watches of prefixes outside keep.
  void StopWatches(const std::set<base::Prefix>& keep) REQUIRES(mu_);
  std::vector<IncludedRoute> WithoutLocalNetworks() REQUIRES(mu_);
  base::Error Reconcile(const base::Context& ctx, Mode mode) REQUIRES(mu_);
  base::Error Clear(const base::Context& ctx) REQUIRES(mu_);
  void OnUnderlayRouteChange(const base::Prefix& prefix);

  // One route through the applier on the active tunnel; the applied lists follow what
  // reached the host.
  base::Error AddIncluded(const IncludedRoute& route) REQUIRES(mu_);
  base::Error RemoveIncluded(const IncludedRoute& route) REQUIRES(mu_);
  base::Error AddExcluded(const AppliedExcludedRoute& route) REQUIRES(mu_);
  base::Error RemoveExcluded(const AppliedExcludedRoute& route) REQUIRES(mu_);

  base::Mutex mu_;
  std::string active_tunnel_name_ GUARDED_BY(mu_);
  base::Prefix active_tunnel_address_ GUARDED_BY(mu_);
  bool cleanup_pending_ GUARDED_BY(mu_) = false;
  std::vector<IncludedRoute> desired_included_ GUARDED_BY(mu_);
  std::vector<base::Prefix> desired_excluded_ GUARDED_BY(mu_);
  std::map<base::Prefix, int> leased_excluded_refs_ GUARDED_BY(mu_);
  std::vector<IncludedRoute> applied_included_ GUARDED_BY(mu_);
  std::vector<AppliedExcludedRoute> applied_excluded_ GUARDED_BY(mu_);
  std::map<base::Prefix, StopFunc> excluded_watches_ GUARDED_BY(mu_);
  std::shared_ptr<UnderlayRouter> underlay_router_ GUARDED_BY(mu_);
  std::vector<base::Prefix> local_networks_ GUARDED_BY(mu_);
  std::set<base::Prefix> suppressed_included_ GUARDED_BY(mu_);
  const std::shared_ptr<RouteApplier> applier_;
};

class ExcludedRouteLease : public platnet::ExcludedRouteLease {
 public:
  ExcludedRouteLease(std::shared_ptr<StatefulManager> manager, base::Prefix prefix)
      : manager_(std::move(manager)), prefix_(std::move(prefix)) {}

  base::Error Release(const base::Context& ctx) override {
    {
      base::MutexLock lock(mu_);
      if (released_) return {};
      released_ = true;
    }
    return manager_->ReleaseLease(ctx, prefix_);
  }

 private:
  base::Mutex mu_;
  bool released_ GUARDED_BY(mu_) = false;
  const std::shared_ptr<StatefulManager> manager_;
  const base::Prefix prefix_;
};

base::Result<std::shared_ptr<platnet::ExcludedRouteLease>> StatefulManager::AcquireExcludedRoute(
    const base::Context& ctx, const base::Prefix& prefix) {
  CV_ASSIGN_OR_RETURN(base::Prefix normalized, NormalizeExcludedPrefix(prefix));
  base::MutexLock lock(mu_);
  if (!applier_->SupportsExcluded()) return ErrExcludedRoutesNotSupported;
  ++leased_excluded_refs_[normalized];
  if (HasActiveTunnel()) {
    if (base::Error err = Reconcile(ctx, Mode::kStrict)) {
      if (--leased_excluded_refs_[normalized] <= 0) leased_excluded_refs_.erase(normalized);
      // Undo what the failed run may have applied.
      Reconcile(base::Background(), Mode::kLenient).IgnoreError();
      return err;
    }
  }
  return std::shared_ptr<platnet::ExcludedRouteLease>(
      std::make_shared<ExcludedRouteLease>(shared_from_this(), normalized));
}

base::Error StatefulManager::ReleaseLease(const base::Context& ctx, const base::Prefix& prefix) {
  base::MutexLock lock(mu_);
  if (auto it = leased_excluded_refs_.find(prefix); it != leased_excluded_refs_.end()) {
    if (--it->second <= 0) leased_excluded_refs_.erase(it);
  }
  if (!HasActiveTunnel()) return {};
  return Reconcile(ctx, Mode::kLenient);
}

base::Error StatefulManager::ClearActiveTunnel(const base::Context& ctx) {
  Log().Debug("Clearing active tunnel");
  base::MutexLock lock(mu_);
  return Clear(ctx);
}

RoutesSnapshot StatefulManager::GetRoutes() {
  base::MutexLock lock(mu_);
  auto text = [](const auto& value) { return value.IsValid() ? value.String() : std::string(); };
  RoutesSnapshot snapshot;
  for (const IncludedRoute& route : applied_included_) {
    snapshot.included.push_back(
        {route.destination.String(), active_tunnel_name_, text(route.next_hop)});
  }
  for (const AppliedExcludedRoute& route : applied_excluded_) {
    snapshot.excluded.push_back({route.destination.String(), route.interface_name,
                                 text(route.gateway), text(route.source_address)});
  }
  return snapshot;
}

base::Error StatefulManager::Reset(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  CV_RETURN_IF_ERROR(Clear(ctx));
  desired_included_.clear();
  desired_excluded_.clear();
  leased_excluded_refs_.clear();
  StopWatches({});
  return {};
}

base::Error StatefulManager::SetActiveTunnel(const base::Context& ctx, const std::string& name,
                                             const base::Prefix& address) {
  if (name.empty() || !address.IsValid()) {
    return base::Error::New("tunnel name and address are required");
  }
  base::MutexLock lock(mu_);
  if (HasActiveTunnel() && (cleanup_pending_ || active_tunnel_name_ != name)) {
    CV_RETURN_IF_ERROR(Clear(ctx));
  }
  if (const std::vector<base::Prefix> excluded = ExcludedUnion(); !excluded.empty()) {
    if (!applier_->SupportsExcluded()) return ErrExcludedRoutesNotSupported;
    CV_RETURN_IF_ERROR(ResolveExcluded(ctx, excluded).error());
  }
  Log().Debugf("Setting active tunnel to {}", name);

  const bool same_tunnel = active_tunnel_name_ == name && active_tunnel_address_.IsValid();
  if (same_tunnel && active_tunnel_address_ != address) {
    CV_RETURN_IF_ERROR(applier_->ClearTunnelAddress(name, active_tunnel_address_));
    if (base::Error err = applier_->SetTunnelAddress(name, address)) {
      if (base::Error rollback = applier_->SetTunnelAddress(name, active_tunnel_address_)) {
        return base::Errorf("set tunnel address: {} (rollback failed: {})", err, rollback);
      }
      return err;
    }
  } else if (!same_tunnel) {
    CV_RETURN_IF_ERROR(applier_->SetTunnelAddress(name, address));
  }
  active_tunnel_name_ = name;
  active_tunnel_address_ = address;
  return Reconcile(ctx, Mode::kStrict);
}

base::Error StatefulManager::SetExcludedRoutes(const base::Context& ctx,
                                               const std::vector<base::Prefix>& prefixes) {
  CV_ASSIGN_OR_RETURN(std::vector<base::Prefix> normalized, NormalizeExcludedPrefixes(prefixes));
  base::MutexLock lock(mu_);
  desired_excluded_ = std::move(normalized);
  if (!HasActiveTunnel()) return {};
  return Reconcile(ctx, Mode::kStrict);
}

base::Error StatefulManager::SetIncludedRoutes(const base::Context& ctx,
                                               const std::vector<IncludedRoute>& routes) {
  CV_ASSIGN_OR_RETURN(std::vector<IncludedRoute> normalized, NormalizeIncludedRoutes(routes));
  base::MutexLock lock(mu_);
  desired_included_ = std::move(normalized);
  if (!HasActiveTunnel()) {
    Log().Debugf("Staged {} included route(s): no active tunnel", desired_included_.size());
    return {};
  }
  if (cleanup_pending_) {
    Log().Warnf("Deferred {} included route(s): cleanup is pending for tunnel {}",
                desired_included_.size(), active_tunnel_name_);
    return {};
  }
  return Reconcile(ctx, Mode::kLenient);
}

base::Error StatefulManager::SetLocalNetworks(const base::Context& ctx,
                                              const std::vector<base::Prefix>& prefixes) {
  base::MutexLock lock(mu_);
  local_networks_ = prefixes;
  if (!HasActiveTunnel() || cleanup_pending_) return {};
  return Reconcile(ctx, Mode::kLenient);
}

void StatefulManager::SetUnderlayRouter(std::shared_ptr<UnderlayRouter> router) {
  base::MutexLock lock(mu_);
  underlay_router_ = std::move(router);
}

std::vector<base::Prefix> StatefulManager::ExcludedUnion() const {
  std::set<base::Prefix> excluded(desired_excluded_.begin(), desired_excluded_.end());
  for (const auto& [prefix, count] : leased_excluded_refs_) {
    if (count > 0) excluded.insert(prefix);
  }
  return std::vector<base::Prefix>(excluded.begin(), excluded.end());
}

base::Result<std::vector<AppliedExcludedRoute>> StatefulManager::ResolveExcluded(
    const base::Context& ctx, const std::vector<base::Prefix>& prefixes) const {
  std::vector<AppliedExcludedRoute> routes;
  if (prefixes.empty()) return routes;
  if (!applier_->RequiresResolvedExcludedRoutes()) {
    for (const base::Prefix& prefix : prefixes) routes.push_back({prefix, "", {}, {}});
  } else {
    if (!underlay_router_) {
      return base::Error::New("excluded route underlay router is not configured");
    }
    std::vector<base::Addr> targets;
    for (const base::Prefix& prefix : prefixes) targets.push_back(ExcludedTarget(prefix));
    base::Result<std::vector<UnderlayRoute>> underlay =
        underlay_router_->RouteToMultiple(ctx, targets);
    if (underlay.ok() && underlay->size() != prefixes.size()) {
      underlay = base::Errorf("{} routes for {} addresses", underlay->size(), prefixes.size());
    }
    if (!underlay.ok()) {
      return base::Errorf("resolve excluded routes via underlay: {}", underlay.error());
    }
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      const UnderlayRoute& route = (*underlay)[i];
      routes.push_back({prefixes[i], route.interface_name, route.source_address, route.gateway});
    }
  }
  std::sort(routes.begin(), routes.end(), ExcludedRouteLess);
  return routes;
}

void StatefulManager::StopWatches(const std::set<base::Prefix>& keep) {
  for (auto it = excluded_watches_.begin(); it != excluded_watches_.end();) {
    if (keep.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (it->second) it->second();
    it = excluded_watches_.erase(it);
  }
}

base::Error StatefulManager::SyncWatches(const std::vector<base::Prefix>& excluded_union) {
  if (!applier_->RequiresResolvedExcludedRoutes()) {
    StopWatches({});
    return {};
  }
  StopWatches(std::set<base::Prefix>(excluded_union.begin(), excluded_union.end()));
  if (excluded_union.empty()) return {};
  if (!underlay_router_)
    return base::Error::New("excluded route underlay router is not configured");

  std::vector<base::Prefix> unwatched;
  std::vector<WatchRouteRequest> requests;
  std::weak_ptr<StatefulManager> weak = weak_from_this();
  for (const base::Prefix& prefix : excluded_union) {
    if (excluded_watches_.count(prefix) != 0) continue;
    unwatched.push_back(prefix);
    requests.push_back({ExcludedTarget(prefix), [weak, prefix](const UnderlayRouteChange&) {
                          if (auto manager = weak.lock()) manager->OnUnderlayRouteChange(prefix);
                        }});
  }
  if (requests.empty()) return {};
  // The watches outlive this call.
  base::Result<std::vector<StopFunc>> stops =
      underlay_router_->WatchRouteMultiple(base::Background(), std::move(requests));
  if (!stops.ok()) return stops.error();
  if (stops->size() != unwatched.size()) {
    for (const StopFunc& stop : *stops) stop();
    return base::Errorf("{} route watches for {} addresses", stops->size(), unwatched.size());
  }
  for (std::size_t i = 0; i < unwatched.size(); ++i) {
    excluded_watches_[unwatched[i]] = std::move((*stops)[i]);
  }
  return {};
}

std::vector<IncludedRoute> StatefulManager::WithoutLocalNetworks() {
  std::vector<IncludedRoute> kept;
  for (const IncludedRoute& route : desired_included_) {
    const base::Prefix* covering = nullptr;
    for (const base::Prefix& local : local_networks_) {
      if (local.Contains(route.destination.Addr()) && local.Bits() <= route.destination.Bits()) {
        covering = &local;
        break;
      }
    }
    const bool suppressed = suppressed_included_.count(route.destination) != 0;
    if (covering == nullptr) {
      if (suppressed) {
        Log().Infof("Restoring included route {}: no longer covered by a local network",
                    route.destination);
        suppressed_included_.erase(route.destination);
      }
      kept.push_back(route);
    } else if (suppressed) {
      Log().Tracef("Included route {} remains suppressed: covered by local network {}",
                   route.destination, *covering);
    } else {
      Log().Infof("Suppressing included route {}: covered by local network {}", route.destination,
                  *covering);
      suppressed_included_.insert(route.destination);
    }
  }
  return kept;
}

base::Error StatefulManager::Reconcile(const base::Context& ctx, Mode mode) {
  if (!HasActiveTunnel() || cleanup_pending_) return {};
  const std::vector<base::Prefix> excluded_union = ExcludedUnion();
  if (!excluded_union.empty() && !applier_->SupportsExcluded()) {
    return ErrExcludedRoutesNotSupported;
  }
  std::vector<AppliedExcludedRoute> excluded_target;
  if (base::Result<std::vector<AppliedExcludedRoute>> resolved =
          ResolveExcluded(ctx, excluded_union);
      resolved.ok()) {
    excluded_target = std::move(*resolved);
  } else if (mode == Mode::kStrict) {
    return resolved.error();
  } else {
    Log().Debugf(
        "Keeping previously applied excluded routes because underlay route resolution failed: {}",
        resolved.error());
    const std::set<base::Prefix> wanted(excluded_union.begin(), excluded_union.end());
    for (const AppliedExcludedRoute& route : applied_excluded_) {
      if (wanted.count(route.destination) != 0) excluded_target.push_back(route);
    }
    std::sort(excluded_target.begin(), excluded_target.end(), ExcludedRouteLess);
  }
  CV_RETURN_IF_ERROR(SyncWatches(excluded_union));
  const std::vector<IncludedRoute> included_target = WithoutLocalNetworks();

  const bool by_destination = applier_->SupportsNetworkRoutes();
  const bool use_source = applier_->UsesExcludedRouteSource();
  std::vector<base::Error> errors;
  // Removals before additions; an ended context stops the run with its error among the others.
  if (ForEachWhileAlive(
          ctx, IncludedDifference(applied_included_, included_target, by_destination), errors,
          [&](const IncludedRoute& route) REQUIRES(mu_) { return RemoveIncluded(route); }) &&
      ForEachWhileAlive(
          ctx, IncludedDifference(included_target, applied_included_, by_destination), errors,
          [&](const IncludedRoute& route) REQUIRES(mu_) { return AddIncluded(route); }) &&
      ForEachWhileAlive(
          ctx, ExcludedDifference(applied_excluded_, excluded_target, use_source), errors,
          [&](const AppliedExcludedRoute& route) REQUIRES(mu_) { return RemoveExcluded(route); })) {
    ForEachWhileAlive(
        ctx, ExcludedDifference(excluded_target, applied_excluded_, use_source), errors,
        [&](const AppliedExcludedRoute& route) REQUIRES(mu_) { return AddExcluded(route); });
  }
  return CombineErrors(errors);
}

base::Error StatefulManager::AddIncluded(const IncludedRoute& route) {
  base::Error err = applier_->AddIncludedRoute(active_tunnel_name_, route);
  if (!err) applied_included_.push_back(route);
  return err;
}

base::Error StatefulManager::RemoveIncluded(const IncludedRoute& route) {
  base::Error err = applier_->RemoveIncludedRoute(active_tunnel_name_, route);
  if (err) return err;
  const bool by_destination = applier_->SupportsNetworkRoutes();
  auto it = std::find_if(applied_included_.begin(), applied_included_.end(),
                         [&](const IncludedRoute& applied) {
                           return applied.destination == route.destination &&
                                  (by_destination || applied.next_hop == route.next_hop);
                         });
  if (it != applied_included_.end()) applied_included_.erase(it);
  return {};
}

base::Error StatefulManager::AddExcluded(const AppliedExcludedRoute& route) {
  base::Error err = applier_->AddExcludedRoute(active_tunnel_name_, route);
  if (!err) applied_excluded_.push_back(route);
  return err;
}

base::Error StatefulManager::RemoveExcluded(const AppliedExcludedRoute& route) {
  base::Error err = applier_->RemoveExcludedRoute(active_tunnel_name_, route);
  if (err) return err;
  auto it = std::find(applied_excluded_.begin(), applied_excluded_.end(), route);
  if (it != applied_excluded_.end()) applied_excluded_.erase(it);
  return {};
}

base::Error StatefulManager::Clear(const base::Context& ctx) {
  if (!HasActiveTunnel()) {
    cleanup_pending_ = false;
    return {};
  }
  cleanup_pending_ = true;
  StopWatches({});

  std::vector<base::Error> errors;
  const bool alive =
      ForEachWhileAlive(ctx, std::vector<IncludedRoute>(applied_included_), errors,
                        [&](const IncludedRoute& route)
                            REQUIRES(mu_) { return RemoveIncluded(route); }) &&
      ForEachWhileAlive(ctx, std::vector<AppliedExcludedRoute>(applied_excluded_), errors,
                        [&](const AppliedExcludedRoute& route)
                            REQUIRES(mu_) { return RemoveExcluded(route); });
  if (!alive) return CombineErrors(errors);  // cleanup stays pending
  if (applied_included_.empty() && applied_excluded_.empty() && active_tunnel_address_.IsValid()) {
    if (base::Error err =
            applier_->ClearTunnelAddress(active_tunnel_name_, active_tunnel_address_)) {
      errors.push_back(err);
    }
  }
  if (!errors.empty()) return CombineErrors(errors);

  active_tunnel_name_.clear();
  active_tunnel_address_ = base::Prefix();
  cleanup_pending_ = false;
  applied_included_.clear();
  applied_excluded_.clear();
  return {};
}

void StatefulManager::OnUnderlayRouteChange(const base::Prefix& prefix) {
  base::MutexLock lock(mu_);
  if (!HasActiveTunnel() || cleanup_pending_) return;
  const std::vector<base::Prefix> excluded_union = ExcludedUnion();
  if (!std::binary_search(excluded_union.begin(), excluded_union.end(), prefix)) return;
  if (base::Error err = Reconcile(base::Background(), Mode::kLenient)) {
    Log().Debugf("Skipped excluded route refresh for {}: {}", prefix, err);
  }
}

}  // namespace

std::shared_ptr<Manager> NewManager(std::shared_ptr<RouteApplier> applier) {
  return std::make_shared<StatefulManager>(std::move(applier));
}

}  // namespace cv::platrt
