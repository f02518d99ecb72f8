#include "pkg/platform/platrt/logger.h"

#include "logging/package_logger.h"

namespace cv::platrt {
namespace {

logging::PackageLogger& Package() {
  static logging::PackageLogger logger;
  return logger;
}

}  // namespace

logging::Logger Log() { return Package().Get(); }
void SetLogger(logging::Logger logger) { Package().Set(std::move(logger)); }

}  // namespace cv::platrt
