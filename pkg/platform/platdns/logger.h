// The package logger of platdns: discards everything until platform initialisation installs the
// "DNS" logger. Safe to read and replace from any thread.
#pragma once

#include "logging/logger.h"

namespace cv::platdns {

// A copy of the current package logger.
logging::Logger Log();
void SetLogger(logging::Logger logger);

}  // namespace cv::platdns
