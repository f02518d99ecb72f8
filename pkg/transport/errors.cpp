#include "pkg/transport/errors.h"

namespace cv::transport {

const base::Error ErrNotOpen = base::Error::New("not open");
const base::Error ErrAlreadyOpen = base::Error::New("already open");
const base::Error ErrAlreadyExists = base::Error::New("already exists");
const base::Error ErrPortInUse = base::Error::New("port is already in use");
const base::Error ErrNoDirectPath = base::Error::New("no direct path available");
const base::Error ErrRelayClientClosed = base::Error::New("relay client is closed");
const base::Error ErrNoRelayPath = base::Error::New("no relay path available");

}  // namespace cv::transport
