// Fakes for the relay connection's tests: timers fired by the test, a connect step whose outcomes
// the test plans, and WebSockets whose reads, writes and failures the test drives, all run on
// the test's own io_context, polled on the test's thread; a network manager whose dials give
// sockets that cannot be used; and environment variables set for a test.
#pragma once

#include <stdlib.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/executor.h"
#include "pkg/platform/platnet/conn.h"
#include "pkg/platform/platnet/dialer.h"
#include "pkg/platform/platnet/fake_provider_testing.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/relay/conn.h"
#include "pkg/relay/websocket.h"

namespace cv::relay::testing {

namespace asio = boost::asio;

struct FakeTimer : ConnTimer {
  std::function<void()> on_expiry;
  std::chrono::nanoseconds duration{};
  bool pending = false;
  int starts = 0;
  void Start(std::chrono::nanoseconds d) override {
    duration = d;
    pending = true;
    ++starts;
  }
  bool Stop() override { return std::exchange(pending, false); }
  void Fire() {
    ASSERT_TRUE(pending);
    pending = false;
    on_expiry();
  }
};

// A signal a coroutine awaits on the strand.
struct Signal {
  explicit Signal(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  // Never re-arms the expiry, which would wake every other waiter.
  asio::awaitable<void> Wait() { co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); }
  void Raise() { timer.cancel(); }
  asio::steady_timer timer;
};

struct FakeWebSocket : WebSocket {
  struct Inbound {
    bool binary = true;
    std::vector<std::uint8_t> bytes;
  };
  explicit FakeWebSocket(asio::any_io_executor ex) : signal(ex) {}

  asio::awaitable<base::Result<Message>> Read(std::span<std::uint8_t> header,
                                              std::span<std::uint8_t> body) override {
    ++*reads;
    while (inbound.empty() && !closed && !read_error) co_await signal.Wait();
    if (read_error) co_return std::exchange(read_error, {});
    if (closed) co_return base::Error::New("use of closed network connection");
    Inbound in = std::move(inbound.front());
    inbound.pop_front();
    Message m;
    m.binary = in.binary;
    const std::size_t h = std::min(header.size(), in.bytes.size());
    std::copy_n(in.bytes.begin(), h, header.begin());
    const std::size_t b = std::min(body.size(), in.bytes.size() - h);
    std::copy_n(in.bytes.begin() + static_cast<std::ptrdiff_t>(h), b, body.begin());
    m.header_length = h;
    m.body_length = b;
    co_return m;
  }
  asio::awaitable<base::Error> Write(
      std::span<const std::span<const std::uint8_t>> messages) override {
    while (stall_writes && !closed) co_await signal.Wait();
    if (closed) co_return base::Error::New("use of closed network connection");
    for (std::span<const std::uint8_t> message : messages) {
      written->emplace_back(message.begin(), message.end());
    }
    ++*write_calls;
    co_return base::Error();
  }
  asio::awaitable<base::Error> Ping() override {
    ++*pings;
    if (ping_error) co_return ping_error;
    co_return base::Error();
  }
  void SetPongHandler(std::function<void()> fn) override { on_pong = std::move(fn); }
  void Close() override {
    closed = true;
    *closes += 1;
    signal.Raise();
  }

  Signal signal;
  std::deque<Inbound> inbound;
  base::Error read_error;
  base::Error ping_error;
  bool stall_writes = false;
  bool closed = false;
  std::function<void()> on_pong;
  // Shared with the test, which outlives the socket.
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> written =
      std::make_shared<std::vector<std::vector<std::uint8_t>>>();
  std::shared_ptr<int> write_calls = std::make_shared<int>(0);
  std::shared_ptr<int> pings = std::make_shared<int>(0);
  std::shared_ptr<int> reads = std::make_shared<int>(0);
  std::shared_ptr<int> closes = std::make_shared<int>(0);
};

// The relay side as the test sees it: the connect outcomes to give and the sockets given.
struct FakeRelay {
  enum class Outcome { kFail, kSucceed, kHang };
  std::deque<Outcome> plan;  // empty: fail
  std::vector<ConnectRequest> requests;
  std::vector<FakeWebSocket*> sockets;  // valid while the connection holds them
  bool stall_new_sockets = false;

  ConnectFunc Func() {
    return [this](asio::any_io_executor strand, ConnectRequest request,
                  base::Context ctx) -> asio::awaitable<base::Result<ConnectResult>> {
      requests.push_back(request);
      Outcome outcome = Outcome::kFail;
      if (!plan.empty()) {
        outcome = plan.front();
        plan.pop_front();
      }
      if (outcome == Outcome::kHang) {
        auto signal = std::make_shared<Signal>(strand);
        base::DoneRegistration reg =
            ctx.OnDone([strand, signal] { asio::post(strand, [signal] { signal->Raise(); }); });
        while (!ctx.Done()) co_await signal->Wait();
        co_return ctx.Err();
      }
      if (outcome == Outcome::kFail || ctx.Done()) co_return base::Error::New("connect refused");
      auto ws = std::make_unique<FakeWebSocket>(strand);
      ws->stall_writes = stall_new_sockets;
      sockets.push_back(ws.get());
      co_return ConnectResult{std::move(ws), nullptr};
    };
  }
};

struct FakeTimers {
  std::vector<FakeTimer*> all;  // owned by the connection, which the test keeps
  NewTimerFunc Func() {
    return [this](const asio::any_io_executor&, std::function<void()> on_expiry) {
      auto timer = std::make_unique<FakeTimer>();
      timer->on_expiry = std::move(on_expiry);
      all.push_back(timer.get());
      return timer;
    };
  }
  // The connection makes its timers in this order.
  FakeTimer& Reconnect() { return *all.at(0); }
  FakeTimer& Ping() { return *all.at(1); }
  FakeTimer& ReadDeadline() { return *all.at(2); }
  FakeTimer& WriteDeadline() { return *all.at(3); }
};

// A network manager with a route to every address, whose dials hand out a socket that was never
// opened: the dial's socket is gone by the time the connection takes it over.
class UnopenedSocketManager : public platnet::Manager,
                              public std::enable_shared_from_this<UnopenedSocketManager> {
 public:
  std::shared_ptr<platnet::Dialer> Dialer() override {
    platnet::DialSteps steps;
    steps.dial = [](const base::Context&, const platnet::DialConfig&, std::string_view,
                    const base::AddrPort&) -> base::Result<std::unique_ptr<platnet::Conn>> {
      return platnet::NewTCPConn(asio::ip::tcp::socket(base::Executor::Get().io()));
    };
    return std::make_shared<platnet::Dialer>(shared_from_this(), nullptr, std::move(steps));
  }
  base::Result<platnet::RouteDecision> RouteTo(const base::Context&,
                                               const platnet::RouteTarget&) override {
    return platnet::testing::Decision("127.0.0.1", "lo", "127.0.0.1");
  }
  platnet::RouteResults RouteToMultiple(const base::Context&,
                                        const std::vector<base::Addr>&) override {
    return {};
  }
  platnet::Snapshot Snapshot() override { return {}; }
  base::Error Start(const base::Context&) override { return {}; }
  void Stop() override {}
  std::pair<base::ChanPtr<platnet::Snapshot>, platnet::StopFunc> Subscribe(const base::Context&,
                                                                           int) override {
    return {base::MakeChan<platnet::Snapshot>(1), [] {}};
  }
  base::Result<platnet::StopFunc> WatchRoute(const base::Context&, const platnet::RouteTarget&,
                                             platnet::RouteChangeCallback) override {
    ++watches;
    return platnet::StopFunc([this] { ++stopped_watches; });
  }
  base::Result<std::vector<platnet::StopFunc>> WatchRouteMultiple(
      const base::Context&, const std::vector<base::Addr>&,
      std::vector<platnet::RouteChangeCallback>) override {
    return base::Error::New("not supported");
  }

  std::atomic<int> watches{0};
  std::atomic<int> stopped_watches{0};
};

// Sets environment variables for its lifetime and restores them after.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace cv::relay::testing
