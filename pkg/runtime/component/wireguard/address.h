// The tunnel adapter's address: the adapter keeps exactly one, whatever other programs put there.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/netip.h"

namespace cv::component::wireguard {

// Deletes every address of both families from the adapter with this LUID (on Linux its interface
// index; single failed deletions are ignored), then adds prefix. A failure to read the addresses
// or to add the new one is returned.
base::Error SetAdapterAddress(std::uint64_t luid, const base::Prefix& prefix);

}  // namespace cv::component::wireguard
