// What the DNS listeners use of the in-tunnel stack, and the writer a listener hands the query
// handler with each query. TunnelStack wraps platstack::Stack (NewTunnelStack) so the listeners
// can be tested over in-memory sockets; its sockets are platstack's and safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platstack/conn.h"
#include "pkg/platform/platstack/directions.h"

namespace cv::platstack {
class Stack;
}

namespace cv::component::dns {

class TunnelStack {
 public:
  virtual ~TunnelStack() = default;
  virtual base::Result<std::unique_ptr<platstack::PacketConn>> ListenUDP(
      const base::Context& ctx, const base::AddrPort& local,
      const std::vector<platstack::Direction>& directions) = 0;
  virtual base::Result<std::unique_ptr<platstack::Listener>> ListenTCP(
      const base::Context& ctx, const base::AddrPort& local,
      const std::vector<platstack::Direction>& directions) = 0;
  // The stack object's identity, for the logs and to tell a new stack from the old one.
  virtual const void* Identity() const = 0;
};

// The stack behind a TunnelStack of platstack's; null for null.
std::shared_ptr<TunnelStack> NewTunnelStack(std::shared_ptr<platstack::Stack> stack);

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The address the query arrived on and its sender.
  virtual base::AddrPort LocalAddr() const = 0;
  virtual base::AddrPort RemoteAddr() const = 0;
  // "udp" or "tcp".
  virtual std::string Network() const = 0;
  // Writes one packed message.
  virtual base::Result<std::size_t> Write(std::span<const std::uint8_t> message) = 0;
};

}  // namespace cv::component::dns
