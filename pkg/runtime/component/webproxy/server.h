// ProxyServer: the web proxy's HTTP or HTTPS server on all local addresses of one port, as
// coroutines on the process executor. Each connection reads its requests' headers within a
// limit, UI bodies up to a size; the chain decides, and a forwarded request streams to its
// service and back (a protocol switch, such as a WebSocket, is spliced both ways). Password
// checks run on the server's own two threads, never on the executor. At most max_connections
// are open at once; more are closed at once.
//
// Threads: Listen and Shutdown from one owner thread (the component's loop); everything else on
// the executor and the sign-in pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/runtime/component/webproxy/chain.h"

namespace cv::component::webproxy {

struct ServerOptions {
  std::uint16_t port = 0;  // 0: the system picks one
  std::string tls_cert;    // PEM files; both set: TLS
  std::string tls_key;
  std::size_t max_connections = 1024;
  base::Duration header_timeout = std::chrono::seconds(10);
  std::size_t ui_body_limit = 64 * 1024;
};

class ProxyServer {
 public:
  static base::Result<std::unique_ptr<ProxyServer>> Listen(
      ServerOptions options, std::shared_ptr<AuthorizationHandler> chain, logging::Logger log);
  virtual ~ProxyServer() = default;

  virtual std::uint16_t Port() const = 0;
  // Stops accepting, closes idle connections at once and the others once they finished or
  // grace has passed, and waits until every connection and password check has ended.
  virtual void Shutdown(base::Duration grace) = 0;
};

}  // namespace cv::component::webproxy
