// Protocol constants of the WireGuard standard that bound a keypair's life and pace the
// handshake, under the standard's names. They are measured on the engine's monotonic Clock; only
// TAI64N stamps use wall time.
#pragma once

#include <chrono>
#include <cstdint>

#include "wireguard/device/clock.h"

namespace cv::wireguard::device {

inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kRejectAfterMessages =
    UINT64_MAX - (std::uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);
// At most 50 initiations per second are accepted from one peer.
inline constexpr auto kHandshakeInitiationRate = std::chrono::milliseconds(20);

}  // namespace cv::wireguard::device
