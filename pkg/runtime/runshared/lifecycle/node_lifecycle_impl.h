// The node lifecycle service behind NewNodeLifecycleProjection. Two locks, always in this order:
// the lifecycle lock (refresh_mu_) around the machines, the facts read last and the toggle-date
// table; then the read-write lock (mu_) around the published list and the subscribers. Reads
// refresh only when an input's generation moved or a timer changed a machine, then copy from
// the published list without the lifecycle lock. Timer firings only mark a refresh pending; one
// refresh task at a time publishes all that changed meanwhile. "nodes.json" is written by a
// writer thread from a copy taken under the lifecycle lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "logging/logger.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle_machine.h"
#include "pkg/runtime/runshared/lifecycle/node_state_store.h"
#include "pkg/runtime/runshared/services/subscriber_set.h"

namespace cv::runshared {

using NodeMachines = std::unordered_map<std::string, std::shared_ptr<NodeLifecycleMachine>>;

// The list the machines and the policy give, with generation 0.
NodeLifecycleSnapshot BuildNodeLifecycleSnapshotFromMachines(
    const NodeMachines& machines, const connectivity::ResolvedPolicySnapshot& policy);

class NodeLifecycleServiceImpl final
    : public NodeLifecycleProjection,
      public NodeLifecycleMachineHost,
      public std::enable_shared_from_this<NodeLifecycleServiceImpl> {
 public:
  NodeLifecycleServiceImpl(std::shared_ptr<NodeCatalogService> catalog,
                           std::shared_ptr<ConnectivityService> connectivity,
                           NodeLifecycleOptions options);
  ~NodeLifecycleServiceImpl() override;

  // Loads the toggle dates and starts the writer; before the first refresh.
  void OpenStateStore(const filestore::RuntimePaths& paths);

  std::pair<Node, bool> Get(const std::string& serial) override;
  base::Result<Node> ReplaceSelectedTargets(
      const std::string& serial, const std::vector<connectivity::TargetID>& ids) override;
  std::tuple<msg::NullableList<Node>, Page, std::string> Search(
      const NodeLifecycleQuery& query) override;
  NodeLifecycleSnapshot Snapshot() override;
  std::shared_ptr<const NodeLifecycleSnapshot> SharedSnapshot() override;
  std::pair<NodeLifecycleSubscriberID, base::ChanPtr<NodeLifecycleChanged>> Subscribe(
      bool initial) override;
  void Unsubscribe(NodeLifecycleSubscriberID id) override;
  base::Result<Node> UpdateFavorite(const std::string& serial, bool favorite) override;
  void SyncRuntimeState(std::string_view previous, std::string_view state) override;
  void Refresh() override;
  void Close() override;

  base::Duration NodeTransitionTimeout() const override { return options_.transition_timeout; }
  base::Duration NodeTimeoutDisplayDuration() const override {
    return options_.timeout_display_duration;
  }
  base::Duration NodeConfigurationGraceDuration() const override {
    return options_.configuration_grace_duration;
  }
  base::Time NowUTC() const override { return options_.now().UTC(); }
  void WithLifecycleLock(const std::function<void()>& fn) override;
  void PersistNodeStateLocked(const Node& before, const Node& after) override REQUIRES(refresh_mu_);
  void PublishUpdatedNode(const Node& before, const Node& after) override;
  std::shared_ptr<NodeTimer> StartNodeTimer(base::Duration d, std::function<void()> fn) override;
  std::weak_ptr<NodeLifecycleMachineHost> WeakHost() override { return weak_from_this(); }

 private:
  // The published list with an index by serial; never changed once published.
  struct Published {
    NodeLifecycleSnapshot snapshot;
    std::unordered_map<std::string, std::size_t> index;
    // The lower-cased serials and names that searches match, by position.
    std::vector<std::string> lowered_serials;
    std::vector<std::string> lowered_names;
  };
  // One query's filtered list (positions in the published list) and its entity tag.
  struct SearchResult {
    std::vector<std::size_t> positions;
    std::string etag;
  };
  using PeersByID = std::unordered_map<std::string, const connectivity::ResolvedPeer*>;

  std::shared_ptr<const Published> Fresh();
  // read_inputs false: the machines changed, the inputs did not (their generations are unmoved).
  void RefreshLocked(bool read_inputs) REQUIRES(refresh_mu_);
  void ReconcileMachinesLocked(const NodeCatalogSnapshot& catalog,
                               const connectivity::ResolvedPolicySnapshot& policy,
                               const PeersByID& peers) REQUIRES(refresh_mu_);
  void ReconcileMachineLocked(NodeLifecycleMachine& machine, const NodeCatalogEntry& entry,
                              const connectivity::ResolvedPeer& previous,
                              const connectivity::ResolvedPeer& current,
                              const connectivity::ResolvedPolicySnapshot& policy)
      REQUIRES(refresh_mu_);
  void NewMachineLocked(const NodeCatalogEntry& entry, const connectivity::ResolvedPeer& peer)
      REQUIRES(refresh_mu_);
  void CommitSnapshotLocked(NodeLifecycleSnapshot next) REQUIRES(refresh_mu_);
  std::optional<PersistedNodesState> TakeDirtyState();
  void RunRefreshTask();

  const logging::Logger log_;
  const std::shared_ptr<NodeCatalogService> catalog_;
  const std::shared_ptr<ConnectivityService> connectivity_;
  const NodeLifecycleOptions options_;

  base::Mutex refresh_mu_;  // the lifecycle lock
  NodeMachines machines_ GUARDED_BY(refresh_mu_);
  bool closed_ GUARDED_BY(refresh_mu_) = false;
  bool profile_active_ GUARDED_BY(refresh_mu_) = false;
  PeersByID resolved_peers_by_id_ GUARDED_BY(refresh_mu_);  // into last_resolved_snapshot_
  std::uint64_t last_catalog_generation_ GUARDED_BY(refresh_mu_) = 0;
  connectivity::ResolvedPolicySnapshot last_resolved_snapshot_ GUARDED_BY(refresh_mu_);
  PersistedNodesState persisted_node_link_states_ GUARDED_BY(refresh_mu_);
  bool persisted_dirty_ GUARDED_BY(refresh_mu_) = false;
  // Set by OpenStateStore before the service is shared, then only read; Close stops the writer
  // outside the lifecycle lock, which the writer's thread takes.
  std::optional<NodeStateStore> node_state_store_;
  std::unique_ptr<NodeStateWriter> writer_;

  // What reads check before they refresh.
  std::atomic<std::uint64_t> seen_catalog_generation_{0};
  std::atomic<std::uint64_t> seen_policy_generation_{0};
  std::atomic<bool> machine_change_pending_{false};
  std::atomic<bool> refresh_task_scheduled_{false};

  mutable base::SharedMutex mu_;
  std::shared_ptr<const Published> published_ GUARDED_BY(mu_);
  SubscriberSet<NodeLifecycleChanged> subscribers_ GUARDED_BY(mu_){1};

  // The filtered list forms of this generation's queries.
  base::Mutex search_mu_;
  std::shared_ptr<const Published> search_source_ GUARDED_BY(search_mu_);
  std::map<std::pair<std::string, bool>, std::shared_ptr<const SearchResult>> search_cache_
      GUARDED_BY(search_mu_);

  base::Once close_once_;
};

}  // namespace cv::runshared
