// NetworkInventoryService: the devices behind the connectivity targets, offered by the network
// inventory component in the Context's NetworkInventory slot. Failures are network inventory
// Errors with a stable code and a retryable flag. Calls block until answered or ctx ends.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "pkg/networkinventory/records.h"

namespace cv::runshared {

class NetworkInventoryService {
 public:
  virtual ~NetworkInventoryService() = default;
  // A page of the devices this node's own inventory holds.
  virtual base::Result<networkinventory::LocalPage> ListLocalDevices(
      const base::Context& ctx, const networkinventory::LocalQuery& query) = 0;
  // A page of the devices behind another node's target, asked of that node.
  virtual base::Result<networkinventory::Page> QueryDevices(
      const base::Context& ctx, const networkinventory::Query& query) = 0;
};

}  // namespace cv::runshared
