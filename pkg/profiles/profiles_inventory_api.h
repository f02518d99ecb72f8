// ProfilesNetworkInventoryAPI: the devices of a profile's local networks and those behind a
// node's connectivity target, paged, read by the inventory routes. A manager may lack this face;
// the routes then answer "not supported".
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "pkg/networkinventory/records.h"

namespace cv::profiles {

class ProfilesNetworkInventoryAPI {
 public:
  virtual ~ProfilesNetworkInventoryAPI() = default;
  virtual base::Result<networkinventory::LocalPage> ListProfileLocalNetworkInventoryDevices(
      const base::Context& ctx, const std::string& profile_id, std::int64_t offset,
      std::int64_t limit) = 0;
  virtual base::Result<networkinventory::Page> GetProfileTargetInventoryDevices(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      const connectivity::TargetID& target_id, std::int64_t offset, std::int64_t limit) = 0;
};

}  // namespace cv::profiles
