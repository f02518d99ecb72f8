// `corva device list` and `corva device query`: the inventory this node keeps of its attached
// networks and the one a peer keeps behind a connectivity target, paged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cmd/corva/cmd/command.h"
#include "cmd/corva/cmd/spans.h"
#include "pkg/networkinventory/records.h"
#include "pkg/runtime/runshared/records/node_connectivity_view.h"

namespace cv::corva {

Command DeviceCommand();

struct InventoryRow {
  std::string network_label;
  networkinventory::Device device;
};

// "--offset must be at least 0", then "--limit must be from 1 to 200" (usage errors).
base::Error ValidateInventoryPage(std::int64_t offset, std::int64_t limit);
bool InventoryQueryNameMatches(std::string_view candidate, std::string_view text);
base::Result<runshared::NodeRef> ResolveDeviceQueryNode(
    const runshared::ConnectivitySnapshot& snapshot, std::string_view text);
base::Result<std::string> ResolveDeviceQueryTarget(const runshared::ConnectivitySnapshot& snapshot,
                                                   std::string_view text,
                                                   const runshared::NodeRef& node);
std::vector<std::string> CompleteDeviceQueryNodes(const runshared::ConnectivitySnapshot& snapshot,
                                                  const std::string& typed);
std::vector<std::string> CompleteDeviceQueryTargets(const runshared::ConnectivitySnapshot& snapshot,
                                                    const std::string& typed,
                                                    const runshared::NodeRef& node);

base::Error PrintLocalInventoryPage(const Writer& out, const networkinventory::LocalPage& page);
base::Error PrintPeerInventoryPage(const Writer& out, const networkinventory::Page& page);
base::Error PrintInventoryRows(const Writer& out, const std::vector<InventoryRow>& rows,
                               const networkinventory::PageInfo& page);

Span ColorizeInventoryDeviceState(std::string_view state);
std::string InventoryServicesLabel(std::string_view address,
                                   const std::vector<networkinventory::Service>& services);
Span ColorizeInventoryScan(const networkinventory::ScanSummary& scan);

}  // namespace cv::corva
