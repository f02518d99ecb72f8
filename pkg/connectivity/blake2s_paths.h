// The two ways Blake2s256Each hashes: one message after another, and eight side by side in the
// 32-bit lanes of AVX2 registers. Blake2s256Each picks one by the CPU; tests run both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "pkg/connectivity/blake2s.h"

namespace cv::connectivity::blake2s {

inline constexpr std::size_t kBlockSize = 64;
inline constexpr int kRounds = 10;

inline constexpr std::array<std::uint32_t, 8> kIV = {
    0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The message words each round takes, in the order its eight mixes take them.
inline constexpr std::array<std::array<std::uint8_t, 16>, kRounds> kSigma = {{
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
}};

// The working words each of a round's eight mixes takes, in order; mix i also takes the message
// words the round's sigma row names at 2i and 2i+1.
inline constexpr std::array<std::array<std::uint8_t, 4>, 8> kMixWords = {{
    {0, 4, 8, 12},
    {1, 5, 9, 13},
    {2, 6, 10, 14},
    {3, 7, 11, 15},
    {0, 5, 10, 15},
    {1, 6, 11, 12},
    {2, 7, 8, 13},
    {3, 4, 9, 14},
}};

// The first state word of an unkeyed hash with a 32-byte digest: the parameter block's first
// word (digest length 32, key length 0, fanout 1, depth 1) mixed into the IV.
inline constexpr std::uint32_t kFirstWord = kIV[0] ^ 0x01010000u ^ kBlake2sDigestSize;

using State = std::array<std::uint32_t, 8>;
inline constexpr State kInitialState = {kFirstWord, kIV[1], kIV[2], kIV[3],
                                        kIV[4],     kIV[5], kIV[6], kIV[7]};

// The state words in little-endian order.
inline Blake2sDigest DigestOf(const State& h) {
  Blake2sDigest digest;
  for (std::size_t i = 0; i < h.size(); ++i) {
    for (std::size_t byte = 0; byte < 4; ++byte) {
      digest[4 * i + byte] = static_cast<std::uint8_t>(h[i] >> (8 * byte));
    }
  }
  return digest;
}

// The blocks of one message in order: all but the last read in place, the last (empty for an
// empty message) copied and padded with zeros. Not to be moved while in use.
class MessageBlocks {
 public:
  explicit MessageBlocks(std::string_view message) : message_(message) { PadIfLast(); }
  bool AtLast() const { return message_.size() - offset_ <= kBlockSize; }
  const unsigned char* Block() const {
    return AtLast() ? padded_.data()
                    : reinterpret_cast<const unsigned char*>(message_.data()) + offset_;
  }
  // The message bytes up to the end of this block, padding not counted.
  std::uint64_t Count() const { return AtLast() ? message_.size() : offset_ + kBlockSize; }
  void Next() {
    offset_ += kBlockSize;
    PadIfLast();
  }

 private:
  void PadIfLast() {
    if (!AtLast()) return;
    padded_.fill(0);
    if (message_.size() > offset_) {
      std::memcpy(padded_.data(), message_.data() + offset_, message_.size() - offset_);
    }
  }

  std::string_view message_;
  std::size_t offset_ = 0;
  std::array<unsigned char, kBlockSize> padded_;
};

// Both take spans of one size.
void HashOneByOne(std::span<const std::string_view> messages, std::span<Blake2sDigest> digests);
// False, with nothing written, when the CPU (or the build's target) has no AVX2.
bool HashEightWide(std::span<const std::string_view> messages, std::span<Blake2sDigest> digests);

}  // namespace cv::connectivity::blake2s
