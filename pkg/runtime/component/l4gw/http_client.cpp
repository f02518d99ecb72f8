// The only file of the package that includes Beast.
#include "pkg/runtime/component/l4gw/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <exception>
#include <future>
#include <optional>
#include <variant>

#include "base/executor.h"
#include "base/strings.h"

namespace cv::component::l4gw {
// Named rather than anonymous: the coroutine frames of the stream templates refer to these.
namespace http_exchange {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Replies are small records; a larger one is not the gateway's.
constexpr std::size_t kMaxReplyBody = 4 << 20;

struct Target {
  bool tls = false;
  bool is_ip = false;
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string host_header;
  std::string path;  // path and query
};

struct Outgoing {
  http::verb verb = http::verb::get;
  std::string method;
  HttpHeaders headers;
  std::string body;
};

// Asio wants a result it can default-construct.
struct Exchanged {
  HttpReply reply;
  std::vector<std::string> set_cookies;
  base::Error error;
};

base::Result<Target> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Errorf("invalid URL {}", base::Quote(url));
  const boost::urls::url_view& u = *parsed;
  Target t;
  if (u.scheme() == "https") {
    t.tls = true;
  } else if (u.scheme() != "http") {
    return base::Errorf("unsupported scheme in URL {}", base::Quote(url));
  }
  t.is_ip = u.host_type() == boost::urls::host_type::ipv4 ||
            u.host_type() == boost::urls::host_type::ipv6;
  t.host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string()
                                                         : std::string(u.host());
  if (t.host.empty()) return base::Errorf("no host in URL {}", base::Quote(url));
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_target());
  if (t.path.empty()) t.path = "/";
  return t;
}

base::Error NetError(const boost::system::error_code& ec) { return base::Error::New(ec.message()); }

template <class Stream>
asio::awaitable<Exchanged> WriteAndRead(Stream& stream, const Target& t, const Outgoing& out) {
  http::request<http::string_body> request{out.verb, t.path, 11};
  request.set(http::field::host, t.host_header);
  request.set(http::field::user_agent, "corvad");
  for (const auto& [name, value] : out.headers) request.set(name, value);
  if (!out.body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = out.body;
  }
  request.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(stream, request, kAwait);
  if (write_ec) co_return Exchanged{{}, {}, NetError(write_ec)};

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBody);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kAwait);
  if (read_ec) co_return Exchanged{{}, {}, NetError(read_ec)};
  http::response<http::string_body> response = parser.release();
  Exchanged done;
  done.reply.status = response.result_int();
  done.reply.reason = std::string(response.reason());
  done.reply.content_type = std::string(response[http::field::content_type]);
  done.reply.body = std::move(response.body());
  auto [first, last] = response.equal_range(http::field::set_cookie);
  for (auto it = first; it != last; ++it) done.set_cookies.emplace_back(it->value());
  co_return done;
}

asio::awaitable<Exchanged> Exchange(Target t, Outgoing out) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, results] = co_await resolver.async_resolve(t.host, t.port, kAwait);
  if (resolve_ec) co_return Exchanged{{}, {}, NetError(resolve_ec)};
  if (!t.tls) {
    beast::tcp_stream stream(executor);
    auto [connect_ec, connected] = co_await stream.async_connect(results, kAwait);
    if (connect_ec) co_return Exchanged{{}, {}, NetError(connect_ec)};
    co_return co_await WriteAndRead(stream, t, out);
  }
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) co_return Exchanged{{}, {}, NetError(ec)};
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  SSL* handle = stream.native_handle();
  if (!t.is_ip) SSL_set_tlsext_host_name(handle, t.host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  const int named = t.is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
  if (named != 1) co_return Exchanged{{}, {}, base::Errorf("cannot check host {}", t.host)};
  stream.set_verify_mode(ssl::verify_peer);
  auto [connect_ec, connected] =
      co_await beast::get_lowest_layer(stream).async_connect(results, kAwait);
  if (connect_ec) co_return Exchanged{{}, {}, NetError(connect_ec)};
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, kAwait);
  if (handshake_ec) co_return Exchanged{{}, {}, NetError(handshake_ec)};
  co_return co_await WriteAndRead(stream, t, out);
}

asio::awaitable<Exchanged> ExchangeWithin(Target t, Outgoing out, base::Duration limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  std::variant<Exchanged, std::monostate> first =
      co_await (Exchange(std::move(t), std::move(out)) || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    co_return Exchanged{{}, {}, base::Errorf("timed out after {}", base::FormatDuration(limit))};
  }
  co_return std::move(std::get<0>(first));
}

}  // namespace http_exchange

base::Result<HttpReply> HttpClient::Do(std::string_view method, const std::string& url,
                                       const HttpHeaders& headers, std::string body) {
  const auto fail = [&](const base::Error& cause) {
    return base::Errorf("{} {}: {}", method, url, cause);
  };
  base::Result<http_exchange::Target> target = http_exchange::ParseTarget(url);
  if (!target.ok()) return fail(target.error());
  http_exchange::Outgoing out;
  out.verb = boost::beast::http::string_to_verb(method);
  out.method = std::string(method);
  out.headers = headers;
  if (std::string cookies = CookieHeader(); !cookies.empty()) {
    out.headers.emplace_back("Cookie", std::move(cookies));
  }
  out.body = std::move(body);
  std::future<http_exchange::Exchanged> done = boost::asio::co_spawn(
      base::Executor::Get().io(),
      http_exchange::ExchangeWithin(std::move(*target), std::move(out), limit_),
      boost::asio::use_future);
  http_exchange::Exchanged exchanged;
  try {
    exchanged = done.get();
  } catch (const std::exception& e) {
    exchanged.error = base::Error::New(e.what());
  }
  if (exchanged.error) return fail(exchanged.error);
  KeepCookies(exchanged.set_cookies);
  return std::move(exchanged.reply);
}

void HttpClient::KeepCookies(const std::vector<std::string>& set_cookies) {
  for (const std::string& line : set_cookies) {
    const std::string_view pair = std::string_view(line).substr(0, line.find(';'));
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(base::TrimSpace(pair.substr(0, eq)));
    std::string value(base::TrimSpace(pair.substr(eq + 1)));
    if (name.empty()) continue;
    // An empty value is how a server drops a cookie.
    if (value.empty()) {
      cookies_.erase(name);
    } else {
      cookies_[std::move(name)] = std::move(value);
    }
  }
}

std::string HttpClient::CookieHeader() const {
  std::string header;
  for (const auto& [name, value] : cookies_) {
    if (!header.empty()) header += "; ";
    header += name + "=" + value;
  }
  return header;
}

}  // namespace cv::component::l4gw
