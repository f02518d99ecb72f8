#include "wireguard/replay/replay.h"

namespace cv::wireguard::replay {

void Filter::Reset() {
  // The other blocks are cleared as the window moves over them.
  last = 0;
  ring[0] = 0;
}

bool Filter::ValidateCounter(std::uint64_t counter, std::uint64_t limit) {
  if (counter >= limit) return false;
  std::uint64_t block = counter >> kBlockBitLog;
  if (counter > last) {
    const std::uint64_t current = last >> kBlockBitLog;
    std::uint64_t distance = block - current;
    if (distance > kRingBlocks) distance = kRingBlocks;
    for (std::uint64_t i = current + 1; i <= current + distance; ++i) {
      ring[i % kRingBlocks] = 0;
    }
    last = counter;
  } else if (last - counter > kWindowSize) {
    return false;
  }
  block %= kRingBlocks;
  const std::uint64_t bit = std::uint64_t{1} << (counter % kBlockBits);
  const std::uint64_t old = ring[block];
  ring[block] = old | bit;
  return (old & bit) == 0;
}

}  // namespace cv::wireguard::replay
