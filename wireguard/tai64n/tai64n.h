// TAI64N timestamps as WireGuard handshake initiations carry them: 8 bytes of TAI64 seconds and
// 4 bytes of nanoseconds, both big-endian, with the low 24 bits of the nanoseconds cleared so the
// stamp does not reveal the local clock's fine timing. Timestamps are plain values.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cv::wireguard::tai64n {

inline constexpr std::size_t kTimestampSize = 12;

struct Timestamp : std::array<std::uint8_t, kTimestampSize> {
  // Whether this stamp is strictly later than other (equal stamps are not).
  bool After(const Timestamp& other) const;
  // The instant in the local time zone, "2006-01-02 15:04:05.999999999 -0700 MST"; for logs.
  std::string String() const;
};

// The stamp of the system clock's current time.
Timestamp Now();
// The stamp of a given instant.
Timestamp FromTime(std::chrono::system_clock::time_point time);

}  // namespace cv::wireguard::tai64n
