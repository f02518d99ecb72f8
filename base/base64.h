// Base64 in the standard alphabet with padding (RFC 4648 section 4) and the URL alphabet
// without padding (section 5, as used for random tokens).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv::base {

using Bytes = std::vector<std::uint8_t>;

std::string Base64Encode(std::span<const std::uint8_t> data);
// Strict: padding required, no blanks, no URL-alphabet characters, zero trailing bits.
Result<Bytes> Base64Decode(std::string_view text);

std::string Base64URLEncode(std::span<const std::uint8_t> data);  // unpadded
Result<Bytes> Base64URLDecode(std::string_view text);            // unpadded

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace cv::base
