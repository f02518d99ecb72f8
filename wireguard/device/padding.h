// Transport padding: the content of a data message is padded with zero bytes to a multiple of
// 16, but never beyond the MTU, so that packet sizes leak less, and never past the largest
// content a message buffer holds (kMaxContentSize).
#pragma once

#include <cstddef>

namespace cv::wireguard::device {

inline constexpr std::size_t kPaddingMultiple = 16;

// The zero bytes added to a packet of length size on a device of the given MTU (0: no MTU); 0
// for a packet that fills the buffer already.
std::size_t CalculatePaddingSize(std::size_t size, std::size_t mtu);

}  // namespace cv::wireguard::device
