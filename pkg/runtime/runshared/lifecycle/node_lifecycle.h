// The node list of one profile runtime: the interfaces of the node lifecycle service, its
// published snapshot and query records, and the agent statistics computed from the snapshot.
// Every method may be called from any thread; reads return copies the caller owns. Change
// events carry no data and coalesce in a queue of one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/time.h"
#include "pkg/connectivity/identity.h"
#include "pkg/filestore/paths.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle_machine.h"
#include "pkg/runtime/runshared/records/agent_stats.h"
#include "pkg/runtime/runshared/records/node.h"
#include "pkg/runtime/runshared/records/runtime_info.h"
#include "pkg/runtime/runshared/services/connectivity_service.h"
#include "pkg/runtime/runshared/services/node_catalog_service.h"

namespace cv::runshared {

struct NodeLifecycleSnapshot {
  std::uint64_t generation = 0;
  Nodes nodes;
  std::vector<std::string> required_peer_ids;  // ascending byte order

  NodeLifecycleSnapshot Clone() const { return *this; }

  friend bool operator==(const NodeLifecycleSnapshot&, const NodeLifecycleSnapshot&) = default;
};

struct NodeLifecycleQuery {
  std::string search;
  bool favorites = false;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

struct NodeLifecycleChanged {};
using NodeLifecycleSubscriberID = std::int64_t;

// The face in the Context's NodeLifecycle slot. Unknown serials give
// ErrNodeLifecycleEntryNotFound wrapped with the serial.
class NodeLifecycleService {
 public:
  virtual ~NodeLifecycleService() = default;
  virtual std::pair<Node, bool> Get(const std::string& serial) = 0;
  virtual base::Result<Node> ReplaceSelectedTargets(
      const std::string& serial, const std::vector<connectivity::TargetID>& ids) = 0;
  // The page, its window of the filtered, sorted list forms, and the entity tag of that whole
  // list.
  virtual std::tuple<msg::NullableList<Node>, Page, std::string> Search(
      const NodeLifecycleQuery& query) = 0;
  virtual NodeLifecycleSnapshot Snapshot() = 0;
  // The same list without copying it, for readers that only look: a published list never
  // changes. The default copies.
  virtual std::shared_ptr<const NodeLifecycleSnapshot> SharedSnapshot() {
    return std::make_shared<const NodeLifecycleSnapshot>(Snapshot());
  }
  virtual std::pair<NodeLifecycleSubscriberID, base::ChanPtr<NodeLifecycleChanged>> Subscribe(
      bool initial) = 0;
  virtual void Unsubscribe(NodeLifecycleSubscriberID id) = 0;
  virtual base::Result<Node> UpdateFavorite(const std::string& serial, bool favorite) = 0;
};

// What the runtime calls on its state changes; it checks the slot's object for this face.
class NodeLifecycleRuntimeStateSync {
 public:
  virtual ~NodeLifecycleRuntimeStateSync() = default;
  // The profile counts as active in "Starting" and "Up"; the previous state is not used.
  virtual void SyncRuntimeState(std::string_view previous, std::string_view state) = 0;
};

class NodeLifecycleProjection : public NodeLifecycleService, public NodeLifecycleRuntimeStateSync {
 public:
  // Reads the catalog and the resolved policy again and publishes what changed.
  virtual void Refresh() = 0;
  // Stops every machine and closes every queue, and writes the pending "nodes.json"; the last
  // list stays readable. Only the first call acts.
  virtual void Close() = 0;
};

// Seams for tests and benchmarks; the defaults are the production ones.
struct NodeLifecycleOptions {
  std::shared_ptr<NodeTimerSource> timers;  // default: base::Timer on the executor
  // Runs a refresh task after a timer changed a node; default: a strand on the executor.
  std::function<void(std::function<void()>)> post;
  std::function<base::Time()> now;  // default: the system clock
  base::Duration transition_timeout = std::chrono::seconds(10);
  base::Duration timeout_display_duration = std::chrono::seconds(3);
  base::Duration configuration_grace_duration = std::chrono::seconds(2);
  // The least time between two writes of "nodes.json".
  base::Duration save_interval = std::chrono::seconds(1);
};

// Loads "nodes.json" from the paths' state folder when paths are given, and publishes the first
// list (generation 1) before it returns.
std::shared_ptr<NodeLifecycleProjection> NewNodeLifecycleProjection(
    std::shared_ptr<NodeCatalogService> catalog, std::shared_ptr<ConnectivityService> connectivity,
    std::optional<filestore::RuntimePaths> paths, NodeLifecycleOptions options = {});

// The agent statistics over the snapshot's peers (the own node skipped) while the connection is
// up; zeros otherwise or without a snapshot.
AgentStats ComputeAgentStats(const NodeLifecycleSnapshot* snapshot,
                             const ConnectionInfo& connection);

}  // namespace cv::runshared
