#include "pkg/platform/platmasq/logger.h"

#include <utility>

#include "base/mutex.h"

namespace cv::platmasq {
namespace {

base::Mutex logger_mu;
logging::Logger& PackageLogger() {
  static logging::Logger logger GUARDED_BY(logger_mu);  // discards until installed
  return logger;
}

}  // namespace

logging::Logger Log() {
  base::MutexLock lock(logger_mu);
  return PackageLogger();
}

void SetLogger(logging::Logger logger) {
  base::MutexLock lock(logger_mu);
  PackageLogger() = std::move(logger);
}

}  // namespace cv::platmasq
