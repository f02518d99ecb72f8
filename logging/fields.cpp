// Text forms of key/value field values.
#include <cstdlib>

#include "logging/line_format.h"
#include "logging/logger.h"

namespace cv::logging::detail {
namespace {

// The length of the valid UTF-8 sequence at the start of text, 0 when it is not one.
std::size_t ValidSequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t size = 0;
  char32_t min = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    size = 2;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < size) return 0;
  char32_t code = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return size;
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  std::string quoted = "\"";
  while (!text.empty()) {
    const char c = text[0];
    std::size_t size = 1;
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          quoted += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else if ((size = ValidSequence(text)) == 0) {
          quoted += "\\ufffd";
          size = 1;
        } else {
          quoted.append(text.substr(0, size));
        }
    }
    text.remove_prefix(size);
  }
  quoted += '"';
  return quoted;
}

std::string SecondsText(std::chrono::nanoseconds duration) {
  const std::int64_t nanos = duration.count();
  const std::uint64_t magnitude =
      nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  std::string text = fmt::format("{}{}", nanos < 0 ? "-" : "", magnitude / 1'000'000'000);
  if (const std::uint64_t fraction = magnitude % 1'000'000'000; fraction != 0) {
    std::string digits = fmt::format("{:09d}", fraction);
    while (digits.back() == '0') digits.pop_back();
    text += '.';
    text += digits;
  }
  return text;
}

std::string TimeFieldText(std::chrono::system_clock::time_point time) { return TimeColumn(time); }

}  // namespace cv::logging::detail
