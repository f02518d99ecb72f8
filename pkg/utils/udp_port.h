// UDP port probes: whether a port can be bound, and the deterministic overlay port of a key.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace cv::utils {

// Whether a UDP socket can bind the port on the wildcard address. The probe is dual stack
// (IPv4 only where the host has no IPv6), so a port held by any UDP socket of either family,
// on any local address, counts as taken. The probe socket is closed at once.
bool IsUDPPortFree(std::uint16_t port);

// The first free port of [min, max], starting at a point derived from the BLAKE2s-256 digest of
// key and wrapping around to min, so the same key gets the same port while it stays free.
// Fails with "no free port found for <key>" when every port is taken, and for min > max.
base::Result<std::uint16_t> GetFreeUDPPortHash(std::string_view key, std::uint16_t min,
                                               std::uint16_t max);

}  // namespace cv::utils
