#include "pkg/ping/pinger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/mutex.h"
#include "pkg/ping/echo_packet.h"

namespace cv::ping {
namespace {

namespace asio = boost::asio;
using icmp = asio::ip::icmp;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Requests older than this many sequence numbers no longer wait for a reply.
constexpr std::size_t kOutstanding = 1024;

// One run: the socket, the target and the requests that wait for a reply.
struct Session {
  asio::io_context* io;
  icmp::socket socket;
  icmp::endpoint target;
  bool v6 = false;
  std::uint16_t id = 0;
  std::map<std::uint16_t, SteadyClock::time_point> waiting;
  base::Error error;
};

asio::awaitable<void> SendLoop(Session& s, const Options& options) {
  asio::steady_timer timer(s.socket.get_executor());
  for (std::uint16_t seq = 0;; ++seq) {
    const base::Bytes request = EchoRequest(s.v6, s.id, seq, options.payload_size);
    s.waiting[seq] = SteadyClock::now();
    if (s.waiting.size() > kOutstanding)
      s.waiting.erase(static_cast<std::uint16_t>(seq - kOutstanding));
    if (options.on_sent) options.on_sent({.seq = seq});
    // A failed send (no route, say) is a request without a reply.
    (void)co_await s.socket.async_send_to(asio::buffer(request), s.target, kAwait);
    timer.expires_after(options.interval);
    auto [err] = co_await timer.async_wait(kAwait);
    if (err) co_return;
  }
}

asio::awaitable<void> ReceiveLoop(Session& s, const Options& options) {
  std::array<std::uint8_t, 2048> buffer;
  for (;;) {
    icmp::endpoint from;
    auto [err, n] = co_await s.socket.async_receive_from(asio::buffer(buffer), from, kAwait);
    if (err) {
      if (err != asio::error::operation_aborted)
        s.error = base::Errorf("receive: {}", err.message());
      s.io->stop();
      co_return;
    }
    if (from.address() != s.target.address()) continue;
    const std::optional<std::uint16_t> seq =
        EchoReplySequence(s.v6, std::span<const std::uint8_t>(buffer.data(), n), s.id);
    if (!seq) continue;
    auto sent = s.waiting.find(*seq);
    if (sent == s.waiting.end()) continue;
    const base::Duration rtt = SteadyClock::now() - sent->second;
    s.waiting.erase(sent);
    if (options.on_received) options.on_received({.seq = *seq, .rtt = rtt});
  }
}

}  // namespace

const base::Error ErrResolve = base::Error::New("cannot resolve host");

Pinger::Pinger(std::string host, Options options)
    : host_(std::move(host)), options_(std::move(options)) {}

base::Error Pinger::Run() {
  asio::io_context io;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return {};
    running_ = &io;
  }
  struct Unregister {
    Pinger* self;
    ~Unregister() {
      base::MutexLock lock(self->mu_);
      self->running_ = nullptr;
    }
  } unregister{this};

  base::Error error;
  std::optional<Session> session;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // An address needs no lookup, and so no resolver thread for as long as the pinger runs;
        // a name is looked up asynchronously, so that Stop ends even a slow lookup at once.
        boost::system::error_code not_literal;
        icmp::endpoint target(asio::ip::make_address(host_, not_literal), 0);
        if (not_literal) {
          icmp::resolver resolver(io);
          auto [err, results] = co_await resolver.async_resolve(host_, "", kAwait);
          if (err || results.empty()) {
            error = base::Errorf("lookup {}: {}: {}", host_, err ? err.message() : "no address",
                                 ErrResolve);
            io.stop();
            co_return;
          }
          target = results.begin()->endpoint();
        }
        const bool v6 = target.address().is_v6();
        boost::system::error_code open_err;
        icmp::socket socket(io);
        (void)socket.open(v6 ? icmp::v6() : icmp::v4(), open_err);
        if (open_err) {
          error = base::Errorf("socket: {}", open_err.message());
          io.stop();
          co_return;
        }
        std::random_device random;
        const auto id = static_cast<std::uint16_t>(random());
        // Without the filter the receive loop wakes for every ICMP message the host gets (each
        // packet a ping through the tunnel answers, say); it checks each one either way.
        FilterEchoReplies(socket.native_handle(), v6, id).IgnoreError();
        session.emplace(Session{.io = &io,
                                .socket = std::move(socket),
                                .target = target,
                                .v6 = v6,
                                .id = id,
                                .waiting = {},
                                .error = {}});
        asio::co_spawn(io, ReceiveLoop(*session, options_), asio::detached);
        co_await SendLoop(*session, options_);
      },
      asio::detached);
  io.run();
  if (!error && session) error = session->error;
  return error;
}

void Pinger::Stop() {
  base::MutexLock lock(mu_);
  stopped_ = true;
  if (running_ != nullptr) running_->stop();
}

std::string HostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close != std::string::npos) return address.substr(1, close - 1);
    return address;
  }
  const std::size_t colon = address.find(':');
  // A second colon makes it a bare IPv6 address.
  if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) {
    return address;
  }
  return address.substr(0, colon);
}

}  // namespace cv::ping
