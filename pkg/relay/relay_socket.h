// The options of a relay connection's TCP socket, set once it is connected.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace cv::relay {

// The unsent bytes past which the kernel takes no more writes on a relay socket: about one write
// of queued messages (the write under way may go a little past it).
inline constexpr int kRelayUnsentBytesLimit = 16 * 1024;

// Turns Nagle's algorithm off, as WebSocket clients do: every write leaves at once instead of its
// last partial segment waiting for the relay to acknowledge the data before it. And limits the
// unsent bytes to kRelayUnsentBytesLimit: a backlog waits in the connection's own bounded queue,
// where a full queue turns writers away, and not in megabytes of socket buffer that delay every
// later message and ping, and that the relay's acknowledgements would release a burst at a time.
base::Error SetRelaySocketOptions(boost::asio::ip::tcp::socket& socket);

}  // namespace cv::relay
