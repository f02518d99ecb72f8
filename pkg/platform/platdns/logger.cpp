#include "pkg/platform/platdns/logger.h"

#include "logging/package_logger.h"

namespace cv::platdns {
namespace {

logging::PackageLogger& Package() {
  static logging::PackageLogger logger;
  return logger;
}

}  // namespace

logging::Logger Log() { return Package().Get(); }
void SetLogger(logging::Logger logger) { Package().Set(std::move(logger)); }

}  // namespace cv::platdns
