// UDPNetConn: the NetConn of one bound, non-blocking overlay UDP socket, on the batched I/O of
// the tunnel's UDP bind: reads take many datagrams per recvmmsg, coalesced ones (UDP_GRO) split
// into the pooled buffers; writes go out with sendmmsg, runs of equal-size datagrams to one
// destination as one segmented send (UDP_SEGMENT). The reader waits for readability on the
// executor (async_wait), never blocking a thread.
#pragma once

#include <memory>

#include "base/result.h"
#include "logging/logger.h"
#include "pkg/ice/net_conn.h"

namespace cv::ice {

// Takes the socket (made non-blocking here, its buffers grown as the tunnel's bind grows its
// own, offloads on where the kernel has them); logs "Batch processing: %t", "UDP Tx offload: %t"
// and "UDP Rx offload: %t". A kernel that refuses a segmented send turns segmentation off for
// the socket, logging "UDP Tx offload: false".
base::Result<std::shared_ptr<NetConn>> NewUDPNetConn(int fd, logging::Logger log);

}  // namespace cv::ice
