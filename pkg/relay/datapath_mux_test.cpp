#include "pkg/relay/datapath_mux.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/relay/packet_pool.h"
#include "pkg/transport/errors.h"

namespace cv::relay {
namespace {

struct FakePathConn : DatagramConn {
  FakePathConn(std::string server, bool up) : server(std::move(server)), up(up) {}
  const std::string& Server() const override { return server; }
  bool IsUp() const override { return up; }
  base::Result<std::size_t> WriteToNode(std::span<const std::uint8_t> datagram,
                                        const NodeAddress&) override {
    if (!up) return base::Error::New(server + " is down");
    if (fail_after >= 0 && static_cast<int>(sent.size()) >= fail_after) {
      return base::Error::New(server + " failed");
    }
    sent.emplace_back(datagram.begin(), datagram.end());
    return datagram.size();
  }
  std::string server;
  bool up;
  int fail_after = -1;
  std::vector<std::vector<std::uint8_t>> sent;
};

std::vector<std::span<const std::uint8_t>> Batch(const std::vector<std::vector<std::uint8_t>>& p) {
  return {p.begin(), p.end()};
}

TEST(DatapathMuxTest, WriteBatchTriesTheSelectedConnectionsInOrder) {
  const std::vector<std::vector<std::uint8_t>> packets = {{1}, {2}, {3}, {4}};
  struct Case {
    std::string name;
    bool first_up, second_up;
    int second_fail_after;
    bool with_null;
    std::size_t want_count;
    std::string want_error;
    std::size_t want_first, want_second;
  };
  const std::vector<Case> cases = {
      {"first up", true, true, -1, false, 4, "", 4, 0},
      {"first down", false, true, -1, false, 4, "", 0, 4},
      {"both down", false, false, -1, false, 0, "b is down", 0, 0},
      {"third packet fails", false, true, 2, false, 2, "b failed", 0, 2},
      {"absent entries skipped", false, true, -1, true, 4, "", 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mux = NewDatapathMux({});
    auto a = std::make_shared<FakePathConn>("a", c.first_up);
    auto b = std::make_shared<FakePathConn>("b", c.second_up);
    b->fail_after = c.second_fail_after;
    SelectedConns selected = {a, b};
    if (c.with_null) selected.insert(selected.begin(), nullptr);
    mux->SetSelectedConns(selected);
    auto peer = mux->AcquirePeerConn("peer", {});
    auto [count, err] = peer->WriteBatch(Batch(packets));
    EXPECT_EQ(count, c.want_count);
    EXPECT_EQ(err ? err.Message() : "", c.want_error);
    EXPECT_EQ(a->sent.size(), c.want_first);
    EXPECT_EQ(b->sent.size(), c.want_second);
  }
}

TEST(DatapathMuxTest, NoPathAndActivePath) {
  auto mux = NewDatapathMux({});
  auto peer = mux->AcquirePeerConn("peer", {});
  EXPECT_EQ(peer->WriteBatch({}).second, transport::ErrNoRelayPath);
  mux->SetSelectedConns({nullptr});
  const std::vector<std::vector<std::uint8_t>> one = {{1}};
  EXPECT_EQ(peer->WriteBatch(Batch(one)).second, transport::ErrNoRelayPath);
  auto a = std::make_shared<FakePathConn>("a", false);
  auto b = std::make_shared<FakePathConn>("b", true);
  mux->SetSelectedConns({a, b});
  EXPECT_FALSE(peer->WriteBatch({}).second);
  EXPECT_EQ(peer->ActivePathInfo(), (transport::ActivePathInfo{"relay", "b"}));
  mux->Close();
  EXPECT_EQ(peer->WriteBatch(Batch(one)).second, transport::ErrNoRelayPath);
  EXPECT_EQ(peer->ActivePathInfo(), (transport::ActivePathInfo{"none", ""}));
  EXPECT_EQ(mux->AcquirePeerConn("", {}), nullptr);
}

class InboundTest : public ::testing::Test {
 protected:
  void Deliver(const std::string& serial) {
    InboundPacket* packet = pool->GetInboundPacket();
    packet->addr() = NodeAddressFromSerial(serial);
    packet->SetLength(3);
    std::shared_ptr<const transport::NetAddr> addr(std::shared_ptr<void>(), &packet->addr());
    mux->HandleInboundPacket({transport::BorrowedPacket(packet), std::move(addr)});
  }
  transport::PacketBatchReceiver Receiver(std::vector<std::string>* log, std::string name) {
    return [log, name](std::span<transport::RoutedPacket> batch) {
      for (auto& p : batch) {
        log->push_back(name + " " + p.addr->String().substr(0, 4));
        p.packet.Release();
        p.packet.Release();  // a second release does nothing
      }
      return base::Error();
    };
  }
  std::shared_ptr<InboundPacketPool> pool = NewInboundPacketPool(16);
  std::shared_ptr<DatapathMux> mux = NewDatapathMux({});
};

TEST_F(InboundTest, PacketsReachTheSourcesReceiverOrAreReleasedOnce) {
  std::vector<std::string> got;
  auto peer = mux->AcquirePeerConn("node-b", Receiver(&got, "b"));
  Deliver("node-b");
  Deliver("node-unknown");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "b " + NodeAddressFromSerial("node-b").Base64().substr(0, 4));
  auto silent = mux->AcquirePeerConn("node-c", {});
  Deliver("node-c");
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(pool->Lent(), 0u);
}

TEST_F(InboundTest, AnOldHolderNoLongerCutsANewerOne) {
  std::vector<std::string> got;
  auto old_holder = mux->AcquirePeerConn("node-b", Receiver(&got, "old"));
  auto new_holder = mux->AcquirePeerConn("node-b", Receiver(&got, "new"));
  EXPECT_FALSE(old_holder->Close());
  EXPECT_FALSE(old_holder->Close());  // a second close does nothing
  Deliver("node-b");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, 3), "new");
  EXPECT_EQ(mux->PeerCount(), 1u);
  EXPECT_FALSE(new_holder->Close());
  EXPECT_EQ(mux->PeerCount(), 0u);
  Deliver("node-b");
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(pool->Lent(), 0u);
}

TEST_F(InboundTest, TheLastHolderKeepsItsReceiverWhenAnOlderOneCloses) {
  std::vector<std::string> got;
  auto first = mux->AcquirePeerConn("node-b", Receiver(&got, "first"));
  auto second = mux->AcquirePeerConn("node-b", Receiver(&got, "second"));
  EXPECT_FALSE(second->Close());  // the receiver was its own: cleared
  Deliver("node-b");
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(mux->PeerCount(), 1u);  // first still holds the entry
  EXPECT_EQ(pool->Lent(), 0u);
}

}  // namespace
}  // namespace cv::relay
