#include "pkg/platform/platnet/config.h"

namespace cv::platnet {
namespace {

constexpr base::Duration kDefaultRefreshInterval = std::chrono::seconds(2);
constexpr base::Duration kDefaultNotificationDebounce = std::chrono::milliseconds(250);

}  // namespace

Config Config::WithDefaults() const {
  Config config = *this;
  if (config.RefreshInterval < std::chrono::nanoseconds(1)) {
    config.RefreshInterval = kDefaultRefreshInterval;
  }
  if (!config.DefaultRouteTarget.IsValid()) {
    config.DefaultRouteTarget = base::AddrFrom4({1, 1, 1, 1});
  }
  if (config.NotificationDebounce < std::chrono::nanoseconds(1)) {
    config.NotificationDebounce = kDefaultNotificationDebounce;
  }
  return config;
}

Config DefaultConfig() { return Config{}.WithDefaults(); }

}  // namespace cv::platnet
