#include "pkg/platform/platdiscovery/scanner_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <variant>

#include "base/errno_text.h"
#include "pkg/platform/platdiscovery/neighbors_linux.h"
#include "pkg/platform/platdiscovery/reverse_names.h"
#include "pkg/utils/wakeup.h"

namespace cv::platdiscovery {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::chrono::seconds kAnswerTime(1);
constexpr std::uint16_t kDiscardPort = 9;
constexpr std::uint16_t kDNSPort = 53;
constexpr std::uint16_t kMDNSPort = 5353;
// Unicast answers without EDNS0 fit in 512 bytes; mDNS answers in a packet of the link.
constexpr std::size_t kAnswerBufferSize = 9000;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Ends when the deadline passes or ctx ends, whichever comes first.
Task<void> Expiry(base::Context ctx, SteadyTime deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto cancelled = utils::Wakeup::New(executor);
  base::DoneRegistration done = ctx.OnDone([cancelled] { cancelled->Notify(); });
  co_await (timer.async_wait(kTuple) || cancelled->Wait());
}

std::uint16_t NewQueryID() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, 0xffff)(engine));
}

asio::ip::address_v4 Asio4(const base::Addr& a) { return asio::ip::make_address_v4(a.As4()); }

asio::ip::address AsioAddress(const base::Addr& a) {
  const base::Addr plain = a.Unmap();
  if (plain.Is4()) return Asio4(plain);
  return asio::ip::make_address_v6(plain.As16());
}

base::Error SocketError(std::string_view op, const boost::system::error_code& ec) {
  return base::Errorf("{}: {}", op, ec.message());
}

// Opens an IPv4 socket sending from the binding's address and, for unicast, its interface.
template <class Socket>
base::Error OpenFromBinding(Socket& socket, const Binding& binding) {
  if (!binding.source_address.Is4()) {
    return base::Errorf("discovery binding of {} has no IPv4 address", binding.interface_name);
  }
  boost::system::error_code ec;
  socket.open(Socket::protocol_type::v4(), ec);
  if (ec) return SocketError("open socket", ec);
  if (binding.interface_index > 0) {
    // The kernel reads the index in network byte order.
    const std::uint32_t index = htonl(static_cast<std::uint32_t>(binding.interface_index));
    if (setsockopt(socket.native_handle(), IPPROTO_IP, IP_UNICAST_IF, &index, sizeof(index)) != 0) {
      return base::SystemError("bind socket to " + binding.interface_name, errno);
    }
  }
  socket.bind({Asio4(binding.source_address), 0}, ec);
  if (ec) return SocketError("bind socket to " + binding.source_address.String(), ec);
  return {};
}

// One resolver's answer for name, or none within kAnswerTime.
Task<std::optional<PTRAnswer>> AskResolver(base::Context ctx, std::string name, Resolver resolver) {
  const udp::endpoint server(AsioAddress(resolver.address),
                             resolver.port == 0 ? kDNSPort : resolver.port);
  const std::uint16_t id = NewQueryID();
  base::Result<std::vector<std::uint8_t>> query = PackPTRQuery(id, {name}, true);
  if (!query.ok()) co_return std::nullopt;
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (ec) co_return std::nullopt;
  auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(*query), server, kTuple);
  if (send_ec) co_return std::nullopt;
  const SteadyTime deadline = std::chrono::steady_clock::now() + kAnswerTime;
  std::vector<std::uint8_t> buffer(kAnswerBufferSize);
  for (;;) {
    udp::endpoint sender;
    auto outcome = co_await (socket.async_receive_from(asio::buffer(buffer), sender, kTuple) ||
                             Expiry(ctx, deadline));
    if (outcome.index() != 0) co_return std::nullopt;
    const auto [receive_ec, size] = std::get<0>(outcome);
    if (receive_ec) co_return std::nullopt;
    if (sender != server) continue;
    base::Result<PTRAnswer> answer =
        ParsePTRAnswer(std::span<const std::uint8_t>(buffer.data(), size), id, name);
    if (answer.ok()) co_return std::move(*answer);
  }
}

}  // namespace

Task<base::Error> LinuxScanner::Touch(base::Context ctx, base::Addr target, Binding binding) const {
  if (ctx.Done()) co_return ctx.Err();
  if (!target.Is4()) co_return base::Errorf("touch {}: not an IPv4 address", target.String());
  if (base::Error err = DropNeighbor(binding.interface_index, target)) co_return err;
  udp::socket socket(co_await asio::this_coro::executor);
  if (base::Error err = OpenFromBinding(socket, binding)) co_return err;
  auto [ec, sent] = co_await socket.async_send_to(
      asio::const_buffer(), udp::endpoint(Asio4(target), kDiscardPort), kTuple);
  if (ec) co_return SocketError("touch " + target.String(), ec);
  co_return base::Error{};
}

Task<base::Result<std::vector<Neighbor>>> LinuxScanner::Neighbors(base::Context ctx,
                                                                  Binding binding) const {
  if (ctx.Done()) co_return ctx.Err();
  co_return DumpNeighbors(binding.interface_index);
}

Task<TCPProbeResult> LinuxScanner::ProbeTCP(base::Context ctx, base::Addr target,
                                            std::uint16_t port, Binding binding) const {
  return ProbeTCPConnect(std::move(ctx), std::move(target), port, std::move(binding));
}

Task<std::vector<std::string>> LinuxScanner::LookupPTR(base::Context ctx, base::Addr target,
                                                       std::vector<Resolver> resolvers,
                                                       Binding) const {
  const std::string name = ReverseName(target.Unmap());
  if (name.empty()) co_return std::vector<std::string>{};
  for (const Resolver& resolver : resolvers) {
    if (ctx.Done()) break;
    if (!resolver.address.IsValid()) continue;
    std::optional<PTRAnswer> answer = co_await AskResolver(ctx, name, resolver);
    if (answer && answer->final) co_return std::move(answer->names);
  }
  co_return std::vector<std::string>{};
}

Task<base::Result<std::vector<HostnameObservation>>> LinuxScanner::DiscoverMDNS(
    base::Context ctx, std::vector<base::Addr> targets, Binding binding) const {
  if (ctx.Done()) co_return ctx.Err();
  std::map<std::string, base::Addr> asked;
  for (const base::Addr& target : targets) {
    const std::string name = ReverseName(target.Unmap());
    if (!name.empty()) asked.emplace(name, target);
  }
  if (asked.empty()) co_return std::vector<HostnameObservation>{};
  udp::socket socket(co_await asio::this_coro::executor);
  if (base::Error err = OpenFromBinding(socket, binding)) co_return err;
  boost::system::error_code ec;
  socket.set_option(asio::ip::multicast::outbound_interface(Asio4(binding.source_address)), ec);
  if (!ec) socket.set_option(asio::ip::multicast::hops(255), ec);
  if (ec) co_return SocketError("mdns socket on " + binding.interface_name, ec);
  // Queries from a port other than 5353 are answered to that port (legacy unicast), so only this
  // exchange hears them.
  const udp::endpoint group(asio::ip::make_address_v4("224.0.0.251"), kMDNSPort);
  const std::uint16_t id = NewQueryID();
  for (const auto& [name, address] : asked) {
    base::Result<std::vector<std::uint8_t>> query = PackPTRQuery(id, {name}, false);
    if (!query.ok()) co_return query.error();
    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(*query), group, kTuple);
    if (send_ec) co_return SocketError("mdns query on " + binding.interface_name, send_ec);
  }
  std::map<std::string, std::set<std::string>> heard;
  const SteadyTime deadline = std::chrono::steady_clock::now() + kAnswerTime;
  std::vector<std::uint8_t> buffer(kAnswerBufferSize);
  for (;;) {
    udp::endpoint sender;
    auto outcome = co_await (socket.async_receive_from(asio::buffer(buffer), sender, kTuple) ||
                             Expiry(ctx, deadline));
    if (outcome.index() != 0) break;
    const auto [receive_ec, size] = std::get<0>(outcome);
    if (receive_ec) break;
    for (HostnameObservation& o :
         ParseMDNSAnswer(std::span<const std::uint8_t>(buffer.data(), size), id, asked)) {
      heard[o.address.String()].insert(o.names.begin(), o.names.end());
    }
  }
  std::vector<HostnameObservation> observations;
  for (const auto& [name, address] : asked) {
    auto it = heard.find(address.String());
    if (it == heard.end()) continue;
    observations.push_back({.address = address, .names = {it->second.begin(), it->second.end()}});
  }
  co_return observations;
}

Task<TCPProbeResult> ProbeTCPConnect(base::Context ctx, base::Addr target, std::uint16_t port,
                                     std::optional<Binding> binding) {
  const TCPProbeResult unknown{.status = "unknown", .host_positive = false};
  if (!target.Is4() || ctx.Done()) co_return unknown;
  tcp::socket socket(co_await asio::this_coro::executor);
  if (binding && OpenFromBinding(socket, *binding)) co_return unknown;
  const SteadyTime deadline = std::chrono::steady_clock::now() + kAnswerTime;
  auto outcome = co_await (socket.async_connect(tcp::endpoint(Asio4(target), port), kTuple) ||
                           Expiry(ctx, deadline));
  if (outcome.index() != 0) co_return unknown;
  const auto [ec] = std::get<0>(outcome);
  if (!ec) {
    boost::system::error_code ignored;
    socket.close(ignored);  // the close's own failure changes nothing: the port answered
    co_return TCPProbeResult{.status = "open", .host_positive = true};
  }
  if (ec == asio::error::connection_refused) {
    co_return TCPProbeResult{.status = "closed", .host_positive = true};
  }
  co_return unknown;
}

}  // namespace cv::platdiscovery
