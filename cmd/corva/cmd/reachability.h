// `corva reachability`: the outbound destinations the current corva can reach now or by
// selecting a target, one row per destination address.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/corva/cmd/command.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"

namespace cv::corva {

Command ReachabilityCommand();

struct ReachabilityRow {
  std::string id;
  std::string status;
  std::string address;
  std::string source;
  std::string destination;
  std::string peer_node;
  std::string target;
  std::string target_sort;
  std::string policies;
};

std::vector<ReachabilityRow> ReachabilityRows(const std::vector<runshared::SecurityRoute>& routes,
                                              bool all);
// Trimmed, blank ones dropped, sorted by CompareReachabilityAddresses, repeats dropped.
std::vector<std::string> NormalizedReachabilityAddresses(const std::vector<std::string>& prefixes);
int CompareReachabilityRows(const ReachabilityRow& a, const ReachabilityRow& b);
base::Error PrintReachabilityTo(const Writer& out,
                                const std::vector<runshared::SecurityRoute>& routes, bool all);

}  // namespace cv::corva
