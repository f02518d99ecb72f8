// Proves that a warm data path allocates nothing: the global operator new of this test program
// counts the allocations of the thread that asks for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "wireguard/device/element_test_util.h"
#include "wireguard/device/pool.h"
#include "wireguard/device/queue.h"

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replaced operator new above allocates with malloc; g++ cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace cv::wireguard::device {
namespace {

// Sanitizer runtimes bring their own operator new, which the counter then never sees.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kCounterWorks = false;
#else
constexpr bool kCounterWorks = true;
#endif

class AllocationCounter {
 public:
  AllocationCounter() {
    allocations = 0;
    counting = true;
  }
  ~AllocationCounter() { counting = false; }
  long Count() const { return allocations; }
};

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
  long counted = 0;
  {
    AllocationCounter counter;
    for (int round = 0; round < 100; ++round) {
      RunBatches(pools, *encryption, peer_outbound, *decryption, peer_inbound, *handshakes,
                 received, endpoint);
    }
    counted = counter.Count();
  }
  if (kCounterWorks) {
    EXPECT_EQ(counted, 0);
  }
  EXPECT_EQ(pools.GetStats().created, created);
  EXPECT_EQ(pools.GetStats().outstanding, 0u);
  EXPECT_EQ(received[0].releases(), 101);
}

TEST(PoolAllocationTest, CounterSeesAllocations) {
  if (!kCounterWorks) GTEST_SKIP() << "the sanitizer runtime replaces operator new";
  long counted = 0;
  {
    AllocationCounter counter;
    auto value = std::make_unique<int>(1);
    counted = counter.Count();
  }
  EXPECT_EQ(counted, 1);
}

}  // namespace
}  // namespace cv::wireguard::device
