#include "pkg/relay/websocket_frame.h"

#include <cstring>

namespace cv::relay {
namespace {

constexpr std::uint8_t kFinBinary = 0x82;
constexpr std::uint8_t kMasked = 0x80;
constexpr std::size_t kKeySize = 4;

std::size_t LengthFieldSize(std::size_t payload_size) {
  if (payload_size < 126) return 0;
  return payload_size <= 0xffff ? 2 : 8;
}

}  // namespace

std::size_t MaskedBinaryFrameSize(std::size_t payload_size) {
  return 2 + LengthFieldSize(payload_size) + kKeySize + payload_size;
}

void EncodeMaskedBinaryFrame(std::span<const std::uint8_t> payload,
                             std::array<std::uint8_t, 4> key, std::span<std::uint8_t> out) {
  const std::size_t size = payload.size();
  std::uint8_t* p = out.data();
  *p++ = kFinBinary;
  switch (LengthFieldSize(size)) {
    case 0:
      *p++ = kMasked | static_cast<std::uint8_t>(size);
      break;
    case 2:
      *p++ = kMasked | 126;
      *p++ = static_cast<std::uint8_t>(size >> 8);
      *p++ = static_cast<std::uint8_t>(size);
      break;
    default:
      *p++ = kMasked | 127;
      for (int shift = 56; shift >= 0; shift -= 8) {
        *p++ = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> shift);
      }
  }
  std::memcpy(p, key.data(), kKeySize);
  p += kKeySize;
  // Eight bytes at a time with the key repeated, then the tail byte by byte.
  std::uint8_t key8[8];
  for (std::size_t i = 0; i < 8; ++i) key8[i] = key[i % kKeySize];
  std::uint64_t wide_key;
  std::memcpy(&wide_key, key8, 8);
  const std::uint8_t* in = payload.data();
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, in + i, 8);
    word ^= wide_key;
    std::memcpy(p + i, &word, 8);
  }
  for (; i < size; ++i) p[i] = in[i] ^ key[i % kKeySize];
}

}  // namespace cv::relay
