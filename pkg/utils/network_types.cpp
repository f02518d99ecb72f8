#include "pkg/utils/network_types.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace cv::utils {
namespace {

constexpr std::array<std::string_view, 13> kNetworkTypes = {
    "joined-lan", "served-lan", "wan",     "joined-wlan", "served-wlan", "mobile",  "vpn",
    "dmz",        "host",       "unknown", "other",       "internet",    "service",
};

}  // namespace

std::span<const std::string_view> NetworkTypes() { return kNetworkTypes; }

std::string NormalizeNetworkType(std::string_view text) {
  std::string type = base::ToLower(base::TrimSpace(text));
  if (type == "lan") return "joined-lan";
  if (type == "wlan") return "joined-wlan";
  return type;
}

bool IsValidNetworkType(std::string_view text) {
  return std::find(kNetworkTypes.begin(), kNetworkTypes.end(), text) != kNetworkTypes.end();
}

}  // namespace cv::utils
