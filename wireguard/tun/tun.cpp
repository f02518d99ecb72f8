#include "wireguard/tun/tun.h"

#include "wireguard/tun/adapter.h"

namespace cv::wireguard::tun {

const base::Error ErrClosed = base::Error::New("file already closed");
const base::Error ErrTooManySegments = base::Error::New("too many segments");

const base::Error ErrNoMoreItems = base::Error::New("no more items");
const base::Error ErrSessionEnded = base::Error::New("session ended");
const base::Error ErrRingCorrupt = base::Error::New("ring corrupt");
const base::Error ErrRingFull = base::Error::New("send ring full");

}  // namespace cv::wireguard::tun
