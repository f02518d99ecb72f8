// The real connection: the underlay dial (towards the proxy when one applies), an HTTP CONNECT
// through the proxy, TLS and the WebSocket upgrade, then the receive and keep-alive coroutines,
// all on the strand of the dialled socket. The only file of the package that includes Beast.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/io_errors.h"
#include "pkg/platform/platnet/conn.h"
#include "pkg/platform/platnet/dialer.h"
#include "pkg/platform/platnet/proxy_env.h"
#include "pkg/uplink/websocket/connection.h"

namespace cv::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kPingInterval = std::chrono::seconds(5);
constexpr auto kReadDeadline = std::chrono::seconds(15);
constexpr auto kWriteDeadline = std::chrono::seconds(5);

struct Endpoint {
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
  bool is_ip = false;
};

base::Result<Endpoint> ParseWSS(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url || url->scheme() != "wss" || url->host().empty()) {
    return base::Errorf("invalid controller URL {}", std::string(text));
  }
  Endpoint e;
  e.is_ip = url->host_type() == boost::urls::host_type::ipv4 ||
            url->host_type() == boost::urls::host_type::ipv6;
  e.host = url->host_type() == boost::urls::host_type::ipv6 ? url->host_ipv6_address().to_string()
                                                            : std::string(url->host());
  e.port = url->has_port() ? std::string(url->port()) : "443";
  e.host_header = std::string(url->encoded_host_and_port());
  e.target = std::string(url->encoded_target());
  if (e.target.empty()) e.target = "/";
  return e;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// The closed-connection error for what a torn-down socket reports, the usual texts for resets
// and broken pipes, otherwise the error's own text.
base::Error SocketError(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
      ec == asio::error::not_connected || ec == ws::error::closed) {
    return base::ErrNetClosed;
  }
  if (ec == asio::error::connection_reset) return base::Error::New("connection reset by peer");
  if (ec == asio::error::broken_pipe) return base::Error::New("broken pipe");
  return base::Error::New(ec.message());
}

class BeastConnection final : public Connection,
                              public std::enable_shared_from_this<BeastConnection> {
 public:
  BeastConnection(std::unique_ptr<platnet::Conn> conn, ConnectionHandlers handlers,
                  logging::Logger log)
      : conn_(std::move(conn)),
        handlers_(std::move(handlers)),
        log_(std::move(log)),
        tls_(ssl::context::tls_client),
        stream_(conn_->Socket(), tls_),
        read_deadline_(conn_->Socket().get_executor()),
        write_deadline_(conn_->Socket().get_executor()),
        ping_deadline_(conn_->Socket().get_executor()),
        ping_timer_(conn_->Socket().get_executor()),
        resume_timer_(conn_->Socket().get_executor()) {}

  // Trusted roots from OpenSSL's default paths (SSL_CERT_FILE and SSL_CERT_DIR included), the
  // server verified, the node certificate as the only client certificate.
  base::Error ConfigureTLS(const std::shared_ptr<const cryptography::X509KeyPair>& certificate) {
    boost::system::error_code ec;
    tls_.set_default_verify_paths(ec);
    if (ec) return base::Errorf("loading trusted roots: {}", ec.message());
    stream_.next_layer().set_verify_mode(ssl::verify_peer);
    if (!certificate) return {};
    SSL* handle = stream_.next_layer().native_handle();
    if (SSL_use_certificate(handle, certificate->Leaf()) != 1 ||
        SSL_use_PrivateKey(handle, certificate->PrivateKey()) != 1) {
      return base::Error::New("cannot use the node certificate");
    }
    for (std::size_t i = 1; i < certificate->Chain().size(); ++i) {
      if (SSL_add1_chain_cert(handle, certificate->Chain()[i].get()) != 1) {
        return base::Error::New("cannot use the node certificate chain");
      }
    }
    return {};
  }

  // The proxy CONNECT when a proxy applies, TLS and the upgrade; blocks until done or ctx ends.
  base::Error Handshake(const base::Context& ctx, const Endpoint& endpoint,
                        const std::optional<platnet::HttpProxy>& proxy,
                        const std::map<std::string, std::string>& headers) {
    auto done = std::make_shared<std::promise<base::Error>>();
    std::future<base::Error> result = done->get_future();
    asio::co_spawn(
        Strand(),
        [self = shared_from_this(), endpoint, proxy, headers, done]() -> asio::awaitable<void> {
          done->set_value(co_await self->HandshakeSteps(endpoint, proxy, headers));
        },
        asio::detached);
    // The shutdown signal or the dial deadline closes the socket, which ends the step at hand.
    base::DoneRegistration on_done = ctx.OnDone([this] { Close(); });
    base::Error err = result.get();
    on_done.Reset();
    if (err && ctx.Done()) return ctx.Err();
    return err;
  }

  void StartTasks() {
    asio::co_spawn(
        Strand(), [self = shared_from_this()] { return self->Receive(); }, asio::detached);
    asio::co_spawn(
        Strand(), [self = shared_from_this()] { return self->Keepalive(); }, asio::detached);
  }

  base::Error WriteText(std::string text) override {
    auto done = std::make_shared<std::promise<base::Error>>();
    std::future<base::Error> result = done->get_future();
    asio::co_spawn(
        Strand(),
        [self = shared_from_this(), text = std::move(text), done]() -> asio::awaitable<void> {
          done->set_value(co_await self->Write(std::move(text)));
        },
        asio::detached);
    return result.get();
  }

  void Close() override {
    asio::post(Strand(), [self = shared_from_this()] { self->CloseOnStrand(); });
  }

  void ResumeReading() override {
    if (!paused_.load()) return;
    asio::post(Strand(), [self = shared_from_this()] { self->resume_timer_.cancel(); });
  }

 private:
  using Stream = ws::stream<beast::ssl_stream<tcp::socket&>>;

  asio::any_io_executor Strand() { return conn_->Socket().get_executor(); }

  void CloseOnStrand() {
    if (closed_) return;
    closed_ = true;
    read_deadline_.cancel();
    write_deadline_.cancel();
    ping_deadline_.cancel();
    ping_timer_.cancel();
    resume_timer_.cancel();
    conn_->Close().IgnoreError();  // a second close only reports that it was closed
  }

  // Closes the socket when timer runs out before it is cancelled or re-armed.
  void ArmDeadline(asio::steady_timer& timer, std::chrono::steady_clock::duration after) {
    timer.expires_after(after);
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!ec && self) self->CloseOnStrand();
    });
  }

  asio::awaitable<base::Error> HandshakeSteps(Endpoint endpoint,
                                              std::optional<platnet::HttpProxy> proxy,
                                              std::map<std::string, std::string> headers) {
    if (closed_) co_return base::ErrNetClosed;
    tcp::socket& socket = conn_->Socket();
    if (proxy) {
      http::request<http::empty_body> connect{http::verb::connect,
                                              JoinHostPort(endpoint.host, endpoint.port), 11};
      connect.set(http::field::host, JoinHostPort(endpoint.host, endpoint.port));
      if (!proxy->authorization.empty()) {
        connect.set(http::field::proxy_authorization, proxy->authorization);
      }
      auto [write_ec, written] = co_await http::async_write(socket, connect, kAwait);
      if (write_ec) co_return SocketError(write_ec);
      beast::flat_buffer buffer;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);  // a CONNECT answer has no body
      auto [read_ec, read] = co_await http::async_read_header(socket, buffer, parser, kAwait);
      if (read_ec) co_return SocketError(read_ec);
      const auto& response = parser.get();
      if (response.result_int() != 200) {
        co_return base::Errorf("proxy refused CONNECT: {} {}", response.result_int(),
                               std::string(response.reason()));
      }
    }
    SSL* handle = stream_.next_layer().native_handle();
    if (!endpoint.is_ip) SSL_set_tlsext_host_name(handle, endpoint.host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    const int named = endpoint.is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str())
                                     : X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0);
    if (named != 1) co_return base::Errorf("cannot check host {}", endpoint.host);
    auto [tls_ec] = co_await stream_.next_layer().async_handshake(ssl::stream_base::client, kAwait);
    if (tls_ec) co_return SocketError(tls_ec);

    stream_.set_option(ws::stream_base::decorator([headers](ws::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    // The cap is the read buffer's: Beast's own limit fails the read with the error of the
    // teardown after its close frame, which hides why the read failed.
    stream_.read_message_max(0);
    ws::response_type response;
    auto [upgrade_ec] =
        co_await stream_.async_handshake(response, endpoint.host_header, endpoint.target, kAwait);
    if (upgrade_ec) {
      base::Error err = SocketError(upgrade_ec);
      if (upgrade_ec == ws::error::upgrade_declined && response.result_int() != 0) {
        co_return base::Errorf("{}: {} {}", err, response.result_int(),
                               std::string(response.reason()));
      }
      co_return err;
    }
    stream_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::pong) ArmDeadline(read_deadline_, kReadDeadline);
    });
    ArmDeadline(read_deadline_, kReadDeadline);
    co_return base::Error();
  }

  asio::awaitable<void> Receive() {
    for (;;) {
      beast::flat_buffer buffer(kMaxMessageBytes);
      boost::system::error_code ec;
      do {
        auto [read_ec, size] = co_await stream_.async_read_some(buffer, kMaxMessageBytes, kAwait);
        ec = read_ec;
        // Data arriving shows the peer alive as a pong does: a large message on a slow link
        // must not run into the deadline while it is still coming in.
        if (!ec) ArmDeadline(read_deadline_, kReadDeadline);
      } while (!ec && !stream_.is_message_done());
      if (ec) {
        if (ec == ws::error::buffer_overflow) {
          log_.Warnf("Incoming message exceeds the limit of {} bytes (32 MiB); disconnecting",
                     kMaxMessageBytes);
        }
        const bool was_closed = closed_;
        CloseOnStrand();
        handlers_.on_read_failed(was_closed ? base::ErrNetClosed : SocketError(ec));
        co_return;
      }
      if (stream_.got_text()) {
        const auto data = buffer.cdata();
        handlers_.on_text(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      if (handlers_.backlog_full()) {
        paused_ = true;
        if (handlers_.backlog_full() && !closed_) {
          resume_timer_.expires_at(asio::steady_timer::time_point::max());
          co_await resume_timer_.async_wait(kAwait);
        }
        paused_ = false;
      }
    }
  }

  asio::awaitable<void> Keepalive() {
    for (;;) {
      ping_timer_.expires_after(kPingInterval);
      co_await ping_timer_.async_wait(kAwait);
      if (closed_) co_return;
      ArmDeadline(ping_deadline_, kWriteDeadline);
      auto [ec] = co_await stream_.async_ping({}, kAwait);
      ping_deadline_.cancel();
      if (ec) {
        handlers_.on_ping_failed(closed_ ? base::ErrNetClosed : SocketError(ec));
        co_return;
      }
    }
  }

  asio::awaitable<base::Error> Write(std::string text) {
    if (closed_) co_return base::ErrNetClosed;
    stream_.text(true);
    ArmDeadline(write_deadline_, kWriteDeadline);
    auto [ec, written] = co_await stream_.async_write(asio::buffer(text), kAwait);
    write_deadline_.cancel();
    if (ec) co_return closed_ ? base::ErrNetClosed : SocketError(ec);
    co_return base::Error();
  }

  const std::unique_ptr<platnet::Conn> conn_;
  const ConnectionHandlers handlers_;
  const logging::Logger log_;
  ssl::context tls_;
  Stream stream_;
  // Strand only.
  asio::steady_timer read_deadline_;
  asio::steady_timer write_deadline_;
  asio::steady_timer ping_deadline_;
  asio::steady_timer ping_timer_;
  asio::steady_timer resume_timer_;
  bool closed_ = false;
  std::atomic<bool> paused_{false};
};

}  // namespace

base::Result<Dialed> DialController(const base::Context& ctx, const DialTarget& target,
                                    ConnectionHandlers handlers) {
  if (!target.manager) return base::Error::New("missing platform networking manager");
  CV_ASSIGN_OR_RETURN(Endpoint endpoint, ParseWSS(target.url));
  CV_ASSIGN_OR_RETURN(
      std::optional<platnet::HttpProxy> proxy,
      platnet::ProxyFor(endpoint.host, endpoint.port, platnet::ProxyEnvironmentFromProcess()));
  const std::string address =
      proxy ? JoinHostPort(proxy->host, proxy->port) : JoinHostPort(endpoint.host, endpoint.port);
  CV_ASSIGN_OR_RETURN(platnet::DialResult dialed, target.manager->Dialer()->DialWatchContext(
                                                      ctx, "tcp", address, target.route_changed));
  target.log.Debugf("Controller socket bound to underlay route: {}", dialed.route.BindingString());
  auto connection =
      std::make_shared<BeastConnection>(std::move(dialed.conn), std::move(handlers), target.log);
  base::Error err = connection->ConfigureTLS(target.certificate);
  if (!err) err = connection->Handshake(ctx, endpoint, proxy, target.headers);
  if (err) {
    connection->Close();
    if (dialed.stop_watch) dialed.stop_watch();
    return err;
  }
  connection->StartTasks();
  return Dialed{std::move(connection), std::move(dialed.stop_watch)};
}

}  // namespace cv::websocket
