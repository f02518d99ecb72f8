// Base64 in the standard alphabet with padding (RFC 4648 section 4) and the URL alphabet
// without padding (section 5, as used for random tokens).
#pragma once

#include <cstddef>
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

// The length of Base64URLEncode's text of size bytes.
constexpr std::size_t Base64URLEncodedSize(std::size_t size) {
  return size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}
// Base64URLEncode's text written to out, cut to out's length: for texts kept in place, in an out
// Base64URLEncodedSize(data.size()) long.
void Base64URLEncodeTo(std::span<const std::uint8_t> data, std::span<char> out);

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace cv::base
