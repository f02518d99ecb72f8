// UTF-8 decoding and encoding one code point at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cv::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  std::size_t width;  // 1 with kRuneError for an invalid byte

  bool Invalid() const { return rune == kRuneError && width == 1; }
};

// One UTF-8 sequence from the front of text (not empty). Overlong forms, surrogates and values
// past U+10FFFF are invalid, each of their bytes on its own.
Decoded DecodeRune(std::string_view text);

void AppendUTF8(std::string& out, char32_t r);

}  // namespace cv::base
