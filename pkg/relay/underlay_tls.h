// What the relay connections and the region probes share of their connection set-up: authority
// parsing, error texts that prefer the context's, the node certificate on a TLS context, the
// server name and verification target of a TLS stream, and blocking dials moved off the
// executor onto the dial threads, whose sockets then move onto the strand.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "pkg/platform/platnet/conn.h"
#include "pkg/relay/dial_pool.h"
#include "pkg/transport/transport.h"

namespace cv::relay {

struct Endpoint {
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // host:port as dialled
};

// The endpoint of a host (an IPv6 address without brackets) and port.
Endpoint MakeEndpoint(std::string host, std::string port);
// "host", "host:port", "[v6]" or "[v6]:port"; default_port when none is given.
Endpoint ParseAuthority(std::string_view authority, std::string_view default_port);

// The context's error once it has ended (it closed the socket), else the code's message.
base::Error ErrorOf(const boost::system::error_code& ec, const base::Context& ctx);

// Presents the identity's node certificate, with its chain and key, as the client certificate.
base::Error UseNodeCertificate(boost::asio::ssl::context& tls,
                               const transport::IdentityConfig& identity);

// Server name indication for a host name, and the name or address the peer's certificate must
// carry.
void SetTlsPeerName(SSL* ssl, const std::string& host);

// Moves the dialled connection's socket into socket, an unopened socket of the strand. The
// connection keeps what the dial took for it: its Close gives that back.
base::Error TakeDialledSocket(platnet::Conn& dialled, boost::asio::ip::tcp::socket& socket);

// Runs the blocking dial on a dial thread and resumes on strand with its result.
template <class T>
boost::asio::awaitable<T> DialOnDialThread(boost::asio::any_io_executor strand,
                                           std::function<T()> dial) {
  auto outcome = std::make_shared<std::optional<T>>();
  auto signal = std::make_shared<boost::asio::steady_timer>(
      strand, boost::asio::steady_timer::time_point::max());
  RunOnDialThread([=, dial = std::move(dial)] {
    T result = dial();
    boost::asio::post(strand, [=, result = std::move(result)]() mutable {
      outcome->emplace(std::move(result));
      signal->cancel();
    });
  });
  while (!outcome->has_value()) {
    co_await signal->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return std::move(**outcome);
}

}  // namespace cv::relay
