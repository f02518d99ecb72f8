// The accept loop and the per-connection session of the server, over TCP, TLS or a unix
// socket. The accept loop refuses at once a connection past the bound or past its caller's share
// of it. Sessions read each request within the limits, run the root router's chain (on the
// executor or the handler pool), and write the answer; they end on a close, an error, a time-out
// or an exception, which ends no other session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "logging/logger.h"
#include "pkg/api/endpoint.h"
#include "pkg/api/router.h"
#include "pkg/api/server_limits.h"

namespace cv::api {

struct ListenerConfig {
  Endpoint endpoint;
  ServerLimits limits;
  const Router* root = nullptr;  // outlives the listener's Close
  logging::Logger log;
  // Single-user TCP: only the endpoint's own origin and the web-view origins may call (an
  // empty Origin passes).
  bool check_origin = false;
  // Multi-user: each connection learns its peer's uid (Request::peer).
  bool identify_peers = false;
  // HTTPS only.
  std::string tls_cert;
  std::string tls_key;
};

class Listener {
 public:
  // Binds and listens; nothing is accepted before Start.
  static base::Result<std::shared_ptr<Listener>> Open(ListenerConfig config);
  virtual ~Listener() = default;
  // Starts the accept loop on the executor.
  virtual void Start() = 0;
  // Stops accepting, ends every session (idle, reading, running a handler or a stream) and
  // waits until each has ended and the handler pool is done. Blocks: not on an executor thread.
  virtual void Close() = 0;
  virtual std::uint16_t Port() const = 0;
};

}  // namespace cv::api
