// The package logger of platmasq: discards everything until platform initialisation installs
// the "Masq" logger (instance "Platform"). Safe to read and replace from any thread.
#pragma once

#include "logging/logger.h"

namespace cv::platmasq {

// A copy of the current package logger.
logging::Logger Log();
void SetLogger(logging::Logger logger);

}  // namespace cv::platmasq
