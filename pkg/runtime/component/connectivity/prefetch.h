// Asking the memory for the lines that a loop over large records will write next, so that a
// pass over many records does not wait on each in turn.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv::component::connectivity {

// Every line from first up to end, to be written.
inline void PrefetchForWriting(const void* first, const void* end) {
  constexpr std::uintptr_t kLine = 64;
  const auto from = reinterpret_cast<std::uintptr_t>(first) & ~(kLine - 1);
  for (std::uintptr_t at = from; at < reinterpret_cast<std::uintptr_t>(end); at += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(at), 1);
  }
}

// How many records ahead a loop asks.
inline constexpr std::size_t kPrefetchRecordsAhead = 8;

}  // namespace cv::component::connectivity
