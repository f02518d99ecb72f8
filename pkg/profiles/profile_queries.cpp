#include "pkg/profiles/profile_queries.h"

#include "pkg/networkinventory/error.h"
#include "pkg/runtime/runshared/records/runtime_info.h"

namespace cv::profiles {

bool ConnectionIsUp(const base::Context& ctx, runtime::RuntimeAPI& runtime) {
  base::Result<runshared::ConnectionInfo> info = runtime.GetConnectionInfo(ctx);
  return info.ok() && info->state == runshared::kConnectionStateUp;
}

base::Result<std::shared_ptr<runshared::NetworkInventoryService>> InventoryService(
    const ProfileTarget& target) {
  std::shared_ptr<runshared::NetworkInventoryService> service;
  if (target.context) service = target.context->network_inventory.Get();
  if (service) return service;
  return networkinventory::NewError(std::string(networkinventory::kErrorCodeInternal), true,
                                    "network inventory service is unavailable");
}

}  // namespace cv::profiles
