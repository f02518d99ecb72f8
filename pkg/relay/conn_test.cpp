#include "pkg/relay/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/io_errors.h"
#include "pkg/relay/relay_fakes_testing.h"

namespace cv::relay {
namespace {

using std::chrono::seconds;
using testing::FakeRelay;
using testing::FakeTimers;
using testing::FakeWebSocket;
using Outcome = FakeRelay::Outcome;

class ConnTest : public ::testing::Test {
 protected:
  std::shared_ptr<Conn> Make(bool with_receiver = true) {
    ConnConfig config;
    config.identity.serial = "node-a";
    config.identity.user_agent = "corvad-test";
    config.server = "relay.test";
    config.on_connectivity_changed = [this](bool up) {
      reports.push_back(up);
      if (up) write_when_up = conn->WriteToNode(std::vector<std::uint8_t>{1}, peer).ok();
    };
    if (with_receiver) {
      config.on_inbound_packet = [this](transport::RoutedPacket packet) {
        received.emplace_back(packet.packet.Bytes().begin(), packet.packet.Bytes().end());
        sources.push_back(packet.addr->String());
        return base::Error();
      };
    }
    config.packet_pool = pool;
    ConnDeps deps;
    deps.connect_fn = relay.Func();
    deps.new_timer_fn = timers.Func();
    deps.randomize_interval_fn = [](std::chrono::nanoseconds d) { return d; };
    deps.io_context = &io;
    deps.send_queue_capacity = 4;
    conn = NewConnWithDeps(std::move(config), std::move(deps));
    Poll();
    return conn;
  }

  void Poll() {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  // Runs f on another thread while this one drives the connection, whose tasks run here.
  template <class F>
  auto Driving(F f) {
    std::optional<decltype(f())> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      result.emplace(f());
      done = true;
      boost::asio::post(io, [] {});
    });
    while (!done) {
      io.restart();
      io.run_one();
    }
    worker.join();
    Poll();
    return std::move(*result);
  }

  // Close blocks until the connection's tasks end.
  void CloseDriving() {
    Driving([&] { return conn->Close(); }).IgnoreError();  // never fails
  }

  FakeWebSocket& Socket() { return *relay.sockets.back(); }

  boost::asio::io_context io;
  FakeRelay relay;
  FakeTimers timers;
  std::shared_ptr<InboundPacketPool> pool = NewInboundPacketPool(64);
  std::shared_ptr<Conn> conn;
  std::vector<bool> reports;
  bool write_when_up = false;
  std::vector<std::vector<std::uint8_t>> received;
  std::vector<std::string> sources;
  const NodeAddress peer = NodeAddressFromSerial("node-b");
};

TEST_F(ConnTest, BackoffFollowsTheTableAndStartsOverAfterUp) {
  Make();
  ASSERT_EQ(conn->State(), kStateDropped);
  std::vector<long> waits;
  for (int i = 0; i < 10; ++i) {
    waits.push_back(std::chrono::duration_cast<seconds>(timers.Reconnect().duration).count());
    timers.Reconnect().Fire();
    Poll();
    ASSERT_EQ(conn->State(), kStateDropped);
  }
  EXPECT_EQ(waits, (std::vector<long>{2, 2, 5, 5, 10, 10, 30, 30, 60, 60}));

  relay.plan = {Outcome::kSucceed};
  timers.Reconnect().Fire();
  Poll();
  ASSERT_EQ(conn->State(), kStateUp);
  Socket().read_error = base::Error::New("connection reset by peer");
  Socket().signal.Raise();
  Poll();
  EXPECT_EQ(conn->State(), kStateDropped);
  EXPECT_EQ(timers.Reconnect().duration, seconds(2));
  EXPECT_EQ(relay.requests.front().url, "wss://relay.test/relay/v1");
  CloseDriving();
}

TEST_F(ConnTest, OwnerHearsUpOnlyOnceWritesAreAccepted) {
  relay.plan = {Outcome::kSucceed};
  Make();
  ASSERT_EQ(conn->State(), kStateUp);
  EXPECT_EQ(reports, (std::vector<bool>{true}));
  EXPECT_TRUE(write_when_up);
  CloseDriving();
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));
  EXPECT_EQ(conn->State(), kStateTerminated);
}

TEST_F(ConnTest, CloseEndsInEveryState) {
  struct Case {
    std::string name;
    std::vector<Outcome> plan;
    std::string before;
  };
  const std::vector<Case> cases = {
      {"dropped", {Outcome::kFail}, std::string(kStateDropped)},
      {"up", {Outcome::kSucceed}, std::string(kStateUp)},
      {"mid-connect", {Outcome::kHang}, std::string(kStateIdle)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay = FakeRelay();
    timers = FakeTimers();
    relay.plan.assign(c.plan.begin(), c.plan.end());
    Make();
    ASSERT_EQ(conn->State(), c.before);
    CloseDriving();
    EXPECT_EQ(conn->State(), kStateTerminated);
    EXPECT_FALSE(timers.Reconnect().pending);
    EXPECT_EQ(conn->WriteToNode(std::vector<std::uint8_t>{1}, peer).error(), base::ErrNetClosed);
  }
}

TEST_F(ConnTest, WritesReturnWhileTheRelayStallsAndTheStallDropsTheSocket) {
  relay.plan = {Outcome::kSucceed, Outcome::kSucceed};
  relay.stall_new_sockets = true;
  Make();
  ASSERT_EQ(conn->State(), kStateUp);
  Poll();
  // One frame is with the stalled writer (the one written when up); the queue takes four more.
  std::vector<base::Error> results;
  for (int i = 0; i < 6; ++i) {
    auto r = conn->WriteToNode(std::vector<std::uint8_t>(100, 7), peer);
    results.push_back(r.ok() ? base::Error() : r.error());
    Poll();
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(results[i]) << i;
  EXPECT_EQ(results[4], ErrRelaySendQueueFull);
  ASSERT_TRUE(timers.WriteDeadline().pending);
  EXPECT_EQ(timers.WriteDeadline().duration, seconds(3));

  // The write limit, a read failure and a ping failure together: one "Disconnected".
  FakeWebSocket& stalled = Socket();
  stalled.read_error = base::Error::New("read failed");
  stalled.ping_error = base::Error::New("ping failed");
  timers.WriteDeadline().Fire();
  timers.Ping().Stop();
  Poll();
  EXPECT_EQ(conn->State(), kStateDropped);
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));
  EXPECT_EQ(conn->WriteToNode(std::vector<std::uint8_t>{1}, peer).error(), ErrNotConnectedToRelay);

  relay.stall_new_sockets = false;
  timers.Reconnect().Fire();
  Poll();
  EXPECT_EQ(conn->State(), kStateUp);
  EXPECT_EQ(reports, (std::vector<bool>{true, false, true}));
  // The new WebSocket's writer sends what is written now.
  EXPECT_TRUE(conn->WriteToNode(std::vector<std::uint8_t>{5, 5}, peer).ok());
  Poll();
  ASSERT_EQ(Socket().written->size(), 2u);
  EXPECT_EQ(Socket().written->back().size(), 34u);
  CloseDriving();
}

TEST_F(ConnTest, StalledRelayIsDroppedAtThePongDeadlineAndReconnected) {
  relay.plan = {Outcome::kSucceed, Outcome::kSucceed};
  Make();
  ASSERT_EQ(timers.ReadDeadline().duration, seconds(10));
  EXPECT_EQ(timers.Ping().duration, seconds(5));
  timers.Ping().Fire();
  Poll();
  EXPECT_EQ(*Socket().pings, 1);
  Socket().on_pong();  // a pong renews the deadline
  EXPECT_EQ(timers.ReadDeadline().starts, 2);
  timers.ReadDeadline().Fire();
  Poll();
  EXPECT_EQ(conn->State(), kStateDropped);
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));
  EXPECT_EQ(timers.Reconnect().duration, seconds(2));
  timers.Reconnect().Fire();
  Poll();
  EXPECT_EQ(reports, (std::vector<bool>{true, false, true}));
  CloseDriving();
}

TEST_F(ConnTest, InboundMessagesByTheFraming) {
  relay.plan = {Outcome::kSucceed};
  Make();
  const NodeAddress source = NodeAddressFromSerial("node-b");
  auto framed = [&](std::size_t payload) {
    std::vector<std::uint8_t> bytes(source.bytes().begin(), source.bytes().end());
    for (std::size_t i = 0; i < payload; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    return bytes;
  };
  FakeWebSocket& ws = Socket();
  ws.inbound.push_back({true, std::vector<std::uint8_t>(20, 1)});  // short
  ws.inbound.push_back({true, framed(0)});                         // empty datagram
  ws.inbound.push_back({false, framed(10)});                       // text
  ws.inbound.push_back({true, framed(100)});                       // cut to 64
  ws.inbound.push_back({true, framed(3)});
  ws.signal.Raise();
  Poll();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].size(), 64u);
  EXPECT_EQ(received[1], (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(sources[1], source.Base64());
  EXPECT_EQ(conn->State(), kStateUp);
  EXPECT_EQ(pool->Lent(), 1u);  // only the read waiting for the next message
  CloseDriving();
  EXPECT_EQ(pool->Lent(), 0u);
}

TEST_F(ConnTest, WritesFrameTheDestination) {
  relay.plan = {Outcome::kSucceed};
  Make();
  const std::vector<std::uint8_t> d1{9, 8}, d2{7};
  const std::span<const std::uint8_t> batch[] = {d1, d2};
  EXPECT_EQ(conn->WriteBatchToNode(batch, peer).first, 2u);
  Poll();
  const auto& written = *Socket().written;
  ASSERT_EQ(written.size(), 3u);  // the one written when up, then the batch
  std::vector<std::uint8_t> want(peer.bytes().begin(), peer.bytes().end());
  want.insert(want.end(), d1.begin(), d1.end());
  EXPECT_EQ(written[1], want);
  EXPECT_EQ(written[2].size(), 33u);
  CloseDriving();
}

TEST_F(ConnTest, QueuedMessagesLeaveTogetherUpToARecordsWorth) {
  relay.plan = {Outcome::kSucceed};
  Make();
  const int calls_before = *Socket().write_calls;
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::uint8_t i = 0; i < 3; ++i) datagrams.emplace_back(6000, i);
  const std::span<const std::uint8_t> batch[] = {datagrams[0], datagrams[1], datagrams[2]};
  EXPECT_EQ(conn->WriteBatchToNode(batch, peer).first, 3u);
  Poll();
  // Two messages fit 16 KiB, the third goes in a write of its own.
  EXPECT_EQ(*Socket().write_calls - calls_before, 2);
  const auto& written = *Socket().written;
  ASSERT_EQ(written.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(written[i + 1].size(), kNodeAddressSize + 6000);
    EXPECT_EQ(written[i + 1].back(), i);
  }
  CloseDriving();
}

std::vector<std::uint8_t> Framed(const NodeAddress& source, std::size_t payload) {
  std::vector<std::uint8_t> bytes(source.bytes().begin(), source.bytes().end());
  for (std::size_t i = 0; i < payload; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return bytes;
}

TEST_F(ConnTest, OwnerReadsSkipMessagesWithoutDatagramAndCutLongOnes) {
  relay.plan = {Outcome::kSucceed};
  Make(/*with_receiver=*/false);
  ASSERT_EQ(conn->State(), kStateUp);
  const NodeAddress source = NodeAddressFromSerial("node-b");
  FakeWebSocket& ws = Socket();
  ws.inbound.push_back({true, std::vector<std::uint8_t>(32, 1)});  // no datagram
  ws.inbound.push_back({true, Framed(source, 0)});                 // empty datagram
  ws.inbound.push_back({false, Framed(source, 10)});               // text
  ws.inbound.push_back({true, Framed(source, 100)});               // cut to 64
  ws.inbound.push_back({true, Framed(source, 3)});

  InboundPacket* packet = pool->GetInboundPacket();
  base::Result<ReceivedDatagram> first = Driving([&] { return conn->ReadPacketFromNode(*packet); });
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->length, 64u);
  EXPECT_EQ(first->source, source);
  EXPECT_EQ(packet->Bytes().size(), 64u);
  EXPECT_EQ(packet->Bytes()[63], 63);
  EXPECT_EQ(packet->addr(), source);
  packet->Release();

  std::vector<std::uint8_t> buffer(8, 0xee);
  base::Result<ReceivedDatagram> second = Driving([&] { return conn->ReadFromNode(buffer); });
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->length, 3u);
  EXPECT_EQ(second->source, source);
  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{0, 1, 2, 0xee, 0xee, 0xee, 0xee, 0xee}));
  EXPECT_EQ(pool->Lent(), 0u);  // the caller's buffer never enters the pool
  EXPECT_EQ(conn->State(), kStateUp);
  EXPECT_EQ(reports, (std::vector<bool>{true}));
  CloseDriving();
}

TEST_F(ConnTest, OwnerReadsFailAtOnceUnlessUp) {
  std::vector<std::uint8_t> buffer(8);
  Make(/*with_receiver=*/false);
  ASSERT_EQ(conn->State(), kStateDropped);
  EXPECT_EQ(conn->ReadFromNode(buffer).error(), ErrNotConnectedToRelay);
  CloseDriving();
  EXPECT_EQ(conn->ReadFromNode(buffer).error(), base::ErrNetClosed);

  relay = FakeRelay();
  timers = FakeTimers();
  relay.plan = {Outcome::kSucceed};
  Make(/*with_receiver=*/true);
  EXPECT_EQ(conn->ReadFromNode(buffer).error(), ErrReadByReceiver);
  CloseDriving();
}

TEST_F(ConnTest, AFailedOwnerReadReportsOneDisconnect) {
  relay.plan = {Outcome::kSucceed};
  Make(/*with_receiver=*/false);
  Socket().read_error = base::Error::New("connection reset by peer");
  const std::shared_ptr<int> closes = Socket().closes;  // the socket goes with the read
  std::vector<std::uint8_t> buffer(8);
  EXPECT_EQ(Driving([&] { return conn->ReadFromNode(buffer); }).error(), base::ErrNetClosed);
  EXPECT_EQ(conn->State(), kStateDropped);
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));
  EXPECT_EQ(*closes, 1);
  CloseDriving();
}

TEST_F(ConnTest, CloseEndsAPendingOwnerRead) {
  relay.plan = {Outcome::kSucceed};
  Make(/*with_receiver=*/false);
  std::vector<std::uint8_t> buffer(8);
  std::optional<base::Result<ReceivedDatagram>> read;
  std::thread reader([&] { read.emplace(conn->ReadFromNode(buffer)); });
  while (*Socket().reads == 0) {
    io.restart();
    io.run_one();
  }
  CloseDriving();
  reader.join();
  EXPECT_EQ(read->error(), base::ErrNetClosed);
  EXPECT_EQ(conn->State(), kStateTerminated);
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace cv::relay
