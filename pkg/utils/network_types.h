// The network types that users and settings may give a network, with their aliases.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cv::utils {

// "joined-lan", "served-lan", "wan", "joined-wlan", "served-wlan", "mobile", "vpn", "dmz",
// "host", "unknown", "other", "internet", "service", in this order.
std::span<const std::string_view> NetworkTypes();

// Trimmed and lower-cased, with the aliases "lan" and "wlan" replaced by "joined-lan" and
// "joined-wlan"; any other text comes back in that trimmed lower-case form.
std::string NormalizeNetworkType(std::string_view text);

// Whether text is exactly one of NetworkTypes(); normalise first.
bool IsValidNetworkType(std::string_view text);

}  // namespace cv::utils
