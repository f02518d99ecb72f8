// Large packets from a TUN device with offloads, handed over whole and split by the worker that
// seals them: their segments leave in the order of the reads with consecutive counters, also
// where a batch is split early (staged for a handshake, or parted by an exhausted keypair), and
// closing with such batches in flight leaves nothing out of the pools.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/netip.h"
#include "wireguard/device/control_test_util.h"
#include "wireguard/device/engine_testing.h"
#include "wireguard/device/pool.h"
#include "wireguard/tun/native_tun.h"
#include "wireguard/tun/packet_testing.h"
#include "wireguard/tun/segment.h"

namespace cv::wireguard::device {
namespace {

using testing_util::EnginePair;
using testing_util::FakeTun;
using testing_util::MustNewPrivateKey;
using testing_util::Packet;
using tun::testing::BuildOffloadPacket;
using tun::testing::PacketSpec;
using tun::testing::PayloadOf;

// The host's side of a session with offloads: what the test puts in the ring, in one go.
struct Host {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Packet> ring;
  bool signalled = false;
};

class HostSession final : public tun::Session {
 public:
  explicit HostSession(std::shared_ptr<Host> host) : host_(std::move(host)) {}

  base::Result<std::size_t> ReceivePacket(std::span<std::uint8_t> dst) override {
    std::lock_guard lock(host_->mu);
    if (host_->ring.empty()) return tun::ErrNoMoreItems;
    const Packet next = std::move(host_->ring.front());
    host_->ring.pop_front();
    const std::size_t n = std::min(next.size(), dst.size());
    std::copy_n(next.begin(), n, dst.begin());
    return n;
  }
  base::Error WaitForPackets() override {
    std::unique_lock lock(host_->mu);
    host_->changed.wait(lock, [&] { return host_->signalled || !host_->ring.empty(); });
    return {};
  }
  bool PacketsWaiting() override {
    std::lock_guard lock(host_->mu);
    return host_->signalled || !host_->ring.empty();
  }
  void SignalReadWait() override {
    std::lock_guard lock(host_->mu);
    host_->signalled = true;
    host_->changed.notify_all();
  }
  base::Error SendPacket(std::span<const std::span<const std::uint8_t>>) override { return {}; }
  bool OffloadsOn() const override { return true; }

 private:
  std::shared_ptr<Host> host_;
};

class HostAdapter final : public tun::Adapter {
 public:
  explicit HostAdapter(std::shared_ptr<Host> host) : host_(std::move(host)) {}
  std::string Name() const override { return "host0"; }
  std::uint64_t LUID() const override { return 1; }
  base::Error SetMTU(int) override { return {}; }
  base::Result<std::unique_ptr<tun::Session>> StartSession(std::uint32_t) override {
    return std::unique_ptr<tun::Session>(new HostSession(host_));
  }

 private:
  std::shared_ptr<Host> host_;
};

// The engine's side: a native TUN device over the host's session, behind the face of the test
// engines' TUN device.
class OffloadTun final : public FakeTun, public tun::NonBlockingReader, public tun::UnsplitReader {
 public:
  OffloadTun() : native_(tun::NewNativeTun(std::make_unique<HostAdapter>(host_), 0).value()) {}

  // Puts the packets in the ring at once, each behind its virtio_net_hdr.
  void Put(const std::vector<tun::testing::OffloadPacket>& packets) {
    std::lock_guard lock(host_->mu);
    for (const auto& p : packets) {
      Packet bytes(tun::kVirtioNetHdrSize);
      tun::EncodeVirtioNetHdr(p.hdr, std::span<std::uint8_t, tun::kVirtioNetHdrSize>(bytes));
      bytes.insert(bytes.end(), p.packet.begin(), p.packet.end());
      host_->ring.push_back(std::move(bytes));
    }
    host_->changed.notify_all();
  }

  base::Error Close() override {
    native_->Close().IgnoreError();
    return FakeTun::Close();
  }
  tun::BatchResult Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                        std::size_t offset) override {
    return native_->Read(bufs, sizes, offset);
  }
  tun::BatchResult TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    return native_->TryRead(bufs, sizes, offset);
  }
  tun::BatchResult TryReadUnsplit(std::span<std::span<std::uint8_t>> bufs,
                                  std::span<std::size_t> sizes, std::size_t offset,
                                  tun::UnsplitPacket& unsplit) override {
    return native_->TryReadUnsplit(bufs, sizes, offset, unsplit);
  }
  base::Error WaitForRead() override { return native_->WaitForRead(); }
  bool PacketsHeld() override { return native_->PacketsHeld(); }

 private:
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
  std::unique_ptr<tun::NativeTun> native_;
};

// A host packet for a's peer b (10.0.0.2) of the given number of gso_size segments, or a
// packet without segmentation for 0.
tun::testing::OffloadPacket HostPacket(std::size_t segments, bool udp, std::uint8_t seed,
                                       std::uint8_t dst_last = 2) {
  constexpr std::uint16_t kGSOSize = 1000;
  PacketSpec spec{
      .udp = udp,
      .payload = PayloadOf(std::max<std::size_t>(1, segments) * kGSOSize - (segments > 1 ? 300 : 0),
                           seed)};
  tun::testing::OffloadPacket p = BuildOffloadPacket(spec, kGSOSize);
  p.packet[19] = dst_last;
  if (segments == 0) {
    p = {.hdr = {}, .packet = tun::testing::BuildPacket(spec)};
    p.packet[19] = dst_last;
  }
  return p;
}

// The packets the host's packet becomes, as the engine's far side should see them.
std::vector<Packet> Segments(const tun::testing::OffloadPacket& p) {
  std::vector<Packet> storage(128, Packet(kMaxContentSize));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(storage.size());
  const base::Result<std::size_t> n = tun::SplitPacket(p.hdr, p.packet, bufs, sizes, 0);
  EXPECT_TRUE(n.ok());
  std::vector<Packet> out;
  for (std::size_t i = 0; n.ok() && i < *n; ++i) {
    out.emplace_back(storage[i].begin(), storage[i].begin() + static_cast<long>(sizes[i]));
  }
  return out;
}

std::vector<Packet> AllSegments(const std::vector<tun::testing::OffloadPacket>& packets) {
  std::vector<Packet> all;
  for (const auto& p : packets) {
    for (Packet& s : Segments(p)) all.push_back(std::move(s));
  }
  return all;
}

struct Tunnel {
  Tunnel()
      : tun(std::make_shared<OffloadTun>()),
        pair(
            [this](std::shared_ptr<conn::Bind> inner) {
              recording = std::make_shared<control_testing::RecordingBind>(std::move(inner));
              return recording;
            },
            nullptr, tun) {}

  // Brings the session up with one plain packet and forgets what was sent for it.
  void Handshake() {
    const auto first = HostPacket(0, true, 0);
    tun->Put({first});
    ASSERT_EQ(pair.b.tun->Written(), std::optional<Packet>(first.packet));
    sent_before = recording->SentOfType(kMessageTransportType).size();
  }
  std::vector<Packet> Received(std::size_t n) {
    std::vector<Packet> got;
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<Packet> p = pair.b.tun->Written();
      if (!p) break;
      got.push_back(std::move(*p));
    }
    return got;
  }
  // The counters of the transport messages sent since Handshake.
  std::vector<std::uint64_t> Counters() const {
    std::vector<std::uint64_t> counters;
    const auto sent = recording->SentOfType(kMessageTransportType);
    for (std::size_t i = sent_before; i < sent.size(); ++i) counters.push_back(sent[i].counter);
    return counters;
  }

  std::shared_ptr<control_testing::RecordingBind> recording;
  std::shared_ptr<OffloadTun> tun;
  EnginePair pair;
  std::size_t sent_before = 0;
};

TEST(LargePacketTest, SegmentsLeaveInReadOrderWithConsecutiveCounters) {
  struct Case {
    std::string name;
    std::vector<tun::testing::OffloadPacket> read;
  };
  const Case cases[] = {
      {"a large packet alone", {HostPacket(5, false, 1)}},
      {"between plain packets",
       {HostPacket(0, false, 2), HostPacket(4, false, 3), HostPacket(0, true, 4)}},
      {"large packets back to back",
       {HostPacket(7, false, 5), HostPacket(3, true, 6), HostPacket(9, false, 7),
        HostPacket(2, false, 8)}},
      {"many of them",
       [] {
         std::vector<tun::testing::OffloadPacket> read;
         for (std::uint8_t i = 0; i < 40; ++i)
           read.push_back(HostPacket(2 + i % 11, i % 3 == 0, i));
         return read;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel t;
    t.Handshake();
    const std::vector<Packet> want = AllSegments(c.read);
    t.tun->Put(c.read);
    const std::vector<Packet> got = t.Received(want.size());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i], want[i]) << "segment " << i;
    }
    EXPECT_FALSE(t.pair.b.tun->Written(std::chrono::milliseconds(20)).has_value());
    const std::vector<std::uint64_t> counters = t.Counters();
    ASSERT_EQ(counters.size(), want.size());
    for (std::size_t i = 1; i < counters.size(); ++i) {
      ASSERT_EQ(counters[i], counters[i - 1] + 1) << "datagram " << i;
    }
  }
}

// A peer without a session keeps what it is sent staged: the large packet's segments are
// there, split, in the order of the read.
TEST(LargePacketTest, StagedForAHandshakeItIsSplitAtOnce) {
  Tunnel t;
  t.Handshake();
  Device& device = *t.pair.a.device;
  std::shared_ptr<Peer> c = device.NewPeer(MustNewPrivateKey().PublicKey()).value();
  device.allowed_ips().Insert(base::MustParsePrefix("10.0.0.3/32"), c);
  c->Start();  // no endpoint and no session
  const std::vector<tun::testing::OffloadPacket> read = {
      HostPacket(0, false, 1, 3), HostPacket(6, false, 2, 3), HostPacket(3, true, 3, 3)};
  t.tun->Put(read);
  const std::vector<Packet> want = AllSegments(read);
  std::vector<Packet> staged;
  EXPECT_TRUE(testing_util::WaitFor([&] {
    while (std::optional<QueueOutboundElementsContainer*> batch = c->queue.staged->TryRecv()) {
      EXPECT_TRUE((*batch)->unsplit.empty());
      for (const QueueOutboundElement* element : (*batch)->elems) {
        staged.emplace_back(element->packet.begin(), element->packet.end());
      }
      device.pools()->PutOutboundBatch(*batch);
    }
    return staged.size() >= want.size();
  }));
  EXPECT_EQ(staged, want);
  c->Stop();
}

// A keypair that runs out inside a large packet's batch: the segments it still covers leave, the
// rest stay staged, split, for the next session.
TEST(LargePacketTest, AKeypairRunningOutPartsTheBatchAfterItsSplit) {
  Tunnel t;
  t.Handshake();
  Peer& peer = *t.pair.a.peer;
  const std::shared_ptr<Keypair> keypair = peer.keypairs.Current();
  ASSERT_NE(keypair, nullptr);
  t.recording->drop_sends = true;  // the handshake the exhausted keypair asks for goes nowhere
  keypair->send_nonce = kRejectAfterMessages - 2;
  const auto large = HostPacket(5, false, 9);
  t.tun->Put({large});
  const std::vector<Packet> segments = Segments(large);
  ASSERT_TRUE(testing_util::WaitFor(
      [&] { return peer.queue.staged->Size() == 1 && t.Counters().size() == 2; }));
  std::optional<QueueOutboundElementsContainer*> rest = peer.queue.staged->TryRecv();
  ASSERT_TRUE(rest.has_value());
  std::vector<Packet> staged;
  for (const QueueOutboundElement* element : (*rest)->elems) {
    staged.emplace_back(element->packet.begin(), element->packet.end());
  }
  t.pair.a.device->pools()->PutOutboundBatch(*rest);
  EXPECT_EQ(staged, std::vector<Packet>(segments.begin() + 2, segments.end()));
  EXPECT_EQ(t.Counters(),
            (std::vector<std::uint64_t>{kRejectAfterMessages - 2, kRejectAfterMessages - 1}));
}

// Closing the engines while large packets are read, sealed and sent: every element, buffer and
// batch is back in the pools.
TEST(LargePacketTest, ClosingWithLargePacketsInFlightLeavesNothingOut) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Tunnel t;
    t.Handshake();
    std::vector<tun::testing::OffloadPacket> read;
    for (std::uint8_t i = 0; i < 60; ++i) read.push_back(HostPacket(10, false, i));
    t.tun->Put(read);
    t.tun->Put(read);
    Device& device = *t.pair.a.device;
    device.Close();
    EXPECT_EQ(device.pools()->GetStats().outstanding, 0u);
  }
}

}  // namespace
}  // namespace cv::wireguard::device
