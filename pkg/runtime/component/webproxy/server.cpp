// The only file of the package that includes Beast.
#include "pkg/runtime/component/webproxy/server.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <exception>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/api/http_read.h"
#include "pkg/runtime/component/webproxy/cookies.h"
#include "pkg/runtime/component/webproxy/host_rules.h"

namespace cv::component::webproxy {
// Named rather than anonymous: the coroutine frames of the stream templates refer to these.
namespace proxy_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The most a head, or the trailer of a chunked body, may take; the buffers hold no more.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kChunk = 16 * 1024;
constexpr auto kBackendConnectLimit = std::chrono::seconds(10);
constexpr int kSignInThreads = 2;

// What Shutdown needs of one connection; touched only on the connection's strand.
struct SessionSockets {
  std::vector<tcp::socket*> sockets;  // the client's, and the service's while forwarding
  bool ended = false;
};

struct SessionControl {
  asio::strand<asio::io_context::executor_type> strand;
  std::shared_ptr<SessionSockets> sockets;
  bool busy = false;  // between a request's head and its answer
};

void CloseOn(const SessionControl& control) {
  asio::post(control.strand, [sockets = control.sockets] {
    if (sockets->ended) return;
    for (tcp::socket* s : sockets->sockets) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  });
}

struct Shared {
  Shared(ServerOptions o, std::shared_ptr<AuthorizationHandler> c, logging::Logger l)
      : io(base::Executor::Get().io()),
        options(std::move(o)),
        chain(std::move(c)),
        log(std::move(l)),
        acceptor(asio::make_strand(io)),
        pool(kSignInThreads) {}

  asio::io_context& io;
  const ServerOptions options;
  const std::shared_ptr<AuthorizationHandler> chain;
  const logging::Logger log;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  asio::thread_pool pool;

  base::Mutex mu;
  base::CondVar changed;
  std::map<std::uint64_t, SessionControl> sessions GUARDED_BY(mu);
  std::uint64_t next_id GUARDED_BY(mu) = 0;
  bool closing GUARDED_BY(mu) = false;
  bool accepting GUARDED_BY(mu) = true;

  void SetBusy(std::uint64_t id, bool busy) {
    base::MutexLock lock(mu);
    if (auto it = sessions.find(id); it != sessions.end()) it->second.busy = busy;
  }
  bool Closing() {
    base::MutexLock lock(mu);
    return closing;
  }
};

base::Error NetError(const boost::system::error_code& ec) { return base::Error::New(ec.message()); }

// The hop-by-hop fields of RFC 9110 section 7.6.1 and those named in "Connection".
template <class Fields>
void DropHopByHop(Fields& fields) {
  std::vector<std::string> named;
  for (auto it = fields.find(http::field::connection);
       it != fields.end() && it->name() == http::field::connection; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      const std::string_view token = base::TrimSpace(value.substr(0, comma));
      if (!token.empty()) named.emplace_back(token);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  for (const std::string& name : named) fields.erase(name);
  for (std::string_view name :
       {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
        "TE", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    fields.erase(name);
  }
}

// Whether a request asks to switch protocols: "Connection" names "upgrade" and "Upgrade" is set.
template <class Message>
bool IsUpgrade(const Message& m) {
  if (m[http::field::upgrade].empty()) return false;
  for (auto it = m.find(http::field::connection);
       it != m.end() && it->name() == http::field::connection; ++it) {
    for (const auto& token : http::token_list{it->value()}) {
      if (beast::iequals(token, "upgrade")) return true;
    }
  }
  return false;
}

ProxyRequest ToProxyRequest(const http::request_parser<http::buffer_body>::value_type& head,
                            const RequestHost& host, std::string remote, bool tls) {
  ProxyRequest req;
  req.http.method = std::string(head.method_string());
  req.http.target = host.target;
  const std::size_t q = host.target.find('?');
  req.http.path = host.target.substr(0, q);
  req.http.query = q == std::string::npos ? std::string() : host.target.substr(q + 1);
  req.http.protocol = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : head) {
    req.http.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  req.http.remote = std::move(remote);
  req.host = host.host;
  req.tls = tls;
  return req;
}

template <class Stream>
awaitable<bool> WriteResponse(Stream& stream, const api::Response& res, unsigned version,
                              bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (const auto& [name, value] : res.headers.entries()) out.insert(name, value);
  out.body() = res.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, out, kAwait);
  co_return !ec;
}

api::Response PlainAnswer(int status, std::string_view text) {
  api::Response res;
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = fmt::format("{}\n", text);
  return res;
}

// Reads the rest of a body into out, up to limit bytes: body_limit when it is longer.
template <class Stream>
awaitable<boost::system::error_code> ReadBody(Stream& stream, beast::flat_buffer& buffer,
                                              http::request_parser<http::buffer_body>& parser,
                                              std::size_t limit, std::string& out) {
  char data[kChunk];
  while (!parser.is_done()) {
    parser.get().body().data = data;
    parser.get().body().size = sizeof data;
    boost::system::error_code ec = co_await api::ReadMessage(stream, buffer, parser);
    if (ec && ec != http::error::need_buffer) co_return ec;
    out.append(data, sizeof data - parser.get().body().size);
    if (out.size() > limit) co_return http::error::body_limit;
  }
  co_return boost::system::error_code();
}

// Streams the body of the message whose head parser has read from in to out, head first.
template <bool isRequest, class In, class Out>
awaitable<boost::system::error_code> RelayBody(In& in, beast::flat_buffer& buffer,
                                               http::parser<isRequest, http::buffer_body>& parser,
                                               Out& out) {
  char data[kChunk];
  http::serializer<isRequest, http::buffer_body> serializer{parser.get()};
  boost::system::error_code ec;
  do {
    if (!parser.is_done()) {
      parser.get().body().data = data;
      parser.get().body().size = sizeof data;
      ec = co_await api::ReadMessage(in, buffer, parser);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return ec;
      parser.get().body().size = sizeof data - parser.get().body().size;
      parser.get().body().data = data;
      parser.get().body().more = !parser.is_done();
    } else {
      parser.get().body().data = nullptr;
      parser.get().body().size = 0;
      parser.get().body().more = false;
    }
    std::tie(ec, std::ignore) = co_await http::async_write(out, serializer, kAwait);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
  } while (!parser.is_done() || !serializer.is_done());
  co_return ec;
}

template <class From, class To>
awaitable<void> Pump(From& from, To& to) {
  char data[kChunk];
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(data), kAwait);
    if (read_ec) break;
    auto [write_ec, w] = co_await asio::async_write(to, asio::buffer(data, n), kAwait);
    if (write_ec) break;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(to).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Sends the head and body that parser holds to the service and its answer back to the client.
// Whether the client connection may serve another request.
template <class Client, class Service>
awaitable<bool> Exchange(Client& client, beast::flat_buffer& buffer,
                         http::request_parser<http::buffer_body>& parser, Service& service,
                         bool client_keep_alive, bool upgrade, bool head_request) {
  beast::get_lowest_layer(service).expires_never();
  boost::system::error_code ec = co_await RelayBody(client, buffer, parser, service);
  unsigned version = parser.get().version();
  if (ec == http::error::buffer_overflow) {
    co_await WriteResponse(client, PlainAnswer(431, "Request Header Fields Too Large"), version,
                           false);
    co_return false;
  }
  if (ec) {
    co_await WriteResponse(client, PlainAnswer(502, "Bad Gateway"), version, false);
    co_return false;
  }
  beast::flat_buffer service_buffer(kHeaderLimit);
  http::response_parser<http::buffer_body> answer;
  answer.body_limit(boost::none);
  if (head_request) answer.skip(true);
  ec = co_await api::ReadHead(service, service_buffer, answer);
  if (ec) {
    co_await WriteResponse(client, PlainAnswer(502, "Bad Gateway"), version, false);
    co_return false;
  }
  auto& head = answer.get();
  const bool switching = upgrade && head.result() == http::status::switching_protocols;
  const std::string upgrade_to(head[http::field::upgrade]);
  const bool chunked = head.chunked();
  DropHopByHop(head.base());
  if (chunked) head.chunked(true);
  if (switching) {
    head.set(http::field::connection, "Upgrade");
    head.set(http::field::upgrade, upgrade_to);
    ec = co_await RelayBody(service, service_buffer, answer, client);
    if (ec) co_return false;
    // What either side sent past the heads goes first.
    if (buffer.size() > 0) {
      std::tie(ec, std::ignore) = co_await asio::async_write(service, buffer.data(), kAwait);
      if (ec) co_return false;
    }
    if (service_buffer.size() > 0) {
      std::tie(ec, std::ignore) = co_await asio::async_write(client, service_buffer.data(), kAwait);
      if (ec) co_return false;
    }
    co_await (Pump(client, service) || Pump(service, client));
    co_return false;
  }
  const int status = head.result_int();
  const bool delimited = answer.content_length().has_value() || answer.chunked() || status == 204 ||
                         status == 304 || (status >= 100 && status < 200) || head_request;
  const bool keep_alive = client_keep_alive && delimited;
  head.keep_alive(keep_alive);
  ec = co_await RelayBody(service, service_buffer, answer, client);
  co_return !ec && keep_alive;
}

// Connects service (shaking hands for TLS) and exchanges the request through it; a client that
// waits for "100 Continue" gets it once the service is reached.
template <class Client, class Service>
awaitable<bool> ConnectAndExchange(Shared& shared, SessionSockets& sockets, Client& client,
                                   beast::flat_buffer& buffer,
                                   http::request_parser<http::buffer_body>& parser,
                                   Service& service, const tcp::endpoint& endpoint,
                                   bool client_keep_alive, bool upgrade, bool head_request,
                                   bool send_continue) {
  const unsigned version = parser.get().version();
  tcp::socket* socket = &beast::get_lowest_layer(service).socket();
  sockets.sockets.push_back(socket);
  struct Unlist {
    SessionSockets& s;
    tcp::socket* socket;
    ~Unlist() { std::erase(s.sockets, socket); }
  } unlist{sockets, socket};
  beast::get_lowest_layer(service).expires_after(kBackendConnectLimit);
  auto [connect_ec] = co_await beast::get_lowest_layer(service).async_connect(endpoint, kAwait);
  if (!connect_ec) {
    if constexpr (!std::is_same_v<Service, beast::tcp_stream>) {
      std::tie(connect_ec) = co_await service.async_handshake(ssl::stream_base::client, kAwait);
    }
  }
  if (connect_ec) {
    shared.log.Debugf("Web proxy cannot reach {}: {}", endpoint.address().to_string(),
                      connect_ec.message());
    co_await WriteResponse(client, PlainAnswer(502, "Bad Gateway"), version, false);
    co_return false;
  }
  if (send_continue && co_await api::WriteContinue(client)) co_return false;
  co_return co_await Exchange(client, buffer, parser, service, client_keep_alive, upgrade,
                              head_request);
}

template <class Client>
awaitable<bool> Forward(Shared& shared, std::shared_ptr<SessionSockets> sockets, Client& client,
                        beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                        const ProxyRequest& req, const ProxyTarget& target) {
  auto executor = co_await asio::this_coro::executor;
  auto& head = parser.get();
  const bool client_keep_alive = head.keep_alive();
  const bool upgrade = IsUpgrade(head);
  const std::string upgrade_to(head[http::field::upgrade]);
  // The proxy answers the expectation itself: a service's own "100 Continue" would be taken for
  // its answer.
  const bool send_continue = !parser.is_done() && api::ExpectsContinue(head);
  if (send_continue) head.erase(http::field::expect);

  // The service sees neither the caller's credentials nor hop-by-hop fields; the framing of
  // the body stays.
  const bool chunked = head.chunked();
  DropHopByHop(head.base());
  if (chunked) head.chunked(true);
  for (std::string_view name : {"X-CV-User-Email", "X-CV-User-Password", "X-CV-Auth-Token"}) {
    head.erase(name);
  }
  std::vector<std::string> cookies;
  for (auto it = head.find(http::field::cookie);
       it != head.end() && it->name() == http::field::cookie; ++it) {
    if (std::string kept = CookieHeaderWithout(it->value(), kTokenCookie); !kept.empty()) {
      cookies.push_back(std::move(kept));
    }
  }
  head.erase(http::field::cookie);
  for (std::string& cookie : cookies) head.insert(http::field::cookie, cookie);
  std::string client_ip = req.http.remote;
  if (auto forwarded = head.find("X-Forwarded-For"); forwarded != head.end()) {
    client_ip = std::string(forwarded->value()) + ", " + client_ip;
  }
  head.set("X-Forwarded-For", client_ip);
  head.target(req.http.target);
  head.set(http::field::host, req.host);
  if (upgrade) {
    head.set(http::field::connection, "Upgrade");
    head.set(http::field::upgrade, upgrade_to);
  } else {
    head.keep_alive(false);
  }

  const bool head_request = head.method() == http::verb::head;
  const tcp::endpoint endpoint(asio::ip::make_address(target.address.String()), target.port);
  if (target.scheme != "https") {
    beast::tcp_stream service(executor);
    co_return co_await ConnectAndExchange(shared, *sockets, client, buffer, parser, service,
                                          endpoint, client_keep_alive, upgrade, head_request,
                                          send_continue);
  }
  // The service is reached through the tunnel at the address the controller signed for.
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> service(executor, tls);
  co_return co_await ConnectAndExchange(shared, *sockets, client, buffer, parser, service, endpoint,
                                        client_keep_alive, upgrade, head_request, send_continue);
}

// Runs fn on the sign-in pool and resumes on the caller's executor.
template <class Fn>
awaitable<void> OnPool(Shared& shared, Fn fn) {
  co_await asio::co_spawn(
      shared.pool,
      [&]() -> awaitable<void> {
        fn();
        co_return;
      },
      asio::use_awaitable);
}

template <class Stream>
awaitable<void> Serve(Shared& shared, std::uint64_t id, std::shared_ptr<SessionSockets> sockets,
                      Stream& stream, std::string remote, bool tls) {
  beast::flat_buffer buffer(kHeaderLimit);
  for (;;) {
    if (shared.Closing()) co_return;
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    beast::get_lowest_layer(stream).expires_after(shared.options.header_timeout);
    const boost::system::error_code read_ec = co_await api::ReadHead(stream, buffer, parser);
    if (read_ec) {
      // Malformed heads get an answer; ends, resets and time-outs none.
      if (read_ec.category() == boost::system::error_code(http::error::bad_target).category() &&
          read_ec != http::error::end_of_stream) {
        co_await WriteResponse(stream, PlainAnswer(400, "Bad Request"), 11, false);
      }
      co_return;
    }
    shared.SetBusy(id, true);
    auto& head = parser.get();
    const unsigned version = head.version();
    std::vector<std::string_view> hosts;
    for (auto it = head.find(http::field::host);
         it != head.end() && it->name() == http::field::host; ++it) {
      hosts.push_back(it->value());
    }
    base::Result<RequestHost> host = ResolveRequestHost(head.target(), hosts);
    if (!host.ok()) {
      co_await WriteResponse(stream, PlainAnswer(400, "Bad Request"), version, false);
      co_return;
    }
    ProxyRequest req = ToProxyRequest(head, *host, remote, tls);
    const bool keep_alive = head.keep_alive();
    const bool ui = shared.chain->IsUIRequest(req);
    bool more = false;
    if (ui) {
      boost::system::error_code body_ec;
      if (!parser.is_done() && api::ExpectsContinue(head)) {
        body_ec = co_await api::WriteContinue(stream);
      }
      if (!body_ec) {
        body_ec =
            co_await ReadBody(stream, buffer, parser, shared.options.ui_body_limit, req.http.body);
      }
      if (body_ec == http::error::buffer_overflow) {
        co_await WriteResponse(stream, PlainAnswer(431, "Request Header Fields Too Large"), version,
                               false);
        co_return;
      }
      if (body_ec) {
        co_await WriteResponse(stream, PlainAnswer(413, "Request Entity Too Large"), version,
                               false);
        co_return;
      }
      beast::get_lowest_layer(stream).expires_never();
      api::Response res;
      if (AuthorizationHandler::ChecksPassword(req, true)) {
        co_await OnPool(shared, [&] { shared.chain->ServeUI(req, res); });
      } else {
        shared.chain->ServeUI(req, res);
      }
      more = co_await WriteResponse(stream, res, version, keep_alive) && keep_alive;
    } else {
      beast::get_lowest_layer(stream).expires_never();
      Routed routed;
      if (AuthorizationHandler::ChecksPassword(req, false)) {
        co_await OnPool(shared, [&] { routed = shared.chain->Route(req); });
      } else {
        routed = shared.chain->Route(req);
      }
      if (routed.forward) {
        more =
            co_await Forward(shared, sockets, stream, buffer, parser, req, routed.forward->target);
      } else {
        // An unread body would be taken for the next request.
        const bool reusable = keep_alive && parser.is_done();
        more = co_await WriteResponse(stream, routed.response, version, reusable) && reusable;
      }
    }
    shared.SetBusy(id, false);
    if (!more) co_return;
  }
}

std::string RemoteText(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// Ends the client's connection with its session, also when an exception ends the session, so
// that Shutdown's closes never reach a socket that is gone.
class ClientEnd {
 public:
  ClientEnd(std::shared_ptr<SessionSockets> sockets, tcp::socket& socket)
      : sockets_(std::move(sockets)), socket_(socket) {
    sockets_->sockets.push_back(&socket_);
  }
  ~ClientEnd() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    sockets_->sockets.clear();
    sockets_->ended = true;
  }
  ClientEnd(const ClientEnd&) = delete;
  ClientEnd& operator=(const ClientEnd&) = delete;

 private:
  const std::shared_ptr<SessionSockets> sockets_;
  tcp::socket& socket_;
};

template <class Stream>
awaitable<void> RunStream(std::shared_ptr<Shared> shared, std::uint64_t id,
                          std::shared_ptr<SessionSockets> sockets, Stream& stream,
                          std::string remote) {
  auto& lowest = beast::get_lowest_layer(stream);
  const ClientEnd end(sockets, lowest.socket());
  bool ready = true;
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    lowest.expires_after(shared->options.header_timeout);
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    ready = !handshake_ec;
  }
  if (ready) {
    co_await Serve(*shared, id, sockets, stream, std::move(remote),
                   !std::is_same_v<Stream, beast::tcp_stream>);
  }
}

awaitable<void> RunSession(std::shared_ptr<Shared> shared, std::uint64_t id,
                           std::shared_ptr<SessionSockets> sockets, tcp::socket socket) {
  std::string remote = RemoteText(socket);
  if (shared->tls) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *shared->tls);
    co_await RunStream(shared, id, sockets, stream, std::move(remote));
  } else {
    beast::tcp_stream stream(std::move(socket));
    co_await RunStream(shared, id, sockets, stream, std::move(remote));
  }
}

// A failure that escapes a session (a handler, the parser or a write that throws) has ended only
// its own connection.
void EndSession(Shared& shared, std::uint64_t id, std::exception_ptr failure) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      shared.log.Errorf("Web proxy request failed: {}", e.what());
    } catch (...) {
      shared.log.Error("Web proxy request failed: unknown exception");
    }
  }
  base::MutexLock lock(shared.mu);
  shared.sessions.erase(id);
  shared.changed.NotifyAll();
}

awaitable<void> Accept(std::shared_ptr<Shared> shared) {
  for (;;) {
    auto strand = asio::make_strand(shared->io);
    auto [ec, socket] = co_await shared->acceptor.async_accept(strand, kAwait);
    if (ec) {
      if (!shared->acceptor.is_open() || shared->Closing()) break;
      continue;  // a failed accept (no descriptors left) leaves the listener as it was
    }
    auto sockets = std::make_shared<SessionSockets>();
    std::uint64_t id;
    {
      base::MutexLock lock(shared->mu);
      if (shared->closing || shared->sessions.size() >= shared->options.max_connections) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      id = shared->next_id++;
      shared->sessions.emplace(id, SessionControl{strand, sockets, false});
    }
    asio::co_spawn(strand, RunSession(shared, id, sockets, std::move(socket)),
                   [shared, id](std::exception_ptr failure) { EndSession(*shared, id, failure); });
  }
  base::MutexLock lock(shared->mu);
  shared->accepting = false;
  shared->changed.NotifyAll();
}

class Server final : public ProxyServer {
 public:
  explicit Server(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~Server() override { Shutdown(std::chrono::seconds(0)); }

  std::uint16_t Port() const override { return port_; }

  base::Error Open() {
    const ServerOptions& o = shared_->options;
    if (!o.tls_cert.empty() && !o.tls_key.empty()) {
      shared_->tls.emplace(ssl::context::tls_server);
      boost::system::error_code ec;
      shared_->tls->use_certificate_chain_file(o.tls_cert, ec);
      if (!ec) shared_->tls->use_private_key_file(o.tls_key, ssl::context::pem, ec);
      if (ec) return base::Errorf("TLS certificate {}: {}", o.tls_cert, ec.message());
    }
    tcp::acceptor& acceptor = shared_->acceptor;
    boost::system::error_code ec;
    // One socket for both families where the host has IPv6, IPv4 alone otherwise.
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    tcp::endpoint endpoint(tcp::v6(), o.port);
    if (ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      acceptor.open(tcp::v4(), ec);
      endpoint = tcp::endpoint(tcp::v4(), o.port);
    }
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return NetError(ec);
    port_ = acceptor.local_endpoint().port();
    open_ = true;
    asio::co_spawn(acceptor.get_executor(), Accept(shared_), asio::detached);
    return {};
  }

  void Shutdown(base::Duration grace) override {
    if (!open_) return;
    open_ = false;
    base::MutexLock lock(shared_->mu);
    shared_->closing = true;
    asio::post(shared_->acceptor.get_executor(), [shared = shared_] {
      boost::system::error_code ignored;
      shared->acceptor.close(ignored);
    });
    for (const auto& [id, control] : shared_->sessions) {
      if (!control.busy) CloseOn(control);
    }
    shared_->changed.WaitFor(lock, grace,
                             [&]() REQUIRES(shared_->mu) { return shared_->sessions.empty(); });
    for (const auto& [id, control] : shared_->sessions) CloseOn(control);
    shared_->changed.Wait(lock, [&]() REQUIRES(shared_->mu) {
      return shared_->sessions.empty() && !shared_->accepting;
    });
    lock.Unlock();
    shared_->pool.join();
  }

 private:
  const std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  bool open_ = false;
};

}  // namespace proxy_server

base::Result<std::unique_ptr<ProxyServer>> ProxyServer::Listen(
    ServerOptions options, std::shared_ptr<AuthorizationHandler> chain, logging::Logger log) {
  auto shared =
      std::make_shared<proxy_server::Shared>(std::move(options), std::move(chain), std::move(log));
  auto server = std::make_unique<proxy_server::Server>(shared);
  CV_RETURN_IF_ERROR(server->Open());
  return std::unique_ptr<ProxyServer>(std::move(server));
}

}  // namespace cv::component::webproxy
