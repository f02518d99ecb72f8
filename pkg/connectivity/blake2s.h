// Unkeyed BLAKE2s-256 (RFC 7693) of our own, for the content ids, which hash thousands of short
// texts per compile: many messages are hashed side by side, eight at a time on CPUs with AVX2.
// Stateless; safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace cv::connectivity {

inline constexpr std::size_t kBlake2sDigestSize = 32;
using Blake2sDigest = std::array<std::uint8_t, kBlake2sDigestSize>;

Blake2sDigest Blake2s256(std::string_view message);

// The digest of each message, in the same place of digests; the two spans have one size.
void Blake2s256Each(std::span<const std::string_view> messages, std::span<Blake2sDigest> digests);

}  // namespace cv::connectivity
