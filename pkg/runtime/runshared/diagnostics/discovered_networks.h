// The network component's record of the host's interfaces and default route, from a host
// network snapshot.
#pragma once

#include "pkg/platform/platnet/snapshot.h"
#include "pkg/runtime/runshared/records/network_records.h"

namespace cv::runshared {

// Interfaces in the snapshot's order (none: null); the default route with every member empty
// when the host has none.
DiscoveredNetworkFacts BuildDiscoveredNetworkFacts(const platnet::Snapshot& snapshot);

}  // namespace cv::runshared
