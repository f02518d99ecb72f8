// The signaling service's TCP over the in-tunnel stack: its asynchronous accept, dial, read and
// write, awaited by the service's coroutines.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "pkg/ice/signaling/transport.h"
#include "pkg/platform/platstack/stack.h"

namespace cv::signaling {

class StackTCPTransport final : public TCPTransport {
 public:
  explicit StackTCPTransport(std::shared_ptr<platstack::Stack> stack) : stack_(std::move(stack)) {}

  boost::asio::awaitable<base::Result<std::shared_ptr<TCPConn>>> DialTCP(
      const base::Context& ctx, const base::Addr& local, const base::AddrPort& remote,
      Direction direction) override;
  base::Result<std::unique_ptr<TCPListener>> ListenTCP(
      const base::Context& ctx, const base::AddrPort& local,
      const std::vector<Direction>& directions) override;

 private:
  const std::shared_ptr<platstack::Stack> stack_;
};

}  // namespace cv::signaling
