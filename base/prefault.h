// Fresh memory about to be written in full: its pages mapped in one call rather than by a fault
// on the first write to each, which costs several microseconds a page on some virtual machines.
#pragma once

#include <cstddef>

namespace cv::base {

// Below this, a few faults cost less than the call.
inline constexpr std::size_t kPrefaultMinBytes = std::size_t{256} << 10;

// Maps the whole pages inside [data, data + bytes) writable, as a write to each would, leaving
// their contents as they are. Buffers below kPrefaultMinBytes, and kernels without the call, are
// left to fault as usual.
void PrefaultForWrite(void* data, std::size_t bytes);

}  // namespace cv::base
