#include "base/chan.h"

namespace cv::base {

const Error ErrChanClosed = Error::New("channel closed");

}  // namespace cv::base
