// The coordinator's timing on a manual clock: dial back-off, late dial successes, the answer
// deadline, and a HELLO that names a peer from the wrong address.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/manual_clock.h"
#include "logging/test_capture.h"
#include "pkg/ice/signaling/host_transport.h"
#include "pkg/ice/signaling/service.h"
#include "pkg/ice/signaling/signaling_testing.h"

namespace cv::signaling {
namespace {

using testing::ServiceTestPeer;

namespace asio = boost::asio;
using testing::Loopback;
using testing::LoopbackAddr;
using testing::RawListener;
using testing::RawPeer;
using testing::RecordingSink;

// A connection on which nothing arrives until it is closed; it notes its close.
class IdleConn final : public TCPConn {
 public:
  asio::awaitable<base::Result<std::size_t>> Read(const base::Context& /*ctx*/,
                                                  std::span<std::uint8_t> /*buf*/) override {
    auto wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return base::ErrNetClosed;
      wake_ = wake;
    }
    co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return base::ErrNetClosed;
  }
  asio::awaitable<base::Error> Write(const base::Context& /*ctx*/,
                                     std::span<const std::uint8_t> /*data*/) override {
    co_return base::Error();
  }
  void Close() override {
    std::shared_ptr<asio::steady_timer> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake = wake_;
    }
    cv_.notify_all();
    if (wake) asio::post(wake->get_executor(), [wake] { wake->cancel(); });
  }
  base::AddrPort RemoteAddr() const override { return {}; }
  bool EnableKeepAlive(base::Duration /*period*/) override { return false; }
  // Whether the connection gets closed (false when the safety net runs out first).
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kSafetyNet, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::shared_ptr<asio::steady_timer> wake_;
};

class SilentListener final : public TCPListener {
 public:
  asio::awaitable<base::Result<std::shared_ptr<TCPConn>>> Accept() override {
    co_return base::ErrNetClosed;
  }
  void Close() override {}
};

// Dials that fail at once, or wait until the test releases them with a connection.
class FakeTransport final : public TCPTransport {
 public:
  explicit FakeTransport(std::shared_ptr<base::ManualClock> clock) : clock_(std::move(clock)) {}

  asio::awaitable<base::Result<std::shared_ptr<TCPConn>>> DialTCP(
      const base::Context& /*ctx*/, const base::Addr& /*local*/, const base::AddrPort& /*remote*/,
      Direction /*direction*/) override {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<asio::steady_timer> gate;
    std::shared_ptr<IdleConn> conn;
    {
      std::lock_guard lock(mu_);
      dial_times_.push_back(clock_->Now());
      if (hold_) {
        gate =
            std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        conn = std::make_shared<IdleConn>();
        gates_.push_back(gate);
        conns_.push_back(conn);
      }
    }
    cv_.notify_all();
    if (!gate) co_return base::Error::New("connection refused");
    co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::shared_ptr<TCPConn>(conn);
  }
  base::Result<std::unique_ptr<TCPListener>> ListenTCP(
      const base::Context& /*ctx*/, const base::AddrPort& /*local*/,
      const std::vector<Direction>& /*directions*/) override {
    return std::unique_ptr<TCPListener>(std::make_unique<SilentListener>());
  }

  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Lets the held dial numbered i (from 0) succeed with Conn(i).
  void Release(std::size_t i) {
    std::shared_ptr<asio::steady_timer> gate;
    {
      std::lock_guard lock(mu_);
      gate = gates_.at(i);
    }
    asio::post(gate->get_executor(), [gate] { gate->cancel(); });
  }
  std::shared_ptr<IdleConn> Conn(std::size_t i) {
    std::lock_guard lock(mu_);
    return conns_.at(i);
  }
  std::vector<base::Time> DialTimes() {
    std::lock_guard lock(mu_);
    return dial_times_;
  }

 private:
  const std::shared_ptr<base::ManualClock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Time> dial_times_;
  bool hold_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> gates_;
  std::vector<std::shared_ptr<IdleConn>> conns_;
};

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_.Init({logging::WithLevel(logging::kDebugLevel)}); }

  // Lets the coordinator finish what the clock set off: timer, pass, dial.
  static void Settle(Service& service) {
    for (int i = 0; i < 4; ++i) ServiceTestPeer::Sync(service);
  }

  logging::test::LogCapture capture_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
};

TEST_F(ClockTest, FailedDialsBackOffDoublingToThirtySeconds) {
  auto transport = std::make_shared<FakeTransport>(clock_);
  auto service = New("node-b", nullptr, std::nullopt, transport, clock_);
  ASSERT_FALSE(service->Rebind(base::MustParseAddr("100.64.0.2")));
  service->UpsertPeer({"node-a", "a", base::MustParseAddr("100.64.0.1")});
  Settle(*service);
  ASSERT_EQ(transport->DialTimes().size(), 1u);

  const int want_waits[] = {1, 2, 4, 8, 16, 30, 30};
  for (int want : want_waits) {
    const std::size_t before = transport->DialTimes().size();
    for (int step = 0; step < 200 && transport->DialTimes().size() == before; ++step) {
      clock_->Advance(std::chrono::milliseconds(250));
      Settle(*service);
    }
    const std::vector<base::Time> times = transport->DialTimes();
    ASSERT_EQ(times.size(), before + 1);
    EXPECT_EQ(times[before].Sub(times[before - 1]), std::chrono::seconds(want));
  }
  service->Close();
}

TEST_F(ClockTest, ADialThatSucceedsAfterItWasCancelledClosesItsConnection) {
  auto transport = std::make_shared<FakeTransport>(clock_);
  transport->Hold();
  auto service = New("node-b", nullptr, std::nullopt, transport, clock_);
  ASSERT_FALSE(service->Rebind(base::MustParseAddr("100.64.0.2")));
  service->UpsertPeer({"node-a", "a", base::MustParseAddr("100.64.0.1")});
  Settle(*service);
  ASSERT_EQ(transport->DialTimes().size(), 1u);
  // The first reachability hint cancels the dial in flight.
  service->NotifyPeerReachable("node-a");
  Settle(*service);
  ASSERT_EQ(transport->DialTimes().size(), 2u);  // the retry, at once
  transport->Release(0);
  EXPECT_TRUE(transport->Conn(0)->WaitClosed());
  EXPECT_NE(capture_.Console().find(
                "Peer became reachable; canceling in-flight ICE signaling dial and scheduling "
                "immediate retry"),
            std::string::npos);
  service->Close();
  transport->Release(1);  // a success after Close is not current either
  EXPECT_TRUE(transport->Conn(1)->WaitClosed());
}

// node-b dials a listener of the test's own that plays node-a.
TEST_F(ClockTest, AnUnansweredOfferClosesTheSessionAfter15SecondsAndIsDialledAgain) {
  RawListener peer_side(base::AddrPort(LoopbackAddr(3), kSignalingPort));
  ASSERT_TRUE(peer_side.ok());
  auto service = New("node-b", nullptr, std::nullopt, std::make_shared<HostTCPTransport>(), clock_);
  ASSERT_FALSE(service->Rebind(LoopbackAddr(2)));
  service->UpsertPeer({"node-a", "a", LoopbackAddr(3)});

  std::unique_ptr<RawPeer> first = peer_side.Accept();
  ASSERT_TRUE(first);
  std::optional<HelloMessage> hello = first->NextOf<HelloMessage>();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->serial, "node-b");
  ASSERT_TRUE(first->Send(HelloMessage{1, "node-a"}));
  std::optional<OfferMessage> offer = first->NextOf<OfferMessage>();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->generation, 1u);

  // In steps, each settled before the next, so no pass reads the clock while it moves.
  for (int step = 0; step < 149; ++step) {
    clock_->Advance(std::chrono::milliseconds(100));
    Settle(*service);
  }
  EXPECT_TRUE(first->OpenNow());
  clock_->Advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(first->ClosedByService());
  EXPECT_NE(capture_.Console().find("ICE signaling answer timeout; reconnecting control session"),
            std::string::npos)
      << capture_.Console();

  std::unique_ptr<RawPeer> second = peer_side.Accept();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->NextOf<HelloMessage>());
  service->Close();
}

TEST_F(ClockTest, AHelloFromAnotherAddressNamingAPeerFailsAndTheSessionStays) {
  auto sink_a = std::make_shared<RecordingSink>();
  auto sink_b = std::make_shared<RecordingSink>();
  auto a = New("node-a", sink_a, std::nullopt, std::make_shared<HostTCPTransport>(), clock_);
  auto b = New("node-b", sink_b, std::nullopt, std::make_shared<HostTCPTransport>(), clock_);
  ASSERT_FALSE(a->Rebind(LoopbackAddr(2)));
  ASSERT_FALSE(b->Rebind(LoopbackAddr(3)));
  a->UpsertPeer({"node-b", "b", LoopbackAddr(3)});
  ServiceTestPeer::Sync(*a);  // node-a knows node-b before node-b dials
  b->UpsertPeer({"node-a", "a", LoopbackAddr(2)});
  ASSERT_TRUE(sink_a->WaitUntil([&] { return sink_a->starts.size() == 1; }));

  std::unique_ptr<RawPeer> stranger =
      RawPeer::Dial(Loopback(4), base::AddrPort(LoopbackAddr(2), kSignalingPort));
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(stranger->NextOf<HelloMessage>());
  ASSERT_TRUE(stranger->Send(HelloMessage{1, "node-b"}));
  EXPECT_TRUE(stranger->ClosedByService());
  EXPECT_NE(capture_.Console().find(R"(ICE signaling protocol error: unknown peer "node-b")"),
            std::string::npos);

  // The session goes on: a restart negotiates generation 2 on it.
  a->RequestRestartAll();
  ASSERT_TRUE(sink_a->WaitUntil([&] { return sink_a->starts.size() == 2; }));
  EXPECT_EQ(sink_a->Read<std::uint64_t>([&] { return sink_a->starts.back().generation; }), 2u);
  EXPECT_TRUE(sink_a->Read<bool>([&] { return sink_a->stops.empty(); }));
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace cv::signaling
