#include "pkg/runtime/runshared/lifecycle/node_lifecycle_impl.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/executor.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::runshared {
namespace {

namespace cn = connectivity;

std::string_view ReducedLinkState(const cn::ResolvedPeer& peer) {
  if (peer.link_state == cn::kPeerLinkStateUp || peer.link_state == cn::kPeerLinkStateDown) {
    return peer.link_state;
  }
  return cn::kPeerLinkStateUnknown;
}

NodeStatus NodeStatusFromPeer(const cn::ResolvedPeer& peer, bool is_self) {
  if (is_self || ReducedLinkState(peer) == cn::kPeerLinkStateUp) {
    return std::string(kNodeStatusOnline);
  }
  if (peer.online_state == cn::kPeerOnlineStateOffline) return std::string(kNodeStatusOffline);
  if (peer.online_state == cn::kPeerOnlineStateOnline) return std::string(kNodeStatusOnline);
  return std::string(kNodeStatusUnknown);
}

double LatencyMs(const cn::ResolvedPeer& peer) {
  return static_cast<double>(peer.latency.count()) / 1'000'000.0;
}

void ApplyResolvedPeerTelemetry(Node& node, const cn::ResolvedPeer& peer) {
  node.link_type = peer.link_type;
  node.endpoint = peer.endpoint;
  node.latency = LatencyMs(peer);
  node.throughput = msg::Throughput{peer.throughput.rx_bps, peer.throughput.tx_bps};
  if (!peer.link_toggle_time.IsZero()) node.link_toggle_date = peer.link_toggle_time.UTC();
}

bool ResolvedPeerTelemetryEqual(const cn::ResolvedPeer& a, const cn::ResolvedPeer& b) {
  return a.link_type == b.link_type && a.endpoint == b.endpoint && a.latency == b.latency &&
         a.throughput == b.throughput && a.link_toggle_time == b.link_toggle_time;
}

base::Error NotFound(const std::string& serial) {
  return base::Errorf("{}: {}", ErrNodeLifecycleEntryNotFound, serial);
}

}  // namespace

NodeLifecycleServiceImpl::NodeLifecycleServiceImpl(
    std::shared_ptr<NodeCatalogService> catalog, std::shared_ptr<ConnectivityService> connectivity,
    NodeLifecycleOptions options)
    : log_(logging::NewLogger("Nodes")),
      catalog_(std::move(catalog)),
      connectivity_(std::move(connectivity)),
      options_(std::move(options)) {}

NodeLifecycleServiceImpl::~NodeLifecycleServiceImpl() {
  if (writer_) writer_->Close();
}

void NodeLifecycleServiceImpl::OpenStateStore(const filestore::RuntimePaths& paths) {
  node_state_store_.emplace(NewNodeStateStore(paths, log_));
  if (std::optional<PersistedNodesState> state = node_state_store_->Load()) {
    base::MutexLock lock(refresh_mu_);
    persisted_node_link_states_ = std::move(*state);
  }
  // The writer's thread reaches this object only until Close or the destructor joins it.
  writer_ = std::make_unique<NodeStateWriter>(
      *node_state_store_, [this] { return TakeDirtyState(); }, log_, options_.save_interval);
}

std::optional<PersistedNodesState> NodeLifecycleServiceImpl::TakeDirtyState() {
  base::MutexLock lock(refresh_mu_);
  if (!persisted_dirty_) return std::nullopt;
  persisted_dirty_ = false;
  return persisted_node_link_states_.Clone();
}

std::shared_ptr<const NodeLifecycleServiceImpl::Published> NodeLifecycleServiceImpl::Fresh() {
  const bool catalog_moved = catalog_ && catalog_->Generation() != seen_catalog_generation_.load();
  const bool policy_moved =
      connectivity_ && connectivity_->ResolvedPolicyGeneration() != seen_policy_generation_.load();
  if (catalog_moved || policy_moved) {
    Refresh();
  } else if (machine_change_pending_.load()) {
    base::MutexLock lock(refresh_mu_);
    if (!closed_) RefreshLocked(/*read_inputs=*/false);
  }
  base::ReaderLock lock(mu_);
  return published_;
}

void NodeLifecycleServiceImpl::Refresh() {
  base::MutexLock lock(refresh_mu_);
  if (!closed_) RefreshLocked(/*read_inputs=*/true);
}

void NodeLifecycleServiceImpl::RefreshLocked(bool read_inputs) {
  machine_change_pending_ = false;
  if (read_inputs) {
    NodeCatalogSnapshot catalog = catalog_ ? catalog_->Snapshot() : NodeCatalogSnapshot{};
    cn::ResolvedPolicySnapshot policy =
        connectivity_ ? connectivity_->GetResolvedPolicySnapshot() : cn::ResolvedPolicySnapshot{};
    PeersByID peers;
    peers.reserve(policy.peers.size());
    for (const cn::ResolvedPeer& peer : policy.peers) {
      if (!peer.node_id.empty()) peers.emplace(peer.node_id, &peer);
    }
    ReconcileMachinesLocked(catalog, policy, peers);
    last_catalog_generation_ = catalog.generation;
    // Moving keeps the peers where the index points.
    last_resolved_snapshot_ = std::move(policy);
    resolved_peers_by_id_ = std::move(peers);
    seen_catalog_generation_ = last_catalog_generation_;
    seen_policy_generation_ = last_resolved_snapshot_.generation;
  }
  CommitSnapshotLocked(BuildNodeLifecycleSnapshotFromMachines(machines_, last_resolved_snapshot_));
}

void NodeLifecycleServiceImpl::ReconcileMachinesLocked(const NodeCatalogSnapshot& catalog,
                                                       const cn::ResolvedPolicySnapshot& policy,
                                                       const PeersByID& peers) {
  static const cn::ResolvedPeer kNoPeer;
  std::unordered_set<std::string> listed;
  listed.reserve(catalog.nodes.size());
  for (const NodeCatalogEntry& entry : catalog.nodes) {
    if (entry.node_id.empty()) continue;
    listed.insert(entry.node_id);
    auto cur = peers.find(entry.node_id);
    const cn::ResolvedPeer& current = cur == peers.end() ? kNoPeer : *cur->second;
    auto machine = machines_.find(entry.node_id);
    if (machine == machines_.end()) {
      NewMachineLocked(entry, current);
      continue;
    }
    auto prev = resolved_peers_by_id_.find(entry.node_id);
    const cn::ResolvedPeer& previous =
        prev == resolved_peers_by_id_.end() ? kNoPeer : *prev->second;
    ReconcileMachineLocked(*machine->second, entry, previous, current, policy);
  }
  for (auto it = machines_.begin(); it != machines_.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->OnRemoved();
    it = machines_.erase(it);
  }
}

void NodeLifecycleServiceImpl::NewMachineLocked(const NodeCatalogEntry& entry,
                                                const cn::ResolvedPeer& peer) {
  auto machine = NodeLifecycleMachine::New(entry.node_id, profile_active_, entry.name, entry.fqdn,
                                           entry.address, entry.is_self, entry.is_favorite,
                                           NodeStatusFromPeer(peer, entry.is_self),
                                           peer.requirement.Any(), peer.tunnel_configured);
  Node& node = machine->mutable_node();
  const std::string_view link = ReducedLinkState(peer);
  if (!entry.is_self && link != cn::kPeerLinkStateUnknown) {
    const bool up = link == cn::kPeerLinkStateUp;
    machine->SetInitialObservation(up);
    if (up) node.node_status = kNodeStatusOnline;
    ApplyResolvedPeerTelemetry(node, peer);
  }
  machine->SettleDerivedPhase();
  if (!entry.is_self && !node.link_toggle_date) {
    auto stored = persisted_node_link_states_.by_serial.find(entry.node_id);
    if (stored != persisted_node_link_states_.by_serial.end() &&
        !stored->second.link_toggle_date.IsZero()) {
      node.link_toggle_date = stored->second.link_toggle_date;
    }
  }
  machines_.emplace(entry.node_id, std::move(machine));
}

void NodeLifecycleServiceImpl::ReconcileMachineLocked(NodeLifecycleMachine& machine,
                                                      const NodeCatalogEntry& entry,
                                                      const cn::ResolvedPeer& previous,
                                                      const cn::ResolvedPeer& current,
                                                      const cn::ResolvedPolicySnapshot& policy) {
  Node& node = machine.mutable_node();
  node.name = entry.name;
  node.fqdn = entry.fqdn;
  node.address = entry.address;
  node.is_self = entry.is_self;
  node.is_favorite = entry.is_favorite;
  if (entry.is_self) {
    machine.ResetOwnNode();
    return;
  }
  if (previous.requirement.Any() != current.requirement.Any() ||
      previous.tunnel_configured != current.tunnel_configured) {
    // A local cause only when the user's intent alone moved under the same manifest.
    bool from_sync = true;
    LinkTransitionReason reason;
    const cn::ResolvedPolicySnapshot& last = last_resolved_snapshot_;
    if (!last.local_node_id.empty() && !policy.local_node_id.empty() &&
        last.manifest_generation == policy.manifest_generation &&
        last.intent_generation != policy.intent_generation) {
      if (!previous.requirement.Any() && current.requirement.local_selection) {
        from_sync = false;
        reason = kLinkTransitionReasonNodeSelected;
      } else if (previous.requirement.local_selection && !current.requirement.Any()) {
        from_sync = false;
        reason = kLinkTransitionReasonNodeDeselected;
      }
    }
    machine.OnResolvedExpectationUpdated(this, current.requirement.Any(), current.tunnel_configured,
                                         from_sync, reason);
  }
  machine.OnIdentityUpdated(this, entry.name, entry.fqdn, entry.address,
                            NodeStatusFromPeer(current, false));
  const std::string_view before = ReducedLinkState(previous);
  const std::string_view now = ReducedLinkState(current);
  if (now == cn::kPeerLinkStateUnknown) {
    if (before != cn::kPeerLinkStateUnknown) {
      machine.OnLocalPeerRemoved(
          this, current.link_toggle_time.IsZero() ? NowUTC() : current.link_toggle_time);
      machine.mutable_node().address = entry.address;
    }
  } else if (now != before) {
    machine.OnObservedLinkStatus(
        this, {current.node_id, now == cn::kPeerLinkStateUp, current.link_type, current.endpoint,
               current.link_toggle_time, LatencyMs(current),
               msg::Throughput{current.throughput.rx_bps, current.throughput.tx_bps}});
  } else if (!ResolvedPeerTelemetryEqual(previous, current)) {
    ApplyResolvedPeerTelemetry(node, current);
  }
}

void NodeLifecycleServiceImpl::CommitSnapshotLocked(NodeLifecycleSnapshot next) {
  std::shared_ptr<const Published> current;
  {
    base::ReaderLock lock(mu_);
    current = published_;
  }
  if (current != nullptr && current->snapshot.nodes == next.nodes &&
      current->snapshot.required_peer_ids == next.required_peer_ids) {
    return;
  }
  bool notify = true;
  if (current != nullptr && current->snapshot.required_peer_ids == next.required_peer_ids &&
      current->snapshot.nodes.size() == next.nodes.size()) {
    notify =
        !std::equal(next.nodes.begin(), next.nodes.end(), current->snapshot.nodes.begin(),
                    [](const Node& a, const Node& b) { return a.EqualNotificationContent(b); });
  }
  auto published = std::make_shared<Published>();
  next.generation = current == nullptr ? 1 : current->snapshot.generation + 1;
  // A copy rather than a move: the built records lie scattered over the heap, and a compact
  // list makes every later read copy faster.
  published->snapshot = next;
  const Nodes& nodes = published->snapshot.nodes;
  published->index.reserve(nodes.size());
  published->lowered_serials.reserve(nodes.size());
  published->lowered_names.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    published->index.emplace(nodes[i].serial, i);
    published->lowered_serials.push_back(base::ToLower(nodes[i].serial));
    published->lowered_names.push_back(base::ToLower(nodes[i].name));
  }
  SignalCounts counts;
  {
    base::MutexLock lock(mu_);
    published_ = published;
    if (notify) counts = subscribers_.Signal({});
  }
  if (!notify || log_.CurrLevel().Get() > logging::kTraceLevel.Get()) return;
  std::size_t favorites = 0, up = 0, broken = 0, down = 0;
  for (const Node& node : published->snapshot.nodes) {
    if (node.is_favorite) ++favorites;
    if (node.link_status == kLinkStatusUp) {
      ++up;
    } else if (node.link_status == kLinkStatusBroken) {
      ++broken;
    } else {
      ++down;
    }
  }
  log_.Tracef(
      "Published NodeLifecycleChanged notification: generation={} catalogGeneration={} "
      "connectivityGeneration={} nodes={} requiredPeers={} favorites={} linkUp={} linkDown={} "
      "linkBroken={} subscribers={} enqueued={} coalesced={}",
      published->snapshot.generation, last_catalog_generation_, last_resolved_snapshot_.generation,
      published->snapshot.nodes.size(), published->snapshot.required_peer_ids.size(), favorites, up,
      down, broken, counts.subscribers, counts.enqueued, counts.coalesced);
}

NodeLifecycleSnapshot NodeLifecycleServiceImpl::Snapshot() { return Fresh()->snapshot; }

std::shared_ptr<const NodeLifecycleSnapshot> NodeLifecycleServiceImpl::SharedSnapshot() {
  std::shared_ptr<const Published> published = Fresh();
  return {published, &published->snapshot};
}

std::pair<Node, bool> NodeLifecycleServiceImpl::Get(const std::string& serial) {
  std::shared_ptr<const Published> published = Fresh();
  auto it = published->index.find(std::string(base::TrimSpace(serial)));
  if (it == published->index.end()) return {Node{}, false};
  return {published->snapshot.nodes[it->second], true};
}

std::tuple<msg::NullableList<Node>, Page, std::string> NodeLifecycleServiceImpl::Search(
    const NodeLifecycleQuery& query) {
  std::shared_ptr<const Published> published = Fresh();
  std::pair<std::string, bool> key{base::ToLower(base::TrimSpace(query.search)), query.favorites};
  std::shared_ptr<const SearchResult> result;
  {
    base::MutexLock lock(search_mu_);
    if (search_source_ != published) {
      search_cache_.clear();
      search_source_ = published;
    }
    if (auto it = search_cache_.find(key); it != search_cache_.end()) result = it->second;
  }
  if (!result) {
    auto made = std::make_shared<SearchResult>();
    const Nodes& nodes = published->snapshot.nodes;
    std::vector<const Node*> kept;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (query.favorites && !nodes[i].is_favorite) continue;
      if (!key.first.empty() &&
          published->lowered_serials[i].find(key.first) == std::string::npos &&
          published->lowered_names[i].find(key.first) == std::string::npos) {
        continue;
      }
      made->positions.push_back(i);
      kept.push_back(&nodes[i]);
    }
    // The published list is sorted already, and filtering and the list form keep its order.
    made->etag = ListViewETag(kept);
    result = made;
    base::MutexLock lock(search_mu_);
    constexpr std::size_t kCachedQueries = 16;
    if (search_source_ == published) {
      if (search_cache_.size() >= kCachedQueries) search_cache_.clear();
      search_cache_.emplace(std::move(key), result);
    }
  }
  const PageWindow w = PaginateBounds(static_cast<std::int64_t>(result->positions.size()),
                                      query.offset, query.limit);
  msg::NullableList<Node> window;
  if (w.end > w.start) {
    window.emplace();
    window->reserve(w.end - w.start);
    for (std::size_t i = w.start; i < w.end; ++i) {
      window->push_back(published->snapshot.nodes[result->positions[i]].ListView());
    }
  }
  return {std::move(window), w.page, result->etag};
}

std::pair<NodeLifecycleSubscriberID, base::ChanPtr<NodeLifecycleChanged>>
NodeLifecycleServiceImpl::Subscribe(bool initial) {
  base::MutexLock lock(mu_);
  return subscribers_.Subscribe(initial);
}

void NodeLifecycleServiceImpl::Unsubscribe(NodeLifecycleSubscriberID id) {
  base::MutexLock lock(mu_);
  subscribers_.Unsubscribe(id);
}

base::Result<Node> NodeLifecycleServiceImpl::UpdateFavorite(const std::string& serial,
                                                            bool favorite) {
  if (!Get(serial).second) return NotFound(serial);
  if (!catalog_) return base::Errorf("{}: node catalog unavailable", ErrNodeLifecycleEntryNotFound);
  CV_RETURN_IF_ERROR(catalog_->SetFavorite(serial, favorite));
  Refresh();
  auto [node, found] = Get(serial);
  if (!found) return NotFound(serial);
  return node;
}

base::Result<Node> NodeLifecycleServiceImpl::ReplaceSelectedTargets(
    const std::string& serial, const std::vector<cn::TargetID>& ids) {
  if (!Get(serial).second) return NotFound(serial);
  auto commands = std::dynamic_pointer_cast<ConnectivityTargetCommands>(connectivity_);
  if (!commands) return ErrConnectivityCommandUnavailable;
  CV_RETURN_IF_ERROR(commands->SetSelectedTargetIDsForNode(serial, ids));
  Refresh();
  auto [node, found] = Get(serial);
  if (!found) return NotFound(serial);
  return node;
}

void NodeLifecycleServiceImpl::SyncRuntimeState(std::string_view, std::string_view state) {
  const bool active = state == "Starting" || state == "Up";
  base::MutexLock lock(refresh_mu_);
  if (closed_ || active == profile_active_) return;
  profile_active_ = active;
  for (auto& [serial, machine] : machines_) machine->OnProfileActiveChanged(this, active);
  CommitSnapshotLocked(BuildNodeLifecycleSnapshotFromMachines(machines_, last_resolved_snapshot_));
}

void NodeLifecycleServiceImpl::Close() {
  close_once_.Do([this] {
    {
      base::MutexLock lock(refresh_mu_);
      closed_ = true;
      for (auto& [serial, machine] : machines_) machine->OnRemoved();
      machines_.clear();
    }
    if (writer_) writer_->Close();
    base::MutexLock lock(mu_);
    subscribers_.Close();
  });
}

void NodeLifecycleServiceImpl::WithLifecycleLock(const std::function<void()>& fn) {
  base::MutexLock lock(refresh_mu_);
  fn();
}

void NodeLifecycleServiceImpl::PersistNodeStateLocked(const Node& before, const Node& after) {
  if (before.serial.empty() || after.serial.empty() || after.is_self) return;
  if (before.link_toggle_date == after.link_toggle_date) return;
  if (!after.link_toggle_date || after.link_toggle_date->IsZero()) return;
  persisted_node_link_states_.by_serial[after.serial] = {after.link_toggle_date->UTC()};
  persisted_dirty_ = true;
  if (writer_) writer_->Notify();
}

void NodeLifecycleServiceImpl::PublishUpdatedNode(const Node& before, const Node& after) {
  if (before.link_status != after.link_status ||
      before.effective_link_status != after.effective_link_status) {
    log_.Debugf("Node {} link view changed from {}/{} to {}/{}", after.serial, before.link_status,
                before.effective_link_status, after.link_status, after.effective_link_status);
  }
  machine_change_pending_ = true;
  if (refresh_task_scheduled_.exchange(true)) return;
  options_.post([weak = weak_from_this()] {
    if (std::shared_ptr<NodeLifecycleServiceImpl> self = weak.lock()) self->RunRefreshTask();
  });
}

void NodeLifecycleServiceImpl::RunRefreshTask() {
  // A change after this point schedules the next task.
  refresh_task_scheduled_ = false;
  const bool moved = (catalog_ && catalog_->Generation() != seen_catalog_generation_.load()) ||
                     (connectivity_ &&
                      connectivity_->ResolvedPolicyGeneration() != seen_policy_generation_.load());
  base::MutexLock lock(refresh_mu_);
  if (closed_ || (!moved && !machine_change_pending_)) return;
  RefreshLocked(/*read_inputs=*/moved);
}

std::shared_ptr<NodeTimer> NodeLifecycleServiceImpl::StartNodeTimer(base::Duration d,
                                                                    std::function<void()> fn) {
  return options_.timers->After(d, std::move(fn));
}

std::shared_ptr<NodeLifecycleProjection> NewNodeLifecycleProjection(
    std::shared_ptr<NodeCatalogService> catalog, std::shared_ptr<ConnectivityService> connectivity,
    std::optional<filestore::RuntimePaths> paths, NodeLifecycleOptions options) {
  if (!options.timers) options.timers = NewExecutorTimerSource();
  if (!options.now) options.now = [] { return base::Time::Now(); };
  if (!options.post) {
    auto strand = std::make_shared<boost::asio::strand<boost::asio::io_context::executor_type>>(
        boost::asio::make_strand(base::Executor::Get().io()));
    options.post = [strand](std::function<void()> fn) {
      // Queued behind the timer handlers already due, so that one task gathers a whole burst.
      boost::asio::post(base::Executor::Get().io(), [strand, fn = std::move(fn)]() mutable {
        boost::asio::post(*strand, std::move(fn));
      });
    };
  }
  auto service = std::make_shared<NodeLifecycleServiceImpl>(
      std::move(catalog), std::move(connectivity), std::move(options));
  if (paths) service->OpenStateStore(*paths);
  service->Refresh();
  return service;
}

}  // namespace cv::runshared
