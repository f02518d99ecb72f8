// Proves that a warm data path allocates nothing: this test program's operator new counts the
// allocations of the thread that asks for it.
#include <gtest/gtest.h>

#include "tests/testsupport/allocations/allocations.h"
#include "wireguard/device/element_test_util.h"
#include "wireguard/device/pool.h"
#include "wireguard/device/queue.h"

namespace cv::wireguard::device {
namespace {

// One batch each way through the same queues and pools as the data path.
void RunBatches(Pools& pools, OutboundQueue& encryption, AutodrainingOutboundQueue& peer_outbound,
                InboundQueue& decryption, AutodrainingInboundQueue& peer_inbound,
                HandshakeQueue& handshakes, std::span<testing_util::CountingPacket> received,
                const conn::EndpointPtr& endpoint) {
  constexpr int kBatch = 128;
  QueueOutboundElementsContainer* out = pools.GetOutboundElementsContainer();
  for (int i = 0; i < kBatch; ++i) {
    QueueOutboundElement* element = pools.GetOutboundElement();
    element->buffer = pools.GetMessageBuffer();
    element->packet = std::span(*element->buffer).subspan(16, 1400);
    out->elems.push_back(element);
  }
  out->mutex.acquire();
  peer_outbound.Send(out);
  encryption.Send(out);
  (*encryption.Recv())->mutex.release();  // the encryption worker
  QueueOutboundElementsContainer* sent = *peer_outbound.Recv();
  sent->mutex.acquire();  // the sequential sender
  pools.PutOutboundBatch(sent);

  QueueInboundElementsContainer* in = pools.GetInboundElementsContainer();
  for (auto& packet : received) {
    QueueInboundElement* element = pools.GetInboundElement();
    element->borrowed_packet = &packet;
    element->packet = packet.Bytes();
    element->endpoint = endpoint;
    in->elems.push_back(element);
  }
  in->mutex.acquire();
  peer_inbound.Send(in);
  decryption.Send(in);
  (*decryption.Recv())->mutex.release();  // the decryption worker
  QueueInboundElementsContainer* got = *peer_inbound.Recv();
  got->mutex.acquire();  // the sequential receiver
  pools.PutInboundBatch(got);

  QueueHandshakeElement handshake;
  handshake.msg_type = 1;
  handshake.buffer = pools.GetMessageBuffer();
  handshake.packet = std::span(*handshake.buffer).first(148);
  handshake.endpoint = endpoint;
  handshakes.TrySend(std::move(handshake));
  handshakes.Recv()->ReleasePacket(pools);
}

TEST(PoolAllocationTest, WarmDataPathAllocatesNothing) {
  Pools pools(128);
  auto encryption = NewOutboundQueue();
  auto decryption = NewInboundQueue();
  auto handshakes = NewHandshakeQueue();
  AutodrainingOutboundQueue peer_outbound(pools);
  AutodrainingInboundQueue peer_inbound(pools);
  std::vector<testing_util::CountingPacket> received(128);
  const conn::EndpointPtr endpoint = std::make_shared<testing_util::NamedEndpoint>("peer");

  RunBatches(pools, *encryption, peer_outbound, *decryption, peer_inbound, *handshakes, received,
             endpoint);
  const std::size_t created = pools.GetStats().created;
  std::uint64_t counted = 0;
  {
    allocations::Counter counter;
    for (int round = 0; round < 100; ++round) {
      RunBatches(pools, *encryption, peer_outbound, *decryption, peer_inbound, *handshakes,
                 received, endpoint);
    }
    counted = counter.Count();
  }
  if (allocations::kCounted) {
    EXPECT_EQ(counted, 0u);
  }
  EXPECT_EQ(pools.GetStats().created, created);
  EXPECT_EQ(pools.GetStats().outstanding, 0u);
  EXPECT_EQ(received[0].releases(), 101);
}

}  // namespace
}  // namespace cv::wireguard::device
