// UDPNetConn: the NetConn of one bound, non-blocking overlay UDP socket. Reads take up to a
// whole batch per recvmmsg straight into the pooled buffers; writes of several datagrams go out
// with sendmmsg. The reader waits for readability on the executor (async_wait), never blocking
// a thread.
#pragma once

#include <memory>

#include "base/result.h"
#include "logging/logger.h"
#include "pkg/ice/net_conn.h"

namespace cv::ice {

// Takes the socket (made non-blocking here); logs "Batch processing: %t", "UDP Tx offload: %t"
// and "UDP Rx offload: %t".
base::Result<std::shared_ptr<NetConn>> NewUDPNetConn(int fd, logging::Logger log);

}  // namespace cv::ice
