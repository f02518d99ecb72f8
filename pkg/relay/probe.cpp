#include "pkg/relay/probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/executor.h"
#include "base/json.h"
#include "base/strings.h"
#include "pkg/platform/platform.h"
#include "pkg/platform/platnet/dialer.h"
#include "pkg/relay/node_address.h"
#include "pkg/relay/underlay_tls.h"

namespace cv::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Outside the anonymous namespace: the frames of the coroutines below hold them.
struct HealthReply {
  std::string magic;
  std::uint64_t connection_count = 0;
};

struct ProbeOutcome {
  base::Error error;
  std::uint64_t connection_count = 0;
  std::chrono::nanoseconds elapsed{};
};

namespace {

constexpr auto kProbeAwait = asio::as_tuple(asio::use_awaitable);

struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// "m" and "c" of the body, matched regardless of case; missing or null members stay zero.
base::Result<HealthReply> DecodeHealthReply(std::string_view body) {
  CV_ASSIGN_OR_RETURN(base::Json json, base::Parse(body));
  if (!json.is_object()) return base::Error::New("health reply is not a JSON object");
  HealthReply reply;
  for (const auto& [key, value] : json.items()) {
    if (value.is_null()) continue;
    if (base::EqualFold(key, "m")) {
      if (!value.is_string()) return base::Errorf("member {} is not a string", base::Quote(key));
      reply.magic = value.get<std::string>();
    } else if (base::EqualFold(key, "c")) {
      if (!value.is_number_unsigned()) {
        return base::Errorf("member {} is not an unsigned 64-bit integer", base::Quote(key));
      }
      reply.connection_count = value.get<std::uint64_t>();
    }
  }
  return reply;
}

// A TCP connection to the server's authority: the network manager's route-aware dial bounded by
// the request timeout, or Asio's resolve and connect.
asio::awaitable<base::Error> DialProbe(asio::any_io_executor strand,
                                       std::shared_ptr<platnet::Manager> manager,
                                       const Endpoint& server, const base::Context& ctx,
                                       tcp::socket& socket,
                                       std::unique_ptr<platnet::Conn>& dialled) {
  if (manager) {
    std::function<base::Result<std::unique_ptr<platnet::Conn>>()> dial_fn =
        [manager, address = server.authority, ctx] {
          return manager->Dialer()->DialContext(ctx, "tcp", address);
        };
    base::Result<std::unique_ptr<platnet::Conn>> dial =
        co_await DialOnDialThread(strand, std::move(dial_fn));
    if (!dial.ok()) co_return dial.error();
    if (base::Error err = TakeDialledSocket(**dial, socket)) co_return err;
    dialled = std::move(*dial);
    co_return base::Error();
  }
  tcp::resolver resolver(strand);
  auto [resolve_ec, results] =
      co_await resolver.async_resolve(server.host, server.port, kProbeAwait);
  if (resolve_ec) co_return ErrorOf(resolve_ec, ctx);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, results, kProbeAwait);
  (void)endpoint;
  if (connect_ec) co_return ErrorOf(connect_ec, ctx);
  co_return base::Error();
}

// The health request to https://host/path on a connection of its own. run_ctx is the run's
// context; request_ctx adds the request timeout.
asio::awaitable<ProbeOutcome> ProbeRelayHTTP(asio::any_io_executor strand,
                                             std::shared_ptr<platnet::Manager> manager,
                                             transport::IdentityConfig identity, std::string host,
                                             std::string path, base::Context run_ctx,
                                             std::chrono::nanoseconds request_timeout) {
  const std::string url = fmt::format("https://{}{}", host, path);
  const Endpoint server = ParseAuthority(host, "443");
  auto [ctx, cancel] = base::WithTimeout(run_ctx, request_timeout);
  // A failure before the reply's header: the run's end as it is, anything else as the request's.
  const CancelOnExit cancel_on_exit{cancel};
  auto request_failed = [&](base::Error cause) {
    if (run_ctx.Done()) return ProbeOutcome{run_ctx.Err()};
    return ProbeOutcome{base::Errorf("request failed: {}: {}", url, cause.Message())};
  };

  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code tls_setup_ec;
  tls.set_default_verify_paths(tls_setup_ec);
  if (!tls_setup_ec) tls.set_verify_mode(ssl::verify_peer, tls_setup_ec);
  if (tls_setup_ec) {
    co_return request_failed(base::Errorf("TLS set-up: {}", tls_setup_ec.message()));
  }
  if (identity.node_certificate) {
    if (base::Error err = UseNodeCertificate(tls, identity)) co_return request_failed(err);
  }
  http::request<http::empty_body> request(http::verb::get, path, 11);
  request.set(http::field::host, server.port == "443" ? server.host : server.authority);
  request.set(http::field::user_agent, identity.user_agent);
  request.set("X-Corvanet-Node-Relay-Address", NodeAddressFromSerial(identity.serial).Base64());

  // Shared with the close that the end of either context posts, which may run after this ends.
  auto stream = std::make_shared<ssl::stream<tcp::socket>>(strand, tls);
  tcp::socket& lowest = stream->next_layer();
  base::DoneRegistration on_done = ctx.OnDone([strand, stream] {
    asio::post(strand, [stream] {
      boost::system::error_code ignored;
      stream->next_layer().close(ignored);
    });
  });
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<platnet::Conn> dialled;
  if (base::Error err =
          co_await DialProbe(strand, std::move(manager), server, ctx, lowest, dialled)) {
    co_return request_failed(err);
  }
  SetTlsPeerName(stream->native_handle(), server.host);
  auto [tls_ec] = co_await stream->async_handshake(ssl::stream_base::client, kProbeAwait);
  if (tls_ec) co_return request_failed(ErrorOf(tls_ec, ctx));
  auto [write_ec, written] = co_await http::async_write(*stream, request, kProbeAwait);
  (void)written;
  if (write_ec) co_return request_failed(ErrorOf(write_ec, ctx));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The body's limit applies once the status is known (below).
  parser.body_limit(boost::none);
  auto [header_ec, header_n] =
      co_await http::async_read_header(*stream, buffer, parser, kProbeAwait);
  (void)header_n;
  if (header_ec) co_return request_failed(ErrorOf(header_ec, ctx));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  parser.body_limit(kMaxHealthBodySize);  // a chunked body's
  ProbeOutcome outcome;
  const auto& header = parser.get();
  if (header.result_int() != 200) {
    outcome.error = base::Errorf("{} {}", header.result_int(), std::string(header.reason()));
  } else if (const auto length = parser.content_length(); length && *length > kMaxHealthBodySize) {
    outcome.error =
        base::Errorf("invalid body: {}", beast::error_code(http::error::body_limit).message());
  } else if (auto [body_ec, body_n] =
                 co_await http::async_read(*stream, buffer, parser, kProbeAwait);
             body_ec) {
    (void)body_n;
    outcome.error = base::Errorf("invalid body: {}", ErrorOf(body_ec, ctx).Message());
  } else if (base::Result<HealthReply> reply = DecodeHealthReply(parser.get().body());
             !reply.ok()) {
    outcome.error = base::Errorf("invalid JSON body: {}", reply.error().Message());
  } else if (reply->magic != kRelayHealthMarker) {
    outcome.error = base::Errorf("unexpected relay health magic: {}", base::Quote(reply->magic));
  } else {
    outcome.connection_count = reply->connection_count;
    outcome.elapsed = elapsed;
  }
  on_done.Reset();
  boost::system::error_code ignored;
  lowest.close(ignored);
  if (dialled) dialled->Close().IgnoreError();  // gives the route lease back; socket closed above
  co_return outcome;
}

asio::awaitable<Measurement> ProbeRelayServer(asio::any_io_executor strand,
                                              std::shared_ptr<platnet::Manager> manager,
                                              transport::IdentityConfig identity, Server server,
                                              base::Context ctx,
                                              std::chrono::nanoseconds request_timeout) {
  const std::string path = identity.node_certificate ? "/relay/v2/health" : "/relay/v1/health";
  ProbeOutcome outcome =
      co_await ProbeRelayHTTP(strand, std::move(manager), std::move(identity), server.hostname,
                              path, std::move(ctx), request_timeout);
  if (outcome.error) co_return Measurement{false, 0, 0, outcome.error.Message()};
  const double latency = static_cast<double>(outcome.elapsed.count() / 2) / 1e9;
  co_return Measurement{true, latency, outcome.connection_count, ""};
}

asio::awaitable<void> ProbeRegion(asio::any_io_executor strand,
                                  std::shared_ptr<platnet::Manager> manager,
                                  transport::IdentityConfig identity, Region region,
                                  base::Context ctx, std::chrono::nanoseconds request_timeout,
                                  RegionMeasurement* slot, std::latch* done) {
  const Servers candidates = region.Servers();
  Measurement result{false, 0, 0, "no relay servers in region"};
  for (const Server& server : candidates) {
    if (ctx.Done()) {
      result = Measurement{false, 0, 0, ctx.Err().Message()};
      break;
    }
    Measurement m =
        co_await ProbeRelayServer(strand, manager, identity, server, ctx, request_timeout);
    if (m.is_reachable && m.error.empty()) {
      result = m;
      break;
    }
    result = Measurement{false, 0, 0,
                         server.hostname + ": " + (m.error.empty() ? "unreachable" : m.error)};
  }
  static_cast<Measurement&>(*slot) = result;
  slot->region_id = region.id;
  done->count_down();
}

}  // namespace

std::vector<RegionMeasurement> ProbeRegions(const base::Context& ctx,
                                            const transport::IdentityConfig& identity,
                                            const Regions& regions,
                                            std::chrono::nanoseconds request_timeout,
                                            std::shared_ptr<platnet::Manager> network_manager) {
  if (!network_manager) network_manager = platform::NetworkManager();
  if (request_timeout <= std::chrono::nanoseconds(0)) request_timeout = std::chrono::seconds(5);
  std::vector<RegionMeasurement> out(regions.size());
  std::vector<std::size_t> started;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    out[i].region_id = regions[i].id;
    if (ctx.Done()) {
      out[i].error = ctx.Err().Message();
    } else {
      started.push_back(i);
    }
  }
  std::latch done(static_cast<std::ptrdiff_t>(started.size()));
  for (std::size_t i : started) {
    auto strand = asio::make_strand(base::Executor::Get().io());
    asio::co_spawn(strand,
                   ProbeRegion(strand, network_manager, identity, regions[i], ctx, request_timeout,
                               &out[i], &done),
                   asio::detached);
  }
  done.wait();
  return out;
}

}  // namespace cv::relay
