// Random credentials and tie-breakers, from a cryptographic source. A failing source is an
// error, never a zero or predictable value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "pkg/ice/signaling/message.h"

namespace cv::signaling {

// Fills the buffer or fails.
using RandomSource = std::function<base::Error(std::span<std::uint8_t>)>;

// OpenSSL's generator: "random source failed: %s" with OpenSSL's reason.
base::Error OpenSSLRandom(std::span<std::uint8_t> out);

// n random bytes as 2n lower-case hexadecimal digits.
base::Result<std::string> RandomHex(const RandomSource& source, std::size_t n);
// A 16-digit ufrag and a 32-digit password.
base::Result<Credentials> RandomCredentials(const RandomSource& source);
// 8 random bytes, big-endian; drawn again while 0.
base::Result<std::uint64_t> RandomNonZeroUint64(const RandomSource& source);

}  // namespace cv::signaling
