#include "wireguard/tai64n/tai64n.h"

#include <fmt/format.h>

#include <cstring>
#include <ctime>

namespace cv::wireguard::tai64n {
namespace {

// TAI64 labels second s of the Unix epoch as 2^62 + 10 + s (leap seconds not counted).
constexpr std::uint64_t kTai64Base = (std::uint64_t{1} << 62) + 10;
constexpr std::uint32_t kWhitenerMask = 0x1000000 - 1;

std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

std::uint32_t LoadBigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void StoreBigEndian(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// "15:04:05.999999999": the fraction without trailing zeros, and no dot when it is zero.
std::string Fraction(std::uint32_t nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09d}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

}  // namespace

bool Timestamp::After(const Timestamp& other) const {
  return std::memcmp(data(), other.data(), kTimestampSize) > 0;
}

std::string Timestamp::String() const {
  const auto seconds = static_cast<std::time_t>(LoadBigEndian64(data()) - kTai64Base);
  const std::uint32_t nanos = LoadBigEndian32(data() + 8);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    return fmt::format("TAI64N({} s, {} ns)", static_cast<std::int64_t>(seconds), nanos);
  }
  const long offset = local.tm_gmtoff;
  const long offset_abs = offset < 0 ? -offset : offset;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d} {}",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, Fraction(nanos), offset < 0 ? '-' : '+',
                     offset_abs / 3600, offset_abs / 60 % 60,
                     local.tm_zone != nullptr ? local.tm_zone : "");
}

Timestamp FromTime(std::chrono::system_clock::time_point time) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  std::int64_t seconds = since_epoch.count() / 1'000'000'000;
  std::int64_t nanos = since_epoch.count() % 1'000'000'000;
  if (nanos < 0) {
    --seconds;
    nanos += 1'000'000'000;
  }
  Timestamp stamp;
  StoreBigEndian(stamp.data(), kTai64Base + static_cast<std::uint64_t>(seconds), 8);
  StoreBigEndian(stamp.data() + 8, static_cast<std::uint32_t>(nanos) & ~kWhitenerMask, 4);
  return stamp;
}

Timestamp Now() { return FromTime(std::chrono::system_clock::now()); }

}  // namespace cv::wireguard::tai64n
