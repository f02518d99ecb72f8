// The seam between the uplink and its WebSocket connection: what the uplink asks of an open
// connection, what the connection reports back, and the connector that opens one. The real
// connector (DialController) dials over the underlay, speaks TLS and WebSocket with Beast; tests
// replace it with connections without sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/cryptography/x509_key_pair.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/platform/platnet/snapshot.h"

namespace cv::websocket {

// The largest incoming message; a larger one fails the read.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{32} << 20;

// What an open connection reports. Each runs on the connection's strand and must not block.
struct ConnectionHandlers {
  // One incoming text message (binary messages are dropped by the connection).
  std::function<void(std::string_view text)> on_text;
  // Asked after each message: true stops reading until ResumeReading.
  std::function<bool()> backlog_full;
  // The read failed; the connection is closed. Called once.
  std::function<void(const base::Error& err)> on_read_failed;
  // A keep-alive ping could not be written; the keep-alive ends.
  std::function<void(const base::Error& err)> on_ping_failed;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Writes one text message; blocks until written or the write deadline has closed the socket.
  // Never call it from the connection's strand.
  virtual base::Error WriteText(std::string text) = 0;
  // Closes the socket at once (no closing handshake); any thread, idempotent.
  virtual void Close() = 0;
  // Lets a reader stopped by backlog_full go on; any thread.
  virtual void ResumeReading() = 0;
};

// What a connection attempt needs.
struct DialTarget {
  std::string url;                                               // "wss://host[:port]/path"
  std::map<std::string, std::string> headers;                    // of the upgrade request
  std::shared_ptr<const cryptography::X509KeyPair> certificate;  // the only client certificate
  std::shared_ptr<platnet::Manager> manager;                     // null: dials fail
  platnet::RouteChangeCallback route_changed;  // called on the manager's watch thread
  logging::Logger log;
};

struct Dialed {
  std::shared_ptr<Connection> connection;
  platnet::StopFunc stop_watch;  // ends the route watch of the connection; may be empty
};

// Opens a connection, blocking until it is open, it failed or ctx ended; on failure nothing is
// left open or watched.
using Connector = std::function<base::Result<Dialed>(
    const base::Context& ctx, const DialTarget& target, ConnectionHandlers handlers)>;

// The real connector: the underlay dialer of target.manager (through the proxy that the
// environment names, platnet/proxy_env.h), TLS with the system's trusted roots and WebSocket. A
// refused upgrade carries the response's status line in its text.
base::Result<Dialed> DialController(const base::Context& ctx, const DialTarget& target,
                                    ConnectionHandlers handlers);

}  // namespace cv::websocket
