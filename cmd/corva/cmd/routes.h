// `corva routes`: the host routes the current corva's runtime applied, masked or excluded.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cmd/corva/cmd/command.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"

namespace cv::corva {

Command RoutesCommand();

struct IncludedRouteDisplayRow {
  std::string destination;
  std::string status;
  std::string interface_name;
  std::string next_hop;
  std::string peer_node_id;
  std::string peer_node;
  bool active = false;
};

// "all", "include" or "exclude"; at most one word.
base::Result<std::string> ParseRouteFilter(const std::vector<std::string>& args);
// Destination (CompareRouteDestinations), active first, then peer id, next hop, interface.
int CompareIncludedRouteDisplayRows(const IncludedRouteDisplayRow& a,
                                    const IncludedRouteDisplayRow& b);
base::Error PrintRoutesTo(const Writer& out, const std::string& filter,
                          const runshared::RoutesSnapshot& snapshot);

}  // namespace cv::corva
