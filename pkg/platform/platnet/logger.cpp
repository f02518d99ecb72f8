#include "pkg/platform/platnet/logger.h"

#include "logging/package_logger.h"

namespace cv::platnet {
namespace {

logging::PackageLogger& Package() {
  static logging::PackageLogger logger;
  return logger;
}

}  // namespace

logging::Logger PackageLogger() { return Package().Get(); }
void SetPackageLogger(logging::Logger logger) { Package().Set(std::move(logger)); }

}  // namespace cv::platnet
