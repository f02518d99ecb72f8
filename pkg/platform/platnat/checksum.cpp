#include "pkg/platform/platnat/checksum.h"

#include <bit>
#include <cstring>

namespace cv::platnat {
namespace {

std::uint16_t Fold(std::uint64_t sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t ReadBE16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace

std::uint16_t OnesComplementSum(platpacket::ByteView bytes) {
  // Eight bytes at a time in native order with end-around carry; the one's complement sum of
  // byte-swapped words is the byte-swapped sum, so one swap at the end gives the big-endian sum.
  std::uint64_t wide = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof(word));
    wide += word;
    if (wide < word) ++wide;
  }
  std::uint16_t folded = Fold((wide & 0xFFFFFFFF) + (wide >> 32));
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<std::uint16_t>(folded << 8 | folded >> 8);
  }
  std::uint64_t sum = folded;
  for (; i + 2 <= bytes.size(); i += 2) sum += ReadBE16(bytes.data() + i);
  if (i < bytes.size()) sum += static_cast<std::uint64_t>(bytes[i]) << 8;
  return Fold(sum);
}

void RepairIPv4HeaderChecksum(std::span<std::uint8_t> header) {
  if (header.size() < 20) return;
  const std::size_t length = static_cast<std::size_t>(header[0] & 0x0F) * 4;
  if (length < 20 || length > header.size()) return;
  header[10] = 0;
  header[11] = 0;
  const std::uint16_t checksum = ~OnesComplementSum(header.first(length));
  header[10] = static_cast<std::uint8_t>(checksum >> 8);
  header[11] = static_cast<std::uint8_t>(checksum);
}

std::uint16_t TransportChecksum(platpacket::ByteView ipv4, std::uint8_t protocol,
                                platpacket::ByteView transport) {
  std::uint64_t sum = OnesComplementSum(ipv4.subspan(12, 8));
  sum += protocol;
  sum += transport.size();
  sum += OnesComplementSum(transport);
  return static_cast<std::uint16_t>(~Fold(sum));
}

std::uint16_t UpdateChecksum(std::uint16_t checksum, std::initializer_list<WordList> lists) {
  if (lists.size() % 2 != 0) return checksum;
  for (auto it = lists.begin(); it != lists.end(); it += 2) {
    if (it[0].size() != it[1].size()) return checksum;
  }
  std::uint32_t sum = static_cast<std::uint16_t>(~checksum);
  for (auto it = lists.begin(); it != lists.end(); it += 2) {
    for (std::size_t i = 0; i < it[0].size(); ++i) {
      sum += static_cast<std::uint16_t>(~it[0][i]);
      sum = (sum & 0xFFFF) + (sum >> 16);
      sum += it[1][i];
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
  }
  return static_cast<std::uint16_t>(~Fold(sum));
}

}  // namespace cv::platnat
