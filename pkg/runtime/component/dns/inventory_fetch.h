// The paged read of one peer's inventory of one target through the local network inventory
// service: pages of 200 devices, each checked against the request, at most 8192 devices, read
// again from the start (at most 4 attempts) while the provider's generation changes under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pkg/networkinventory/records.h"
#include "pkg/runtime/runshared/services/network_inventory_service.h"

namespace cv::component::dns {

inline constexpr std::int64_t kInventoryPageLimit = 200;
inline constexpr std::size_t kInventoryMirrorLimit = 8192;
inline constexpr int kInventoryFetchAttempts = 4;

// "network inventory generation changed during pagination".
extern const base::Error ErrInventoryGenerationChanged;

struct FetchedInventory {
  std::vector<networkinventory::Device> devices;
  std::uint64_t generation = 0;
};

base::Result<FetchedInventory> FetchNetworkInventoryView(
    const base::Context& ctx, runshared::NetworkInventoryService& service,
    const std::string& network_id, const std::string& domain, const std::string& provider_node_id,
    const std::string& target_id);

}  // namespace cv::component::dns
