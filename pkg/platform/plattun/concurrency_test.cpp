// Reads, writes, injections and registry changes at once, for ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/platform/plattun/fakes_testing.h"
#include "pkg/platform/plattun/packet_processing_device.h"
#include "pkg/platform/plattun/registry.h"

namespace cv::plattun {
namespace {

using testing::Batch;
using testing::Bytes;
using testing::CallLog;
using testing::FakeEndpoint;
using testing::MemoryDevice;
using testing::WriteBatch;

class CountingProcessor final : public Processor, public InboundPacketNormalizer {
 public:
  Disposition ProcessTunnelPacket(PacketContext& context) override {
    (context.Direction() == kDirectionOutbound ? outbound : inbound).fetch_add(1);
    return DispositionContinue;
  }
  NormalizeResult NormalizeInboundTunnelPacket(PacketContext&) override {
    normalized.fetch_add(1);
    return {};
  }

  std::atomic<int> outbound{0};
  std::atomic<int> inbound{0};
  std::atomic<int> normalized{0};
};

TEST(ConcurrencyTest, TrafficInjectionAndRegistrationsTogether) {
  constexpr int kWriters = 3;
  constexpr int kBatchesPerWriter = 200;
  constexpr int kFed = 600;
  constexpr int kInjections = 300;

  CallLog log;  // unread: only the participants' own locking is under test
  auto inner = std::make_shared<MemoryDevice>(/*batch_size=*/8);
  auto processor = std::make_shared<CountingProcessor>();
  auto endpoint = std::make_shared<FakeEndpoint>("stack", log);
  auto wrapped = WrapTunnelDeviceWithLocalPacketEndpoints(inner, {processor}, {endpoint});
  ASSERT_TRUE(wrapped.ok());
  std::shared_ptr<TunnelDevice> device = *wrapped;

  std::atomic<int> read{0};
  std::thread reader([&] {
    Batch batch(8, 128);
    for (;;) {
      BatchResult got = device->Read(batch.bufs, batch.sizes, 16);
      read.fetch_add(static_cast<int>(got.count));
      if (got.error) return;
    }
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kBatchesPerWriter; ++i) {
        WriteBatch batch({{1}, {2}, {3}, {4}}, 16);
        EXPECT_FALSE(device->Write(batch.bufs, 16).error);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kFed; ++i) inner->Feed({5, 5});
  });
  std::atomic<int> injected_inbound{0};
  threads.emplace_back([&] {
    for (int i = 0; i < kInjections; ++i) {
      (void)endpoint->InjectTunnelPacket(kDirectionOutbound, Bytes{6});  // may find the queue full
      if (!endpoint->InjectTunnelPacket(kDirectionInbound, Bytes{7})) injected_inbound.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    auto other = std::make_shared<CountingProcessor>();
    for (int i = 0; i < 100; ++i) {
      ProcessorRegistration registration = RegisterProcessor(other, i % 3);
      auto side = WrapTunnelDeviceWithRegisteredProcessors(std::make_shared<MemoryDevice>());
      ASSERT_TRUE(side.ok());
      WriteBatch batch({{8}}, 16);
      (void)(*side)->Write(batch.bufs, 16);
      EXPECT_FALSE((*side)->Close());
      registration.Unregister();
    }
    EXPECT_EQ(other->inbound, 100);
  });
  for (std::thread& thread : threads) thread.join();

  // Every fed packet passes the processor on the inner read thread, queued or not.
  while (processor->outbound.load() < kFed) std::this_thread::yield();
  EXPECT_FALSE(device->Close());
  reader.join();

  const int written = kWriters * kBatchesPerWriter * 4;
  EXPECT_EQ(processor->inbound, written);
  EXPECT_EQ(processor->normalized, written);
  EXPECT_EQ(static_cast<int>(inner->Written().size()), written + injected_inbound);
  EXPECT_EQ(injected_inbound, kInjections);
  EXPECT_LE(read.load(), kFed + kInjections);
}

}  // namespace
}  // namespace cv::plattun
