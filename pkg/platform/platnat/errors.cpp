#include "pkg/platform/platnat/errors.h"

namespace cv::platnat {

const base::Error ErrInvalidRule = base::Error::New("invalid NAT rule");
const base::Error ErrUnsupportedProtocol = base::Error::New("unsupported NAT protocol");
const base::Error ErrFragmentedPacket = base::Error::New("NAT-required fragmented packet");
const base::Error ErrAllocationExhausted = base::Error::New("NAT allocation exhausted");
const base::Error ErrNoLiveMapping = base::Error::New("translated packet has no live NAT mapping");
const base::Error ErrInvalidPacket = base::Error::New("invalid packet for NAT translation");

}  // namespace cv::platnat
