// The signaling service's TCP over the host's sockets (Asio), for tests and tools that run the
// service without a tunnel. Directions do not apply to host sockets and are ignored.
#pragma once

#include <memory>
#include <vector>

#include "pkg/ice/signaling/transport.h"

namespace cv::signaling {

class HostTCPTransport final : public TCPTransport {
 public:
  // Binds dials to the local address, so the peer sees the connection come from it.
  boost::asio::awaitable<base::Result<std::shared_ptr<TCPConn>>> DialTCP(
      const base::Context& ctx, const base::Addr& local, const base::AddrPort& remote,
      Direction direction) override;
  base::Result<std::unique_ptr<TCPListener>> ListenTCP(
      const base::Context& ctx, const base::AddrPort& local,
      const std::vector<Direction>& directions) override;
};

}  // namespace cv::signaling
