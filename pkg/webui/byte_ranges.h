// The "Range" request header of byte ranges ("bytes=0-9,20-,-5").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv::webui {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  // "bytes first-last/size".
  std::string ContentRange(std::uint64_t size) const;
};

// Set on the error of a range set none of whose ranges lies within the content.
inline constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// The ranges of header for content of size bytes, in the order given; empty for an empty
// header. Ranges that begin at or after the end are dropped (all of them: kNoOverlap); a last
// position past the end is cut to it. A malformed header gives "invalid range".
base::Result<std::vector<ByteRange>> ParseByteRanges(std::string_view header, std::uint64_t size);

}  // namespace cv::webui
