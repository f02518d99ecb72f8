// Eight messages side by side: state word i of every lane in one AVX2 register, each lane with
// its own counter and final flag. A lane whose message ends takes the next message waiting, so
// messages of unequal length keep the lanes filled; a lane with none left hashes a zero block
// whose result nobody reads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "pkg/connectivity/blake2s_paths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CV_BLAKE2S_EIGHT_WIDE 1
#endif

namespace cv::connectivity::blake2s {

#ifdef CV_BLAKE2S_EIGHT_WIDE
namespace {

constexpr std::size_t kLanes = 8;

using LaneWords = std::array<std::uint32_t, kLanes>;  // one word of every lane

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Load(const LaneWords& words) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(words.data()));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i RotateRight16(__m256i x) {
  const __m256i bytes = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                         0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return _mm256_shuffle_epi8(x, bytes);
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i RotateRight8(__m256i x) {
  const __m256i bytes = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2,
                                         3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  return _mm256_shuffle_epi8(x, bytes);
}

template <int kBits>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i RotateRight(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, kBits), _mm256_slli_epi32(x, 32 - kBits));
}

[[gnu::target("avx2"), gnu::always_inline]] inline void MixLanes(__m256i& a, __m256i& b, __m256i& c,
                                                                 __m256i& d, __m256i x, __m256i y) {
  a = _mm256_add_epi32(_mm256_add_epi32(a, b), x);
  d = RotateRight16(_mm256_xor_si256(d, a));
  c = _mm256_add_epi32(c, d);
  b = RotateRight<12>(_mm256_xor_si256(b, c));
  a = _mm256_add_epi32(_mm256_add_epi32(a, b), y);
  d = RotateRight8(_mm256_xor_si256(d, a));
  c = _mm256_add_epi32(c, d);
  b = RotateRight<7>(_mm256_xor_si256(b, c));
}

// Words first..first+7 of the lanes' blocks, word by word: an 8x8 transpose of 32-bit words.
[[gnu::target("avx2"), gnu::always_inline]] inline void LoadWords(
    const std::array<const unsigned char*, kLanes>& blocks, std::size_t first, __m256i* words) {
  __m256i rows[kLanes];
#pragma GCC unroll 8
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    rows[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[lane] + 4 * first));
  }
  // Pairs of lanes, then quads, each register holding words w and w+4.
  __m256i pairs[kLanes];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kLanes; i += 2) {
    pairs[i] = _mm256_unpacklo_epi32(rows[i], rows[i + 1]);
    pairs[i + 1] = _mm256_unpackhi_epi32(rows[i], rows[i + 1]);
  }
  __m256i quads[kLanes];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kLanes; i += 4) {
    quads[i] = _mm256_unpacklo_epi64(pairs[i], pairs[i + 2]);
    quads[i + 1] = _mm256_unpackhi_epi64(pairs[i], pairs[i + 2]);
    quads[i + 2] = _mm256_unpacklo_epi64(pairs[i + 1], pairs[i + 3]);
    quads[i + 3] = _mm256_unpackhi_epi64(pairs[i + 1], pairs[i + 3]);
  }
#pragma GCC unroll 8
  for (std::size_t w = 0; w < 4; ++w) {
    words[w] = _mm256_permute2x128_si256(quads[w], quads[w + 4], 0x20);
    words[w + 4] = _mm256_permute2x128_si256(quads[w], quads[w + 4], 0x31);
  }
}

struct LaneBlocks {
  std::array<const unsigned char*, kLanes> blocks;
  alignas(32) LaneWords count_low;
  alignas(32) LaneWords count_high;
  alignas(32) LaneWords last;  // all ones for a final block
};

[[gnu::target("avx2")]] void CompressLanes(std::array<LaneWords, 8>& h, const LaneBlocks& in) {
  __m256i m[16];
  LoadWords(in.blocks, 0, m);
  LoadWords(in.blocks, 8, m + 8);
  __m256i v[16];
  for (std::size_t i = 0; i < 8; ++i) {
    v[i] = Load(h[i]);
    v[i + 8] = _mm256_set1_epi32(static_cast<int>(kIV[i]));
  }
  v[12] = _mm256_xor_si256(v[12], Load(in.count_low));
  v[13] = _mm256_xor_si256(v[13], Load(in.count_high));
  v[14] = _mm256_xor_si256(v[14], Load(in.last));
#pragma GCC unroll 10
  for (const std::array<std::uint8_t, 16>& s : kSigma) {
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kMixWords.size(); ++i) {
      const std::array<std::uint8_t, 4>& w = kMixWords[i];
      MixLanes(v[w[0]], v[w[1]], v[w[2]], v[w[3]], m[s[2 * i]], m[s[2 * i + 1]]);
    }
  }
  for (std::size_t i = 0; i < 8; ++i) {
    const __m256i next = _mm256_xor_si256(Load(h[i]), _mm256_xor_si256(v[i], v[i + 8]));
    _mm256_store_si256(reinterpret_cast<__m256i*>(h[i].data()), next);
  }
}

[[gnu::target("avx2")]] void HashLanes(std::span<const std::string_view> messages,
                                       std::span<Blake2sDigest> digests) {
  static constexpr std::array<unsigned char, kBlockSize> kIdleBlock{};
  alignas(32) std::array<LaneWords, 8> h;  // h[word][lane]
  std::array<std::optional<MessageBlocks>, kLanes> lanes;
  std::array<std::size_t, kLanes> lane_message{};
  std::size_t next = 0;
  LaneBlocks in;
  for (;;) {
    bool busy = false;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      std::optional<MessageBlocks>& blocks = lanes[lane];
      if (!blocks && next < messages.size()) {
        blocks.emplace(messages[next]);
        lane_message[lane] = next++;
        for (std::size_t w = 0; w < h.size(); ++w) h[w][lane] = kInitialState[w];
      }
      if (!blocks) {
        in.blocks[lane] = kIdleBlock.data();
        in.count_low[lane] = in.count_high[lane] = in.last[lane] = 0;
        continue;
      }
      busy = true;
      in.blocks[lane] = blocks->Block();
      in.count_low[lane] = static_cast<std::uint32_t>(blocks->Count());
      in.count_high[lane] = static_cast<std::uint32_t>(blocks->Count() >> 32);
      in.last[lane] = blocks->AtLast() ? ~std::uint32_t{0} : 0;
    }
    if (!busy) return;
    CompressLanes(h, in);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      std::optional<MessageBlocks>& blocks = lanes[lane];
      if (!blocks) continue;
      if (!blocks->AtLast()) {
        blocks->Next();
        continue;
      }
      State state;
      for (std::size_t w = 0; w < state.size(); ++w) state[w] = h[w][lane];
      digests[lane_message[lane]] = DigestOf(state);
      blocks.reset();
    }
  }
}

}  // namespace
#endif

bool HashEightWide(std::span<const std::string_view> messages, std::span<Blake2sDigest> digests) {
#ifdef CV_BLAKE2S_EIGHT_WIDE
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (!supported) return false;
  HashLanes(messages, digests);
  return true;
#else
  (void)messages;
  (void)digests;
  return false;
#endif
}

}  // namespace cv::connectivity::blake2s
