#include "pkg/connectivity/blake2s.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "pkg/connectivity/blake2s_paths.h"

namespace cv::connectivity {
namespace blake2s {
namespace {

std::uint32_t LoadLittleEndian(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

[[gnu::always_inline]] inline void Mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                                       std::uint32_t& d, std::uint32_t x, std::uint32_t y) {
  a += b + x;
  d = std::rotr(d ^ a, 16);
  c += d;
  b = std::rotr(b ^ c, 12);
  a += b + y;
  d = std::rotr(d ^ a, 8);
  c += d;
  b = std::rotr(b ^ c, 7);
}

// count: the message bytes up to the end of this block, padding not counted.
void Compress(State& h, const unsigned char* block, std::uint64_t count, bool last) {
  std::array<std::uint32_t, 16> m;
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = LoadLittleEndian(block + 4 * i);
  std::array<std::uint32_t, 16> v;
  for (std::size_t i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIV[i];
  }
  v[12] ^= static_cast<std::uint32_t>(count);
  v[13] ^= static_cast<std::uint32_t>(count >> 32);
  if (last) v[14] = ~v[14];
#pragma GCC unroll 10
  for (const std::array<std::uint8_t, 16>& s : kSigma) {
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kMixWords.size(); ++i) {
      const std::array<std::uint8_t, 4>& w = kMixWords[i];
      Mix(v[w[0]], v[w[1]], v[w[2]], v[w[3]], m[s[2 * i]], m[s[2 * i + 1]]);
    }
  }
  for (std::size_t i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

Blake2sDigest HashOne(std::string_view message) {
  State h = kInitialState;
  MessageBlocks blocks(message);
  for (; !blocks.AtLast(); blocks.Next()) Compress(h, blocks.Block(), blocks.Count(), false);
  Compress(h, blocks.Block(), blocks.Count(), true);
  return DigestOf(h);
}

}  // namespace

void HashOneByOne(std::span<const std::string_view> messages, std::span<Blake2sDigest> digests) {
  for (std::size_t i = 0; i < messages.size(); ++i) digests[i] = HashOne(messages[i]);
}

}  // namespace blake2s

Blake2sDigest Blake2s256(std::string_view message) {
  Blake2sDigest digest;
  blake2s::HashOneByOne({&message, 1}, {&digest, 1});
  return digest;
}

void Blake2s256Each(std::span<const std::string_view> messages, std::span<Blake2sDigest> digests) {
  // Side by side pays from three messages on.
  if (messages.size() >= 3 && blake2s::HashEightWide(messages, digests)) return;
  blake2s::HashOneByOne(messages, digests);
}

}  // namespace cv::connectivity
