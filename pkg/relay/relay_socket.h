// The options of a relay connection's TCP socket, set once it is connected.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace cv::relay {

// Turns Nagle's algorithm off, as WebSocket clients do: every write leaves at once instead of its
// last partial segment waiting for the relay to acknowledge the data before it, which would hold
// small datagrams back and let the relay's acknowledgements pace the sending.
base::Error SetRelaySocketOptions(boost::asio::ip::tcp::socket& socket);

}  // namespace cv::relay
