// The package logger of platrt: discards everything until platform initialisation installs the
// "Routing" logger (instance "Platform"). Safe to read and replace from any thread.
#pragma once

#include "logging/logger.h"

namespace cv::platrt {

// A copy of the current package logger.
logging::Logger Log();
void SetLogger(logging::Logger logger);

}  // namespace cv::platrt
