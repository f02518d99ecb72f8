// Two full engines over memory binds and fake TUN devices: handshakes, data both ways, order,
// counters, and closing while traffic flows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "wireguard/device/engine_testing.h"

namespace cv::wireguard::device {
namespace {

using testing_util::EnginePair;
using testing_util::IPv4Packet;
using testing_util::Packet;
using testing_util::WaitFor;

Packet Payload(std::size_t size, std::uint8_t seed) {
  Packet payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(seed + i);
  return payload;
}

TEST(EngineTest, FirstPacketCompletesHandshakeAndArrives) {
  EnginePair pair;
  const Packet sent = IPv4Packet("10.0.0.1", "10.0.0.2", Payload(100, 7));
  pair.a.tun->Inject(sent);
  const std::optional<Packet> got = pair.b.tun->Written();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, sent);

  EXPECT_NE(pair.a.peer->last_handshake_nano.load(), 0);
  EXPECT_TRUE(WaitFor([&] { return pair.b.peer->last_handshake_nano.load() != 0; }));
  // The sender counts a datagram once the bind has taken it, which may be after b wrote it.
  EXPECT_TRUE(WaitFor([&] { return pair.a.peer->tx_bytes.load() > 148u; }));
  EXPECT_GT(pair.b.peer->rx_bytes.load(), 148u);
  EXPECT_TRUE(pair.a.HasLine(pair.a.peer->String() + " - Sending handshake initiation"));
  EXPECT_TRUE(pair.b.HasLine(pair.b.peer->String() + " - Received handshake initiation"));

  // And back, under the keys already there.
  const Packet reply = IPv4Packet("10.0.0.2", "10.0.0.1", Payload(1400, 3));
  pair.b.tun->Inject(reply);
  const std::optional<Packet> back = pair.a.tun->Written();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, reply);
}

// A host that answers every packet the engine writes at once (addresses swapped), readable only
// without waiting: its wait for packets ends only when it closes, so the TUN reader never sees an
// answer, and one leaves only when the thread that wrote the packet reads the device itself.
class AnsweringTun final : public testing_util::FakeTun, public tun::NonBlockingReader {
 public:
  tun::BatchResult Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) override {
    for (const std::span<std::uint8_t> buf : bufs) {
      Packet answer(buf.begin() + static_cast<std::ptrdiff_t>(offset), buf.end());
      std::swap_ranges(answer.begin() + 12, answer.begin() + 16, answer.begin() + 16);
      answers_.TrySend(std::move(answer));
    }
    return FakeTun::Write(bufs, offset);
  }
  tun::BatchResult TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    if (closing_.Closed()) return {0, tun::ErrClosed};
    std::size_t n = 0;
    while (n < bufs.size() && n < sizes.size()) {
      std::optional<Packet> answer = answers_.TryRecv();
      if (!answer) break;
      std::copy(answer->begin(), answer->end(),
                bufs[n].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[n++] = answer->size();
    }
    return {n, {}};
  }
  base::Error WaitForRead() override {
    closing_.Recv();
    return tun::ErrClosed;
  }
  base::Error Close() override {
    closing_.Close();
    return FakeTun::Close();
  }

 private:
  base::Chan<Packet> answers_{64};
  base::Chan<bool> closing_{1};
};

TEST(EngineTest, TheHostsAnswerLeavesWithTheRoutineThatWroteThePacket) {
  EnginePair pair({}, std::make_shared<AnsweringTun>());
  std::vector<Packet> want;
  for (std::uint8_t i = 0; i < 2; ++i) {
    const Packet sent = IPv4Packet("10.0.0.1", "10.0.0.2", Payload(64, i));
    pair.a.tun->Inject(sent);
    ASSERT_EQ(pair.b.tun->Written(), sent);
    want.push_back(IPv4Packet("10.0.0.2", "10.0.0.1", Payload(64, i)));
  }
  for (const Packet& answer : want) EXPECT_EQ(pair.a.tun->Written(), answer);
}

TEST(EngineTest, ManyPacketsArriveInOrder) {
  EnginePair pair;
  ASSERT_TRUE(pair.AToB(Payload(10, 0)).has_value());
  constexpr int kPackets = 5000;
  std::thread sender([&] {
    for (int i = 0; i < kPackets; ++i) {
      Packet payload(8);
      for (int b = 0; b < 4; ++b) payload[b] = static_cast<std::uint8_t>(i >> (8 * b));
      pair.a.tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", payload));
    }
  });
  int next = 0;
  for (; next < kPackets; ++next) {
    const std::optional<Packet> got = pair.b.tun->Written();
    if (!got) break;
    const int seq = (*got)[20] | ((*got)[21] << 8) | ((*got)[22] << 16) | ((*got)[23] << 24);
    if (seq != next) {
      ADD_FAILURE() << "packet " << seq << " arrived in place of " << next;
      break;
    }
  }
  sender.join();
  EXPECT_EQ(next, kPackets);
}

TEST(EngineTest, PacketFromDisallowedSourceIsDropped) {
  EnginePair pair;
  ASSERT_TRUE(pair.AToB(Payload(10, 0)).has_value());
  pair.a.tun->Inject(IPv4Packet("10.9.9.9", "10.0.0.2", Payload(10, 0)));
  EXPECT_FALSE(pair.b.tun->Written(std::chrono::milliseconds(200)).has_value());
  EXPECT_TRUE(
      pair.b.HasLine("IPv4 packet with disallowed source address from " + pair.b.peer->String()));
}

TEST(EngineTest, PacketWithoutPeerIsNotSent) {
  EnginePair pair;
  pair.a.tun->Inject(IPv4Packet("10.0.0.1", "10.7.7.7", Payload(10, 0)));
  EXPECT_FALSE(pair.b.tun->Written(std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(pair.a.peer->tx_bytes.load(), 0u);
}

TEST(EngineTest, CloseWhileTrafficFlows) {
  EnginePair pair;
  ASSERT_TRUE(pair.AToB(Payload(10, 0)).has_value());
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (auto* from : {&pair.a, &pair.b}) {
    auto* to = from == &pair.a ? &pair.b : &pair.a;
    senders.emplace_back([&, from, to] {
      const Packet packet = IPv4Packet(from->address, to->address, Payload(1200, 1));
      while (!stop.load()) from->tun->Inject(packet);
    });
  }
  ASSERT_TRUE(WaitFor([&] { return pair.b.tun->WrittenCount() > 200; }));
  pair.a.device->Close();
  stop = true;
  pair.b.device->Close();
  for (auto& sender : senders) sender.join();
  EXPECT_TRUE(pair.a.device->IsClosed());
  EXPECT_FALSE(pair.a.device->Wait()->Recv().has_value());
  EXPECT_EQ(pair.a.device->pools()->GetStats().outstanding, 0u);
  EXPECT_EQ(pair.b.device->pools()->GetStats().outstanding, 0u);
}

}  // namespace
}  // namespace cv::wireguard::device
