// The logger of a package that platform initialisation installs: discards everything until it
// is set. Safe to read and replace from any thread.
#pragma once

#include <utility>

#include "base/mutex.h"
#include "logging/logger.h"

namespace cv::logging {

class PackageLogger {
 public:
  Logger Get() const {
    base::MutexLock lock(mu_);
    return logger_;
  }
  void Set(Logger logger) {
    base::MutexLock lock(mu_);
    logger_ = std::move(logger);
  }

 private:
  mutable base::Mutex mu_;
  Logger logger_;
};

}  // namespace cv::logging
