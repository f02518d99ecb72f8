#include "wireguard/device/control_message.h"

#include <boost/endian/conversion.hpp>
#include <stdexcept>

namespace cv::wireguard::device {

std::array<std::uint8_t, kProbeTokenSize> EncodeProbeToken(std::uint64_t token) {
  std::array<std::uint8_t, kProbeTokenSize> bytes;
  boost::endian::store_little_u64(bytes.data(), token);
  return bytes;
}

std::optional<std::uint64_t> DecodeProbeToken(std::span<const std::uint8_t> payload) {
  if (payload.size() != kProbeTokenSize) return std::nullopt;
  return boost::endian::load_little_u64(payload.data());
}

bool KeypairUsableForControl(const Keypair& keypair, Clock::time_point now) {
  return keypair.send_nonce.load() < kRejectAfterMessages &&
         now - keypair.created < kRejectAfterTime;
}

std::optional<std::uint64_t> TakeControlCounter(Keypair& keypair) {
  const std::uint64_t counter = keypair.send_nonce.fetch_add(1);
  if (counter >= kRejectAfterMessages) {
    keypair.send_nonce.store(kRejectAfterMessages);
    return std::nullopt;
  }
  return counter;
}

std::size_t SealControlMessage(Keypair& keypair, std::uint32_t type,
                               std::span<const std::uint8_t> payload, Clock::time_point now,
                               std::span<std::uint8_t, kMaxControlMessageSize> out) {
  if (payload.size() > kMaxControlPayloadSize) {
    throw std::invalid_argument("control payload larger than a probe token");
  }
  if (!KeypairUsableForControl(keypair, now)) return 0;
  const std::optional<std::uint64_t> counter = TakeControlCounter(keypair);
  if (!counter) return 0;
  const std::size_t size = kMessageTransportSize + payload.size();
  boost::endian::store_little_u32(out.data(), type);
  boost::endian::store_little_u32(out.data() + 4, keypair.remote_index);
  boost::endian::store_little_u64(out.data() + 8, *counter);
  keypair.send.Seal(out.subspan(kMessageTransportHeaderSize, payload.size() + kAeadTagSize),
                    *counter, payload);
  return size;
}

}  // namespace cv::wireguard::device
