// The packet-processing device over an inner device with non-blocking reads: the engine's
// reading thread reads the adapter itself, and the endpoints' outbound packets wake it through
// the read waiter among the wait files.
#include <gtest/gtest.h>

#include <future>

#include "pkg/platform/plattun/fakes_testing.h"
#include "pkg/platform/plattun/packet_processing_device.h"

namespace cv::plattun {
namespace {

using testing::Batch;
using testing::Bytes;
using testing::CallLog;
using testing::FakeEndpoint;
using testing::MemoryDevice;
using testing::NonBlockingMemoryDevice;
using testing::Readable;
using testing::ScriptedProcessor;
using wireguard::tun::NonBlockingReader;
using Lines = std::vector<std::string>;

constexpr std::size_t kHeadroom = 16;

struct Wrapped {
  std::shared_ptr<TunnelDevice> device;
  NonBlockingReader* reader = nullptr;
};

Wrapped Wrap(const std::shared_ptr<TunnelDevice>& inner,
             std::vector<std::shared_ptr<Processor>> processors,
             std::vector<std::shared_ptr<LocalPacketEndpoint>> endpoints) {
  auto wrapped =
      WrapTunnelDeviceWithLocalPacketEndpoints(inner, std::move(processors), std::move(endpoints));
  EXPECT_TRUE(wrapped.ok()) << wrapped.error().Message();
  if (!wrapped.ok()) return {};
  return {*wrapped, dynamic_cast<NonBlockingReader*>(wrapped->get())};
}

// What one TryRead of up to 4 packets brings.
std::vector<Bytes> TryReadBatch(NonBlockingReader& reader, base::Error* err = nullptr) {
  Batch batch(4, 256);
  BatchResult got = reader.TryRead(batch.bufs, batch.sizes, kHeadroom);
  if (err) *err = got.error;
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < got.count; ++i) packets.push_back(batch.Packet(i, kHeadroom));
  return packets;
}

TEST(NonBlockingReadTest, InjectedPacketsComeFirstAndKeepTheWaiterSetWhileTheyWait) {
  CallLog log;
  auto inner = std::make_shared<NonBlockingMemoryDevice>();
  auto endpoint = std::make_shared<FakeEndpoint>("ep", log);
  auto processor = std::make_shared<ScriptedProcessor>("fw", log);
  Wrapped wrapped = Wrap(inner, {processor}, {endpoint});
  ASSERT_NE(wrapped.reader, nullptr);
  const std::vector<int> files = wrapped.reader->WaitFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], inner->WaitFiles()[0]);
  const int waiter = files[1];

  EXPECT_TRUE(TryReadBatch(*wrapped.reader).empty());  // nothing there: no waiting
  EXPECT_FALSE(Readable(waiter));
  inner->Feed({1});
  ASSERT_FALSE(endpoint->InjectTunnelPacket(kDirectionOutbound, Bytes{9}));
  ASSERT_FALSE(endpoint->InjectTunnelPacket(kDirectionOutbound, Bytes{8}));
  EXPECT_TRUE(Readable(waiter));
  EXPECT_FALSE(wrapped.reader->WaitForRead());

  EXPECT_EQ(TryReadBatch(*wrapped.reader), (std::vector<Bytes>{{9}, {8}}));
  EXPECT_TRUE(log.Take().empty());  // injected packets pass no participant
  EXPECT_FALSE(Readable(waiter));
  EXPECT_EQ(TryReadBatch(*wrapped.reader), std::vector<Bytes>{{1}});
  EXPECT_EQ(log.Take(), (Lines{"ep:outbound", "fw:outbound"}));
  EXPECT_TRUE(TryReadBatch(*wrapped.reader).empty());

  EXPECT_FALSE(wrapped.device->Close());
  base::Error err;
  EXPECT_TRUE(TryReadBatch(*wrapped.reader, &err).empty());
  EXPECT_TRUE(err.Is(ErrClosed));
  EXPECT_TRUE(wrapped.reader->WaitForRead().Is(ErrClosed));
  EXPECT_TRUE(wrapped.reader->WaitFiles().empty());
}

// Read waits on the wait files: an injection, and then Close, end the wait.
TEST(NonBlockingReadTest, AWaitingReadWakesForAnInjectionAndForClose) {
  CallLog log;
  auto inner = std::make_shared<NonBlockingMemoryDevice>();
  auto endpoint = std::make_shared<FakeEndpoint>("ep", log);
  Wrapped wrapped = Wrap(inner, {}, {endpoint});
  ASSERT_NE(wrapped.reader, nullptr);
  const auto read = [&] {
    Batch batch(4, 256);
    BatchResult got = wrapped.device->Read(batch.bufs, batch.sizes, kHeadroom);
    return std::make_pair(got.count > 0 ? batch.Packet(0, kHeadroom) : Bytes{}, got.error);
  };

  auto injected = std::async(std::launch::async, read);
  ASSERT_FALSE(endpoint->InjectTunnelPacket(kDirectionOutbound, Bytes{5}));
  EXPECT_EQ(injected.get(), std::make_pair(Bytes{5}, base::Error()));

  auto closed = std::async(std::launch::async, read);
  EXPECT_FALSE(wrapped.device->Close());
  EXPECT_TRUE(closed.get().second.Is(ErrClosed));
  EXPECT_TRUE(endpoint->InjectTunnelPacket(kDirectionOutbound, Bytes{6}).Is(ErrClosed));
}

// With processors only there is nothing to inject: the wait files are the inner device's, and a
// read whose packets were all dropped brings nothing rather than waiting for more.
TEST(NonBlockingReadTest, WithProcessorsOnlyDroppedPacketsLeaveAnEmptyRead) {
  CallLog log;
  auto inner = std::make_shared<NonBlockingMemoryDevice>();
  auto processor = std::make_shared<ScriptedProcessor>("fw", log, [](PacketContext& context) {
    return context.RawPacket()[0] == 0 ? DispositionDrop : DispositionContinue;
  });
  Wrapped wrapped = Wrap(inner, {processor}, {});
  ASSERT_NE(wrapped.reader, nullptr);
  EXPECT_EQ(wrapped.reader->WaitFiles(), inner->WaitFiles());

  inner->Feed({0});
  inner->Feed({1});
  inner->Feed({0});
  inner->Feed({2});
  EXPECT_EQ(TryReadBatch(*wrapped.reader), (std::vector<Bytes>{{1}, {2}}));
  inner->Feed({0});
  base::Error err;
  EXPECT_TRUE(TryReadBatch(*wrapped.reader, &err).empty());
  EXPECT_FALSE(err);
  EXPECT_EQ(inner->try_reads, 2);
  EXPECT_FALSE(wrapped.device->Close());
}

TEST(NonBlockingReadTest, AnInnerDeviceWithoutNonBlockingReadsGivesAWrapperWithout) {
  CallLog log;
  auto endpoint = std::make_shared<FakeEndpoint>("ep", log);
  Wrapped wrapped = Wrap(std::make_shared<MemoryDevice>(), {}, {endpoint});
  EXPECT_EQ(wrapped.reader, nullptr);
  EXPECT_FALSE(wrapped.device->Close());
}

}  // namespace
}  // namespace cv::plattun
