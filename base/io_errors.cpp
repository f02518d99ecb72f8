#include "base/io_errors.h"

namespace cv::base {

const Error ErrNetClosed = Error::New("use of closed network connection");
const Error ErrEOF = Error::New("EOF");

}  // namespace cv::base
