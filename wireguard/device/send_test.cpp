// The send path's padding, staging, handshake pacing and keepalives.
#include <gtest/gtest.h>

#include "wireguard/device/control_test_util.h"
#include "wireguard/device/engine_testing.h"
#include "wireguard/device/padding.h"

namespace cv::wireguard::device {
namespace {

using testing_util::Engine;
using testing_util::EnginePair;
using testing_util::IPv4Packet;
using testing_util::MustNewPrivateKey;
using testing_util::Packet;
using testing_util::WaitFor;

TEST(PaddingTest, PadsToSixteenWithinTheMTU) {
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t mtu;
    std::size_t want;
  };
  const Case cases[] = {
      {"larger than the MTU, last unit aligned", 1500, 1420, 0},
      {"to the next multiple", 1401, 1420, 7},
      {"capped at the MTU", 1415, 1420, 5},
      {"exactly the MTU", 1420, 1420, 0},
      {"one below the MTU", 1419, 1420, 1},
      {"one above the MTU", 1421, 1420, 15},
      {"last unit aligned above the MTU", 1436, 1420, 0},
      {"no MTU", 100, 0, 12},
      {"empty", 0, 1420, 0},
      // Longer than the MTU up to the buffer's end: the padding stops there.
      {"buffer end less 9", 1975, 1420, 5},
      {"buffer end less 2", 1982, 1420, 2},
      {"buffer end", 1984, 1420, 0},
      {"buffer end, odd MTU", 1984, 1300, 0},
      {"buffer end less 1, no MTU", 1983, 0, 1},
      {"past the buffer end", 1990, 1420, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalculatePaddingSize(c.size, c.mtu), c.want);
  }
}

TEST(PaddingTest, NeverPastTheBufferAtAnyMTU) {
  const auto max_content = static_cast<std::size_t>(kMaxContentSize);
  for (const std::size_t mtu : {0, 576, 1280, 1420, 1500, 1984}) {
    for (std::size_t size = 0; size <= max_content; ++size) {
      const std::size_t padded = size + CalculatePaddingSize(size, mtu);
      ASSERT_LE(padded, max_content) << "size " << size << ", MTU " << mtu;
    }
  }
}

// The host may raise the interface's MTU without the engine knowing: content up to the buffer's
// end still leaves as one datagram that fits the buffer and arrives whole.
TEST(SendTest, ContentBeyondTheMTUFitsTheBuffer) {
  std::shared_ptr<control_testing::RecordingBind> recording;
  EnginePair pair([&](std::shared_ptr<conn::Bind> inner) {
    recording = std::make_shared<control_testing::RecordingBind>(std::move(inner));
    return recording;
  });
  ASSERT_EQ(pair.a.device->MTU(), kDefaultMTU);
  for (const std::size_t size :
       {std::size_t{1421}, std::size_t{1983}, static_cast<std::size_t>(kMaxContentSize)}) {
    SCOPED_TRACE(size);
    const Packet packet = IPv4Packet(pair.a.address, pair.b.address, Packet(size - 20, 0xab));
    pair.a.tun->Inject(packet);
    EXPECT_EQ(pair.b.tun->Written(), std::optional<Packet>(packet));
  }
  for (const auto& datagram : recording->SentOfType(kMessageTransportType)) {
    EXPECT_LE(datagram.size, kMaxMessageSize);
  }
}

// A TUN device that claims one byte more for every packet than the room it was given.
class OverlongTun final : public tun::Device {
 public:
  testing_util::FakeTun& inner() { return *inner_; }

  int BatchSize() override { return inner_->BatchSize(); }
  base::Error Close() override { return inner_->Close(); }
  std::shared_ptr<base::Chan<tun::Event>> Events() override { return inner_->Events(); }
  int File() override { return inner_->File(); }
  base::Result<int> MTU() override { return inner_->MTU(); }
  base::Result<std::string> Name() override { return inner_->Name(); }
  tun::BatchResult Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                        std::size_t offset) override {
    tun::BatchResult read = inner_->Read(bufs, sizes, offset);
    for (std::size_t i = 0; i < read.count; ++i) sizes[i] = bufs[i].size() - offset + 1;
    return read;
  }
  tun::BatchResult Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) override {
    return inner_->Write(bufs, offset);
  }

 private:
  std::shared_ptr<testing_util::FakeTun> inner_ = std::make_shared<testing_util::FakeTun>();
};

TEST(SendTest, PacketLongerThanTheBufferIsDropped) {
  auto tun_device = std::make_shared<OverlongTun>();
  conn::MemoryBindPair binds = conn::NewMemoryBindPair();
  std::unique_ptr<Device> device = NewDevice(tun_device, std::move(binds.first), Logger{});
  ASSERT_TRUE(device->Up().ok());
  std::shared_ptr<Peer> peer = device->NewPeer(MustNewPrivateKey().PublicKey()).value();
  device->allowed_ips().Insert(base::MustParsePrefix("10.0.0.2/32"), peer);
  peer->Start();
  tun_device->inner().Inject(IPv4Packet("10.0.0.1", "10.0.0.2", Packet(kMaxContentSize - 20)));
  EXPECT_TRUE(WaitFor([&] { return device->Dropped() == 1; }));
  EXPECT_EQ(peer->queue.staged->Size(), 0u);
}

// A TUN device whose reads each bring one whole batch that the test injected.
class BatchTun final : public testing_util::FakeTun {
 public:
  void InjectBatch(std::vector<Packet> packets) { batches_.Send(std::move(packets)); }

  tun::BatchResult Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                        std::size_t offset) override {
    std::optional<std::vector<Packet>> batch = batches_.Recv();
    if (!batch) return {0, tun::ErrClosed};
    std::size_t n = 0;
    for (const Packet& packet : *batch) {
      if (n == bufs.size() || n == sizes.size()) break;
      std::copy(packet.begin(), packet.end(), bufs[n].begin() + offset);
      sizes[n++] = packet.size();
    }
    return {n, {}};
  }
  base::Error Close() override {
    batches_.Close();
    return FakeTun::Close();
  }

 private:
  base::Chan<std::vector<Packet>> batches_{16};
};

// One read with packets to two peers and to no peer, interleaved: each peer gets its own
// packets in their order, and the packet without a peer goes nowhere.
TEST(SendTest, PacketsOfOneReadReachTheirOwnPeersInOrder) {
  auto a_tun = std::make_shared<BatchTun>();
  EnginePair pair({}, nullptr, a_tun);
  const Packet first = IPv4Packet(pair.a.address, pair.b.address, {0});
  a_tun->InjectBatch({first});
  ASSERT_EQ(pair.b.tun->Written(), std::optional<Packet>(first));  // the session is up
  Device& device = *pair.a.device;
  std::shared_ptr<Peer> c = device.NewPeer(MustNewPrivateKey().PublicKey()).value();
  device.allowed_ips().Insert(base::MustParsePrefix("10.0.0.3/32"), c);
  c->Start();  // no endpoint and no session: its packets stay staged

  const auto to = [&](std::string_view dst, std::uint8_t mark) {
    return IPv4Packet(pair.a.address, dst, Packet(40, mark));
  };
  const std::vector<Packet> read = {
      to("10.0.0.2", 1), to("10.0.0.2", 2),  to("10.0.0.3", 3),  to("10.0.0.2", 4),
      to("10.9.9.9", 5), to("10.0.0.2", 6),  to("10.0.0.3", 7),  to("10.9.9.9", 8),
      to("10.9.9.9", 9), to("10.0.0.3", 10), to("10.0.0.2", 11),
  };
  a_tun->InjectBatch(read);
  for (const std::size_t i : {0, 1, 3, 5, 10}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pair.b.tun->Written(), std::optional<Packet>(read[i]));
  }
  EXPECT_FALSE(pair.b.tun->Written(std::chrono::milliseconds(50)).has_value());

  std::vector<Packet> staged;
  while (std::optional<QueueOutboundElementsContainer*> batch = c->queue.staged->TryRecv()) {
    for (const QueueOutboundElement* element : (*batch)->elems) {
      staged.emplace_back(element->packet.begin(), element->packet.end());
    }
    device.pools()->PutOutboundBatch(*batch);
  }
  EXPECT_EQ(staged, (std::vector<Packet>{read[2], read[6], read[9]}));
  c->Stop();
}

TEST(SendTest, StagingDropsTheOldestBatchWhenFull) {
  EnginePair pair;
  Device& device = *pair.a.device;
  Peer& peer = *pair.a.peer;
  std::vector<QueueOutboundElementsContainer*> staged;
  for (std::size_t i = 0; i <= kQueueStagedSize; ++i) {
    auto* container = device.pools()->GetOutboundElementsContainer();
    container->elems.push_back(device.NewOutboundElement());
    staged.push_back(container);
    peer.StagePackets(container);
  }
  EXPECT_EQ(peer.queue.staged->Size(), kQueueStagedSize);
  EXPECT_EQ(device.Dropped(), 1u);  // the oldest batch's one packet
  auto oldest = peer.queue.staged->TryRecv();
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ(*oldest, staged[1]);
  device.pools()->PutOutboundBatch(*oldest);
}

TEST(SendTest, OneInitiationPerRekeyTimeout) {
  EnginePair pair;
  Peer& peer = *pair.a.peer;
  EXPECT_TRUE(peer.SendHandshakeInitiation(false).ok());
  EXPECT_TRUE(peer.SendHandshakeInitiation(false).ok());
  const auto lines = pair.a.log.Lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), peer.String() + " - Sending handshake initiation"), 1);
  // The one that left is answered: a session follows.
  EXPECT_TRUE(WaitFor([&] { return peer.keypairs.Current() != nullptr; }));
}

TEST(SendTest, KeepaliveIsThirtyTwoBytesAndNotData) {
  EnginePair pair;
  ASSERT_TRUE(pair.AToB({1}).has_value());
  Peer& peer = *pair.a.peer;
  // The sender counts a datagram once the bind has taken it, which may be after b wrote it.
  ASSERT_TRUE(WaitFor([&] { return peer.tx_bytes.load() == pair.b.peer->rx_bytes.load(); }));
  ASSERT_TRUE(WaitFor([&] { return !peer.timers.send_keepalive->IsPending(); }));
  // The data's timer is armed after its bytes are counted.
  ASSERT_TRUE(WaitFor([&] { return peer.timers.new_handshake->IsPending(); }));
  peer.timers.new_handshake->Del();
  const std::uint64_t before = peer.tx_bytes.load();
  peer.SendKeepalive();
  ASSERT_TRUE(WaitFor([&] { return peer.tx_bytes.load() == before + kMessageTransportSize; }));
  EXPECT_FALSE(peer.timers.new_handshake->IsPending());  // a keepalive is no data
  EXPECT_TRUE(WaitFor(
      [&] { return pair.b.HasLine(pair.b.peer->String() + " - Receiving keepalive packet"); }));
  EXPECT_FALSE(pair.b.tun->Written(std::chrono::milliseconds(50)).has_value());
}

}  // namespace
}  // namespace cv::wireguard::device
