// Node list events: a subscriber follows a profile's node list as a stream of events, first the
// whole list ("nodes.updated"), then "nodes.added", "nodes.removed" and "nodes.updated" as it
// changes. Each payload holds the list views of the nodes concerned, also when it is empty.
//
// One coroutine per subscription on base::Executor turns the node lifecycle service's change
// notices into events. It awaits the change queue and room in its event queue (16) through
// queue watchers, so an unread subscription holds no thread; a slow subscriber holds it back and
// loses nothing, the changes meanwhile folding into the next comparison.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "pkg/events/events.h"
#include "pkg/runtime/api.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle.h"
#include "pkg/runtime/runshared/records/node.h"

namespace cv::runtime {

inline constexpr std::string_view kEventNodesUpdated = "nodes.updated";
inline constexpr std::string_view kEventNodesAdded = "nodes.added";
inline constexpr std::string_view kEventNodesRemoved = "nodes.removed";

// The payload of a node list event: a JSON array of node list views.
class NodesPayload final : public events::Payload {
 public:
  explicit NodesPayload(runshared::Nodes nodes) : nodes(std::move(nodes)) {}
  nlohmann::ordered_json ToJson() const override;

  const runshared::Nodes nodes;
};

struct NodeDiff {
  runshared::Nodes added;    // in next's order
  runshared::Nodes removed;  // in previous' order
  runshared::Nodes updated;  // the next records, in next's order
};

// By serial: a node is updated when it differs in anything but latency and throughput, also in
// what its list view does not show. A node that only moved in the list is not reported.
NodeDiff DiffNodes(const runshared::Nodes& previous, const runshared::Nodes& next);

// The events of one pass from the last processed list to the next one: added, removed,
// updated, each only when not empty. A view depends on its record alone, so views are made
// only of the nodes an event carries, the removed ones from the previous records.
std::vector<events::Event> NodeListChangeEvents(const runshared::Nodes& previous,
                                                const runshared::Nodes& next);

// Subscribes to the service and starts the subscription's coroutine. The subscription ends when
// cancel runs (from any thread, any number of times), when ctx ends, or when the service closes
// the change queue; the event queue is then closed after the events already in it.
NodeEventSubscription SubscribeNodeLifecycleEvents(
    const base::Context& ctx, std::shared_ptr<runshared::NodeLifecycleService> nodes);

}  // namespace cv::runtime
