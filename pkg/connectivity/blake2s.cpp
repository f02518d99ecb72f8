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

void Mix(std::array<std::uint32_t, 16>& v, int a, int b, int c, int d, std::uint32_t x,
         std::uint32_t y) {
  v[a] += v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] += v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] += v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] += v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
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
  for (const std::array<std::uint8_t, 16>& s : kSigma) {
    Mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    Mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    Mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    Mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    Mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    Mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    Mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    Mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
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
  // Side by side pays once a few lanes are filled.
  if (messages.size() >= 3 && blake2s::HashEightWide(messages, digests)) return;
  blake2s::HashOneByOne(messages, digests);
}

}  // namespace cv::connectivity
