// The client's side of WebSocket data framing (RFC 6455): one unfragmented binary message,
// masked with a 4-byte key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace cv::relay {

// The encoded size of a masked binary message of payload_size bytes.
std::size_t MaskedBinaryFrameSize(std::size_t payload_size);

// Writes the frame of payload, masked with key, into out (of MaskedBinaryFrameSize bytes).
void EncodeMaskedBinaryFrame(std::span<const std::uint8_t> payload,
                             std::array<std::uint8_t, 4> key, std::span<std::uint8_t> out);

}  // namespace cv::relay
