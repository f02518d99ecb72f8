// What a relay connection needs of a WebSocket and of its timers, so that the connection runs on
// real sockets (connect.h) or on fakes in tests. Everything here runs on the connection's
// strand: callbacks are called there, and awaitables are awaited there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/relay/node_address.h"
#include "pkg/transport/transport.h"

namespace cv::relay {

// One open WebSocket to a relay server. At most one read and one write (messages or a ping)
// are outstanding at a time.
class WebSocket {
 public:
  struct Message {
    bool binary = false;
    std::size_t header_length = 0;  // bytes read into the header span
    std::size_t body_length = 0;    // bytes read into the body span
  };

  virtual ~WebSocket() = default;
  // Reads the next data message: its first bytes into header, the rest into body until it is
  // full; an over-long message's excess is read and dropped. Text messages are read likewise.
  virtual boost::asio::awaitable<base::Result<Message>> Read(std::span<std::uint8_t> header,
                                                             std::span<std::uint8_t> body) = 0;
  // Sends each span as one binary message, in order, and completes once all are handed to the
  // network (in as few writes as it can).
  virtual boost::asio::awaitable<base::Error> Write(
      std::span<const std::span<const std::uint8_t>> messages) = 0;
  // Sends a ping with an empty payload.
  virtual boost::asio::awaitable<base::Error> Ping() = 0;
  // Called on every pong.
  virtual void SetPongHandler(std::function<void()> on_pong) = 0;
  // Closes the network connection without a closing handshake; pending operations fail.
  virtual void Close() = 0;
};

struct ConnectRequest {
  std::string url;   // "wss://" + server + "/relay/v2" or "/relay/v1"
  std::string host;  // the server (the URL's authority)
  transport::IdentityConfig identity;
  NodeAddress address;  // this node's
  platnet::RouteChangeCallback on_route_changed;
  logging::Logger log;
  std::chrono::nanoseconds handshake_timeout{};  // covers dial, TLS and upgrade
  // The network manager whose dialer makes the underlay dial; none: the process's, if any.
  std::shared_ptr<platnet::Manager> network_manager;
  // For tests: runs on the strand once the TLS handshake has ended, whatever its outcome.
  std::function<void()> after_tls_handshake;
};

struct ConnectResult {
  std::unique_ptr<WebSocket> websocket;
  platnet::StopFunc stop_route_watch;  // none when no watch was started
};

// Opens a WebSocket on strand; ends early with ctx.
using ConnectFunc = std::function<boost::asio::awaitable<base::Result<ConnectResult>>(
    boost::asio::any_io_executor strand, ConnectRequest request, base::Context ctx)>;

// A re-armable one-shot timer whose expiry runs a callback on the strand. Start replaces a
// pending expiry; a stopped or replaced expiry never runs.
class ConnTimer {
 public:
  virtual ~ConnTimer() = default;
  virtual void Start(std::chrono::nanoseconds duration) = 0;
  // Whether an expiry was pending.
  virtual bool Stop() = 0;
};

using NewTimerFunc = std::function<std::unique_ptr<ConnTimer>(
    const boost::asio::any_io_executor& strand, std::function<void()> on_expiry)>;

// A steady_timer on strand.
std::unique_ptr<ConnTimer> NewStdConnTimer(const boost::asio::any_io_executor& strand,
                                           std::function<void()> on_expiry);

}  // namespace cv::relay
