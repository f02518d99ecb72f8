#include "pkg/platform/platnet/config.h"

namespace cv::platnet {
namespace {

constexpr base::Duration kDefaultRefreshInterval = std::chrono::seconds(2);
constexpr base::Duration kDefaultNotificationDebounce = std::chrono::milliseconds(250);

}  // namespace

Config Config::WithDefaults() const {
  Config config = *this;
  if (config.refresh_interval < std::chrono::nanoseconds(1)) {
    config.refresh_interval = kDefaultRefreshInterval;
  }
  if (!config.default_route_target.IsValid()) {
    config.default_route_target = base::AddrFrom4({1, 1, 1, 1});
  }
  if (config.notification_debounce < std::chrono::nanoseconds(1)) {
    config.notification_debounce = kDefaultNotificationDebounce;
  }
  return config;
}

Config DefaultConfig() { return Config{}.WithDefaults(); }

}  // namespace cv::platnet
