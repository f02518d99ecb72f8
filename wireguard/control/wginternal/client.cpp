#include "wireguard/control/wginternal/client.h"

namespace cv::wireguard::wginternal {

const base::Error ErrNotExist = base::Error::New("file does not exist");

}  // namespace cv::wireguard::wginternal
