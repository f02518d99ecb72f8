// Reading one line of the user's answer to a prompt without leaving a thread blocked on input.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace cv::corva {

// One line from fd, up to and including "\n"; base::ErrEOF when the input ends before one. Waits on
// the input and on the end of ctx together: when ctx ends first its error is returned at once and
// nothing is left waiting. Reads byte by byte, so the input after the line stays unread for the
// next prompt.
base::Result<std::string> ReadLineWithContext(const base::Context& ctx, int fd);

}  // namespace cv::corva
