#include "pkg/relay/connect.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/cryptography/tls_certificate.h"
#include "pkg/platform/platform.h"
#include "pkg/platform/platnet/dialer.h"
#include "pkg/platform/platnet/proxy_env.h"
#include "pkg/relay/coalescing_stream.h"
#include "pkg/relay/relay_socket.h"
#include "pkg/relay/underlay_tls.h"
#include "pkg/relay/websocket_frame.h"

namespace cv::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using TlsStream = ssl::stream<tcp::socket>;

// The WebSocket's closing handshake tears the TLS stream under the coalescing layer down.
void teardown(beast::role_type role, CoalescingStream<TlsStream>& stream,
              boost::system::error_code& ec) {
  beast::teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(beast::role_type role, CoalescingStream<TlsStream>& stream,
                    TeardownHandler&& handler) {
  beast::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

// Outside the anonymous namespace: the public coroutine's frame holds one (GCC rejects
// frames of external functions with fields of internal types).
struct HandshakeAttempt {
  base::Error error;
  int http_status = 0;  // set when the server declined the upgrade
};

namespace {

using Attempt = HandshakeAttempt;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Beast's own writes (pings, pongs, closes) and the data messages framed here all go through the
// coalescing layer, so a batch of messages leaves in one TLS write.
using Stream = websocket::stream<CoalescingStream<TlsStream>>;

// The TLS context and the stream over it, shared by the WebSocket and by a close that the
// handshake's end posts, which may run after the handshake has given up on them.
struct Link {
  Link(std::unique_ptr<ssl::context> tls_context, tcp::socket socket)
      : tls(std::move(tls_context)), stream(std::move(socket), *tls) {}
  std::unique_ptr<ssl::context> tls;  // outlives the stream that uses it
  Stream stream;
};

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(std::shared_ptr<Link> link, std::unique_ptr<platnet::Conn> dialled)
      : link_(std::move(link)),
        stream_(&link_->stream),
        dialled_(std::move(dialled)),
        mask_state_(RandomSeed()) {
    stream_->binary(true);
    stream_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && on_pong_) on_pong_();
    });
  }
  ~BeastWebSocket() override { Close(); }

  asio::awaitable<base::Result<Message>> Read(std::span<std::uint8_t> header,
                                              std::span<std::uint8_t> body) override {
    Message message;
    std::uint8_t scratch[512];
    do {
      // The header's rest and the body's in one read, so a whole message takes one.
      std::array<asio::mutable_buffer, 2> target{
          asio::buffer(header.data() + message.header_length,
                       header.size() - message.header_length),
          asio::buffer(body.data() + message.body_length, body.size() - message.body_length)};
      if (asio::buffer_size(target) == 0) {
        target[0] = asio::buffer(scratch);  // the excess of an over-long message
      }
      auto [ec, n] = co_await stream_->async_read_some(target, kAwait);
      if (ec) co_return base::Error::New(ec.message());
      const std::size_t to_header = std::min(n, header.size() - message.header_length);
      message.header_length += to_header;
      message.body_length += std::min(n - to_header, body.size() - message.body_length);
    } while (!stream_->is_message_done());
    message.binary = stream_->got_binary();
    co_return message;
  }

  asio::awaitable<base::Error> Write(
      std::span<const std::span<const std::uint8_t>> messages) override {
    CoalescingStream<TlsStream>& layer = stream_->next_layer();
    for (std::span<const std::uint8_t> message : messages) {
      EncodeMaskedBinaryFrame(message, NextMaskKey(),
                              layer.AppendSpace(MaskedBinaryFrameSize(message.size())));
    }
    const boost::system::error_code ec = co_await layer.Flush();
    co_return ec ? base::Error::New(ec.message()) : base::Error();
  }

  asio::awaitable<base::Error> Ping() override {
    auto [ec] = co_await stream_->async_ping({}, kAwait);
    co_return ec ? base::Error::New(ec.message()) : base::Error();
  }

  void SetPongHandler(std::function<void()> on_pong) override { on_pong_ = std::move(on_pong); }

  void Close() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*stream_).close(ignored);
    if (dialled_) {
      // Gives the route lease back; its socket was handed to the stream.
      dialled_->Close().IgnoreError();  // the socket itself is already closed above
      dialled_.reset();
    }
  }

 private:
  const std::shared_ptr<Link> link_;
  Stream* const stream_;
  std::unique_ptr<platnet::Conn> dialled_;
  std::function<void()> on_pong_;
  std::uint64_t mask_state_;

  static std::uint64_t RandomSeed() {
    std::random_device random;
    return (static_cast<std::uint64_t>(random()) << 32 | random()) | 1;  // never zero
  }

  // Masking keys from a xorshift generator seeded at random: masking only has to keep the bytes
  // on the wire unforeseeable to scripts, as with Beast's fast generator.
  std::array<std::uint8_t, 4> NextMaskKey() {
    mask_state_ ^= mask_state_ << 13;
    mask_state_ ^= mask_state_ >> 7;
    mask_state_ ^= mask_state_ << 17;
    const auto bits = static_cast<std::uint32_t>(mask_state_ >> 32);
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  }
};

asio::awaitable<base::Error> ProxyConnect(tcp::socket& socket, const Endpoint& target,
                                          const platnet::HttpProxy& proxy,
                                          const base::Context& ctx) {
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target.authority);
  if (!proxy.authorization.empty()) {
    request += fmt::format("Proxy-Authorization: {}\r\n", proxy.authorization);
  }
  request += "\r\n";
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), kAwait);
  (void)written;
  if (write_ec) co_return ErrorOf(write_ec, ctx);
  asio::streambuf response;
  auto [read_ec, n] = co_await asio::async_read_until(socket, response, "\r\n\r\n", kAwait);
  if (read_ec) co_return ErrorOf(read_ec, ctx);
  // The proxy speaks only after the tunnel is asked for, so nothing past the header is buffered.
  std::istream in(&response);
  std::string version;
  int status = 0;
  in >> version >> status;
  (void)n;
  if (status != 200) co_return base::Errorf("proxy refused CONNECT: status {}", status);
  co_return base::Error();
}

asio::awaitable<Attempt> Handshake(asio::any_io_executor strand, const ConnectRequest& request,
                                   const base::Context& ctx, ConnectResult& out) {
  const std::string_view url = request.url;
  const std::size_t path_at = url.find('/', std::string_view("wss://").size());
  const std::string path(url.substr(path_at));
  const Endpoint server = ParseAuthority(request.host, "443");
  base::Result<std::optional<platnet::HttpProxy>> proxy =
      platnet::ProxyFor(server.host, server.port, platnet::ProxyEnvironmentFromProcess());
  if (!proxy.ok()) co_return Attempt{proxy.error()};
  const Endpoint first_hop = *proxy ? MakeEndpoint((*proxy)->host, (*proxy)->port) : server;

  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code tls_setup_ec;
  tls->set_default_verify_paths(tls_setup_ec);  // honours SSL_CERT_FILE
  if (!tls_setup_ec) tls->set_verify_mode(ssl::verify_peer, tls_setup_ec);
  if (tls_setup_ec) co_return Attempt{base::Errorf("TLS set-up: {}", tls_setup_ec.message())};
  if (request.identity.node_certificate) {
    if (base::Error err = UseNodeCertificate(*tls, request.identity)) co_return Attempt{err};
  }

  // The dial: through the network manager's dialer, or Asio's own resolve and connect.
  tcp::socket socket(strand);
  std::unique_ptr<platnet::Conn> dialled;
  std::shared_ptr<platnet::Manager> manager =
      request.network_manager ? request.network_manager : platform::NetworkManager();
  if (manager) {
    // A named function: GCC mishandles temporaries inside a co_await expression.
    std::function<base::Result<platnet::DialResult>()> dial_fn =
        [manager, address = first_hop.authority, on_route_changed = request.on_route_changed, ctx] {
          return manager->Dialer()->DialWatchContext(ctx, "tcp", address, on_route_changed);
        };
    base::Result<platnet::DialResult> dial = co_await DialOnDialThread(strand, std::move(dial_fn));
    if (!dial.ok()) co_return Attempt{dial.error()};
    out.stop_route_watch = std::move(dial->stop_watch);
    request.log.Debugf("Relay socket to {} bound to underlay route: {}", first_hop.authority,
                       dial->route.BindingString());
    if (base::Error err = TakeDialledSocket(*dial->conn, socket)) co_return Attempt{err};
    dialled = std::move(dial->conn);
  } else {
    tcp::resolver resolver(strand);
    auto [resolve_ec, results] =
        co_await resolver.async_resolve(first_hop.host, first_hop.port, kAwait);
    if (resolve_ec) co_return Attempt{ErrorOf(resolve_ec, ctx)};
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, results, kAwait);
    (void)endpoint;
    if (connect_ec) co_return Attempt{ErrorOf(connect_ec, ctx)};
  }
  if (base::Error err = SetRelaySocketOptions(socket)) co_return Attempt{err};

  auto link = std::make_shared<Link>(std::move(tls), std::move(socket));
  Stream& stream = link->stream;
  // The context's end (Close, or the handshake limit) closes the socket under every step.
  base::DoneRegistration on_done = ctx.OnDone([strand, link] {
    asio::post(strand, [link] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(link->stream).close(ignored);
    });
  });
  tcp::socket& lowest = beast::get_lowest_layer(stream);

  if (*proxy) {
    if (base::Error err = co_await ProxyConnect(lowest, server, **proxy, ctx)) {
      co_return Attempt{err};
    }
  }

  TlsStream& tls_stream = stream.next_layer().next_layer();
  SetTlsPeerName(tls_stream.native_handle(), server.host);
  auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kAwait);
  if (request.after_tls_handshake) request.after_tls_handshake();
  if (tls_ec) co_return Attempt{ErrorOf(tls_ec, ctx)};

  stream.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
  const std::string user_agent = request.identity.user_agent;
  const std::string address = request.address.Base64();
  stream.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, user_agent);
    req.set("X-Orbisgate-Node-Relay-Address", address);
    req.set("X-Corvanet-Node-Relay-Address", address);
  }));
  websocket::response_type response;
  const std::string host_header =
      server.port == "443" ? std::string(request.host) : server.authority;
  auto [ws_ec] = co_await stream.async_handshake(response, host_header, path, kAwait);
  if (ws_ec) {
    Attempt attempt{ErrorOf(ws_ec, ctx)};
    if (ws_ec == websocket::error::upgrade_declined) attempt.http_status = response.result_int();
    co_return attempt;
  }
  on_done.Reset();
  if (ctx.Done()) co_return Attempt{ctx.Err()};
  out.websocket = std::make_unique<BeastWebSocket>(std::move(link), std::move(dialled));
  co_return Attempt{};
}

}  // namespace

asio::awaitable<base::Result<ConnectResult>> ConnectRelayWebsocket(asio::any_io_executor strand,
                                                                   ConnectRequest request,
                                                                   base::Context ctx) {
  auto [limited, cancel] = base::WithTimeout(ctx, request.handshake_timeout);
  ConnectResult result;
  Attempt attempt = co_await Handshake(strand, request, limited, result);
  cancel();
  if (!attempt.error) co_return std::move(result);
  if (attempt.http_status != 0) {
    request.log.Warnf("Error connecting to relay server {}: {} (HTTP status: {})", request.url,
                      attempt.error, attempt.http_status);
  } else {
    request.log.Warnf("Error connecting to relay server {}: {}", request.url, attempt.error);
  }
  if (result.stop_route_watch) result.stop_route_watch();
  co_return attempt.error;
}

}  // namespace cv::relay
