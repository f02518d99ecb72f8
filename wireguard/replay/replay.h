// The replay window of one transport keypair: an 8192-bit ring of received counters that accepts
// each counter at most once and refuses counters too far behind the newest. A Filter has no lock:
// only the peer's sequential receiver uses it, one message at a time.
#pragma once

#include <array>
#include <cstdint>

namespace cv::wireguard::replay {

class Filter {
 public:
  // Forgets every counter; a fresh filter is already reset.
  void Reset();

  // True exactly once for each acceptable counter below limit: not seen before and no more than
  // 8128 behind the newest counter accepted.
  bool ValidateCounter(std::uint64_t counter, std::uint64_t limit);

 private:
  static constexpr int kBlockBitLog = 6;
  static constexpr std::uint64_t kBlockBits = std::uint64_t{1} << kBlockBitLog;
  static constexpr std::uint64_t kRingBlocks = 128;
  // One block less than the ring, so the block being filled never aliases the oldest one judged.
  static constexpr std::uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  std::uint64_t last = 0;
  std::array<std::uint64_t, kRingBlocks> ring{};
};

}  // namespace cv::wireguard::replay
