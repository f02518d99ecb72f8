// The logger of a package that platform initialisation installs: discards everything until it
// is set. Safe to read and replace from any thread.
#pragma once

#include <mutex>
#include <utility>

#include "logging/logger.h"

namespace cv::logging {

class PackageLogger {
 public:
  Logger Get() const {
    std::lock_guard lock(mu_);
    return logger_;
  }
  void Set(Logger logger) {
    std::lock_guard lock(mu_);
    logger_ = std::move(logger);
  }

 private:
  mutable std::mutex mu_;
  Logger logger_;
};

}  // namespace cv::logging
