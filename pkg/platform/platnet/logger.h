// The package logger of platnet. It writes nothing until platform initialisation installs the
// "Underlay" logger; every operation is safe from any thread.
#pragma once

#include "logging/logger.h"

namespace cv::platnet {

void SetPackageLogger(logging::Logger logger);
logging::Logger PackageLogger();

}  // namespace cv::platnet
