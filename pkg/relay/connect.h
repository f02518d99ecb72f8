// The real connect procedure of a relay connection: an underlay dial (through the network
// manager's dialer with a route watch when the process has one, else a plain resolve and
// connect), an HTTP CONNECT through the proxy that the environment names for the server
// (platnet/proxy_env.h), TLS with the node certificate towards "/relay/v2", and the WebSocket
// upgrade with the node's headers, all within the request's handshake limit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/result.h"
#include "pkg/relay/websocket.h"

namespace cv::relay {

boost::asio::awaitable<base::Result<ConnectResult>> ConnectRelayWebsocket(
    boost::asio::any_io_executor strand, ConnectRequest request, base::Context ctx);

}  // namespace cv::relay
