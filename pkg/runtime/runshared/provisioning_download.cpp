// The download of the auto-setup archive: one HTTPS GET with redirects, as an Asio coroutine
// on the process executor. The only file of the package that includes Beast.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <exception>
#include <future>
#include <string>
#include <utility>
#include <variant>

#include "base/executor.h"
#include "base/strings.h"
#include "pkg/runtime/runshared/provisioning.h"

namespace cv::runshared {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr int kMaxRedirects = 10;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Endpoint {
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string host_header;
  std::string target;
  bool is_ip = false;
};

struct Response {
  unsigned status = 0;
  std::string reason;
  std::string location;
  std::string body;
};

base::Result<Endpoint> ParseHTTPS(const boost::urls::url& url) {
  if (url.scheme() != "https") return base::Errorf("{} is not https", base::Quote(url.buffer()));
  Endpoint e;
  e.is_ip = url.host_type() == boost::urls::host_type::ipv4 ||
            url.host_type() == boost::urls::host_type::ipv6;
  e.host = url.host_type() == boost::urls::host_type::ipv6 ? url.host_ipv6_address().to_string()
                                                           : std::string(url.host());
  e.port = url.has_port() ? std::string(url.port()) : "443";
  e.host_header = std::string(url.encoded_host_and_port());
  e.target = std::string(url.encoded_target());
  if (e.target.empty()) e.target = "/";
  return e;
}

base::Error NetError(const boost::system::error_code& ec) { return base::Error::New(ec.message()); }

// One GET; the server must prove it is the host of the URL.
asio::awaitable<base::Result<Response>> Fetch(Endpoint e, ssl::context& tls, std::size_t max_body) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, results] = co_await resolver.async_resolve(e.host, e.port, kAwait);
  if (resolve_ec) co_return NetError(resolve_ec);

  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  SSL* ssl_handle = stream.native_handle();
  if (!e.is_ip) SSL_set_tlsext_host_name(ssl_handle, e.host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  const int named = e.is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, e.host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, e.host.c_str(), 0);
  if (named != 1) co_return base::Errorf("cannot check host {}", e.host);
  stream.set_verify_mode(ssl::verify_peer);

  auto [connect_ec, connected] =
      co_await beast::get_lowest_layer(stream).async_connect(results, kAwait);
  if (connect_ec) co_return NetError(connect_ec);
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, kAwait);
  if (handshake_ec) co_return NetError(handshake_ec);

  http::request<http::empty_body> request{http::verb::get, e.target, 11};
  request.set(http::field::host, e.host_header);
  request.set(http::field::user_agent, "corvad");
  auto [write_ec, written] = co_await http::async_write(stream, request, kAwait);
  if (write_ec) co_return NetError(write_ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kAwait);
  if (read_ec == http::error::body_limit) {
    co_return base::Errorf("response body exceeds {} bytes", max_body);
  }
  if (read_ec) co_return NetError(read_ec);
  beast::get_lowest_layer(stream).close();

  http::response<http::string_body> response = parser.release();
  co_return Response{response.result_int(), std::string(response.reason()),
                     std::string(response[http::field::location]), std::move(response.body())};
}

// The coroutines' result: Asio wants results it can default-construct.
struct Downloaded {
  std::string body;
  base::Error error;
};

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

asio::awaitable<Downloaded> Download(std::string url_text, ProvisioningLimits limits) {
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) co_return Downloaded{{}, NetError(ec)};

  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) co_return Downloaded{{}, base::Errorf("invalid URL {}", base::Quote(url_text))};
  boost::urls::url url = *parsed;
  for (int redirects = 0;; ++redirects) {
    base::Result<Endpoint> endpoint = ParseHTTPS(url);
    if (!endpoint.ok()) co_return Downloaded{{}, endpoint.error()};
    base::Result<Response> response = co_await Fetch(*endpoint, tls, limits.max_body);
    if (!response.ok()) co_return Downloaded{{}, response.error()};
    if (!IsRedirect(response->status) || response->location.empty()) {
      if (response->status != 200) {
        co_return Downloaded{
            {}, base::Error::New(fmt::format("{} {}", response->status, response->reason))};
      }
      co_return Downloaded{std::move(response->body), {}};
    }
    if (redirects == kMaxRedirects) {
      co_return Downloaded{{}, base::Errorf("stopped after {} redirects", kMaxRedirects)};
    }
    auto location = boost::urls::parse_uri_reference(response->location);
    if (!location)
      co_return Downloaded{{},
                           base::Errorf("invalid redirect {}", base::Quote(response->location))};
    boost::urls::url next;
    if (!boost::urls::resolve(url, *location, next)) {
      co_return Downloaded{{},
                           base::Errorf("invalid redirect {}", base::Quote(response->location))};
    }
    url = std::move(next);
  }
}

// Download within the overall limit.
asio::awaitable<Downloaded> DownloadWithin(std::string url, ProvisioningLimits limits) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limits.overall);
  std::variant<Downloaded, std::monostate> first =
      co_await (Download(std::move(url), limits) || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    co_return Downloaded{
        {}, base::Errorf("no complete response within {}", base::FormatDuration(limits.overall))};
  }
  co_return std::move(std::get<0>(first));
}

}  // namespace

base::Result<std::string> DownloadInstallArchive(const std::string& url,
                                                 const ProvisioningLimits& limits) {
  std::future<Downloaded> done =
      asio::co_spawn(base::Executor::Get().io(), DownloadWithin(url, limits), asio::use_future);
  Downloaded downloaded;
  try {
    downloaded = done.get();
  } catch (const std::exception& e) {
    downloaded.error = base::Error::New(e.what());
  }
  if (downloaded.error) return base::Errorf("download install archive: {}", downloaded.error);
  return std::move(downloaded.body);
}

}  // namespace cv::runshared
