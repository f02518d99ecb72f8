#include "pkg/platform/platmasq/logger.h"

#include <mutex>
#include <utility>

namespace cv::platmasq {
namespace {

std::mutex logger_mu;
logging::Logger& PackageLogger() {
  static logging::Logger logger;  // discards until installed
  return logger;
}

}  // namespace

logging::Logger Log() {
  std::lock_guard lock(logger_mu);
  return PackageLogger();
}

void SetLogger(logging::Logger logger) {
  std::lock_guard lock(logger_mu);
  PackageLogger() = std::move(logger);
}

}  // namespace cv::platmasq
