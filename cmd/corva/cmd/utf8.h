// UTF-8 decoding of one code point at a time, for width and sanitising of outside text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cv::corva {

struct DecodedRune {
  char32_t code = 0;
  std::size_t size = 1;  // bytes used; 1 for an invalid byte
  bool valid = false;
};

// The first code point of a non-empty text. Overlong forms, surrogates and values beyond
// U+10FFFF are invalid, as is a truncated sequence.
DecodedRune DecodeRune(std::string_view text);

void AppendRune(std::string& out, char32_t code);

}  // namespace cv::corva
