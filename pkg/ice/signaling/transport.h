// TCPTransport: the TCP the signaling service listens and dials on, as coroutines. The node's
// transport is the in-tunnel stack (StackTCPTransport); tests use the host's TCP
// (HostTCPTransport). Operations complete on the awaiting coroutine's executor; contexts carry
// deadlines (the service's clock) and cancellation, and end an operation with the context's
// error. A closed connection or listener fails with base::ErrNetClosed, the peer's end of stream
// with base::ErrEOF. Arguments are references: await the operations at once, keeping them alive.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/platform/platstack/directions.h"

namespace cv::signaling {

using platstack::Direction;

// The TCP port of the service on every tunnel address.
inline constexpr std::uint16_t kSignalingPort = 21820;

class TCPConn {
 public:
  virtual ~TCPConn() = default;
  // At least one byte, or an error.
  virtual boost::asio::awaitable<base::Result<std::size_t>> Read(const base::Context& ctx,
                                                                 std::span<std::uint8_t> buf) = 0;
  // All of data, or an error.
  virtual boost::asio::awaitable<base::Error> Write(const base::Context& ctx,
                                                    std::span<const std::uint8_t> data) = 0;
  // Ends the operations in progress; safe from any thread, later calls do nothing.
  virtual void Close() = 0;
  virtual base::AddrPort RemoteAddr() const = 0;
  // Whether this is an operating-system TCP connection, which then probes an idle peer every
  // period (the in-tunnel stack's connections are not: the protocol's pings keep them alive).
  virtual bool EnableKeepAlive(base::Duration period) = 0;
};

class TCPListener {
 public:
  virtual ~TCPListener() = default;
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<TCPConn>>> Accept() = 0;
  // Ends a waiting Accept with base::ErrNetClosed; safe from any thread.
  virtual void Close() = 0;
};

class TCPTransport {
 public:
  virtual ~TCPTransport() = default;
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<TCPConn>>> DialTCP(
      const base::Context& ctx, const base::Addr& local, const base::AddrPort& remote,
      Direction direction) = 0;
  virtual base::Result<std::unique_ptr<TCPListener>> ListenTCP(
      const base::Context& ctx, const base::AddrPort& local,
      const std::vector<Direction>& directions) = 0;
};

}  // namespace cv::signaling
