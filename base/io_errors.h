// Errors that every stream and socket of the process shares, compared by identity.
#pragma once

#include "base/error.h"

namespace cv::base {

// An operation on a closed connection, socket or listener: "use of closed network connection".
extern const Error ErrNetClosed;
// The end of a stream: "EOF".
extern const Error ErrEOF;

}  // namespace cv::base
