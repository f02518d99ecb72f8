// Texts for system errors in the agent's messages: the C library's description with a lower-case
// first letter ("no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cv::base {

std::string ErrnoText(int error_number);
std::string SignalText(int signal);
// "op: <ErrnoText(error_number)>".
Error SystemError(std::string_view op, int error_number);

}  // namespace cv::base
