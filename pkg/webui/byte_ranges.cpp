#include "pkg/webui/byte_ranges.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include <algorithm>

namespace cv::webui {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A position: decimal digits only.
std::optional<std::uint64_t> ParsePosition(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string ByteRange::ContentRange(std::uint64_t size) const {
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

base::Result<std::vector<ByteRange>> ParseByteRanges(std::string_view header, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  const base::Error invalid = base::Error::New("invalid range");
  if (!header.starts_with(kUnit)) return invalid;
  header.remove_prefix(kUnit.size());
  bool dropped = false;
  while (true) {
    const std::size_t comma = header.find(',');
    const std::string_view spec = TrimBlanks(header.substr(0, comma));
    if (!spec.empty()) {
      const std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return invalid;
      const std::string_view first = TrimBlanks(spec.substr(0, dash));
      const std::string_view last = TrimBlanks(spec.substr(dash + 1));
      if (first.empty()) {
        // The final bytes: "-n".
        std::optional<std::uint64_t> count = ParsePosition(last);
        if (!count) return invalid;
        if (*count == 0 || size == 0) {
          dropped = true;
        } else {
          const std::uint64_t length = std::min(*count, size);
          ranges.push_back({size - length, length});
        }
      } else {
        std::optional<std::uint64_t> start = ParsePosition(first);
        if (!start) return invalid;
        std::optional<std::uint64_t> end;
        if (!last.empty()) {
          end = ParsePosition(last);
          if (!end || *end < *start) return invalid;
        }
        if (*start >= size) {
          dropped = true;
        } else {
          const std::uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (dropped && ranges.empty()) return base::Error::New(std::string(kNoOverlap));
  return ranges;
}

}  // namespace cv::webui
