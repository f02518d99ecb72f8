#include "pkg/platform/plattun/packet_processing_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/platform/plattun/fakes_testing.h"
#include "pkg/platform/plattun/pipeline.h"
#include "pkg/platform/plattun/registry.h"

namespace cv::plattun {
namespace {

using testing::Always;
using testing::Batch;
using testing::Bytes;
using testing::CallLog;
using testing::FakeEndpoint;
using testing::MemoryDevice;
using testing::MemoryDeviceWithLUID;
using testing::NormalizingProcessor;
using testing::ScriptedProcessor;
using testing::WriteBatch;
using Lines = std::vector<std::string>;

constexpr std::size_t kOffset = 16;

std::shared_ptr<TunnelDevice> MustWrap(
    const std::shared_ptr<TunnelDevice>& inner, std::vector<std::shared_ptr<Processor>> processors,
    std::vector<std::shared_ptr<LocalPacketEndpoint>> endpoints) {
  auto wrapped =
      WrapTunnelDeviceWithLocalPacketEndpoints(inner, std::move(processors), std::move(endpoints));
  EXPECT_TRUE(wrapped.ok()) << wrapped.error().Message();
  return wrapped.ok() ? *wrapped : nullptr;
}

// Reads one batch of up to 4 packets.
std::vector<Bytes> ReadBatch(TunnelDevice& device, base::Error* err = nullptr) {
  Batch batch(4, 256);
  BatchResult got = device.Read(batch.bufs, batch.sizes, kOffset);
  if (err) *err = got.error;
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < got.count; ++i) packets.push_back(batch.Packet(i, kOffset));
  return packets;
}

// Writes the packets and answers what reached the inner device.
std::vector<Bytes> WriteThrough(TunnelDevice& device, MemoryDevice& inner,
                                const std::vector<Bytes>& packets) {
  const std::size_t before = inner.Written().size();
  WriteBatch batch(packets, kOffset);
  BatchResult wrote = device.Write(batch.bufs, kOffset);
  EXPECT_FALSE(wrote.error) << wrote.error.Message();
  std::vector<Bytes> written = inner.Written();
  return std::vector<Bytes>(written.begin() + static_cast<long>(before), written.end());
}

class ScopedProcessorRegistration {
 public:
  ScopedProcessorRegistration(std::shared_ptr<Processor> processor, ProcessorPriority priority)
      : registration_(RegisterProcessor(std::move(processor), priority)) {}
  ~ScopedProcessorRegistration() { registration_.Unregister(); }

 private:
  ProcessorRegistration registration_;
};

TEST(PacketProcessingDeviceTest, WithoutParticipantsTheInnerDeviceIsReturned) {
  auto inner = std::make_shared<MemoryDevice>();
  auto wrapped = WrapTunnelDeviceWithLocalPacketEndpoints(inner, {nullptr}, {nullptr});
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(*wrapped, inner);
  wrapped = WrapTunnelDeviceWithRegisteredProcessors(inner);
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(*wrapped, inner);
  EXPECT_FALSE(WrapTunnelDeviceWithRegisteredProcessors(nullptr).ok());
}

TEST(PacketProcessingDeviceTest, ProcessorsSeeEveryPacketByPriorityInBothDirections) {
  CallLog log;
  ScopedProcessorRegistration late(std::make_shared<ScriptedProcessor>("p100", log), 100);
  ScopedProcessorRegistration early(std::make_shared<ScriptedProcessor>("p50", log), 50);
  ScopedProcessorRegistration tie(std::make_shared<ScriptedProcessor>("p50b", log), 50);
  auto inner = std::make_shared<MemoryDevice>();
  auto device = WrapTunnelDeviceWithRegisteredProcessors(inner);
  ASSERT_TRUE(device.ok());
  ASSERT_NE(*device, inner);

  inner->Feed({1, 2, 3});
  EXPECT_EQ(ReadBatch(**device), std::vector<Bytes>{Bytes({1, 2, 3})});
  EXPECT_EQ(log.Take(), (Lines{"p50:outbound", "p50b:outbound", "p100:outbound"}));

  EXPECT_EQ(WriteThrough(**device, *inner, {{4, 5}}), std::vector<Bytes>{Bytes({4, 5})});
  EXPECT_EQ(log.Take(), (Lines{"p100:inbound", "p50b:inbound", "p50:inbound"}));
  EXPECT_FALSE((*device)->Close());
}

TEST(PacketProcessingDeviceTest, LocalEndpointsComeFirstOutboundAndAfterNormalisersInbound) {
  CallLog log;
  auto inner = std::make_shared<MemoryDevice>();
  auto endpoint = std::make_shared<FakeEndpoint>("stack", log);
  auto normalizer =
      std::make_shared<NormalizingProcessor>("fw", log, NormalizingProcessor::Answer{});
  auto plain = std::make_shared<ScriptedProcessor>("plain", log);
  auto device = MustWrap(inner, {plain, normalizer}, {endpoint});

  inner->Feed({1});
  EXPECT_EQ(ReadBatch(*device).size(), 1u);
  EXPECT_EQ(log.Take(), (Lines{"stack:outbound", "plain:outbound", "fw:outbound"}));

  EXPECT_EQ(WriteThrough(*device, *inner, {{2}}).size(), 1u);
  EXPECT_EQ(log.Take(),
            (Lines{"fw:normalize", "stack:inbound", "fw/continuation:process", "plain:inbound"}));
  EXPECT_FALSE(device->Close());
}

TEST(PacketProcessingDeviceTest, AnyVerdictButContinueEndsThePacket) {
  // Every participant lets the marker packet {0} through and gives its verdict on {9}.
  const Bytes tested{9};
  const Bytes marker{0};
  const Lines marker_lines{"ep:outbound", "a:outbound", "b:outbound"};
  struct Case {
    const char* name;
    Disposition endpoint;
    Disposition first;  // of the processor that runs first in the direction
    Lines want_outbound;
    Lines want_inbound;
    bool want_forwarded;
  } cases[] = {
      {"all continue",
       DispositionContinue,
       DispositionContinue,
       {"ep:outbound", "a:outbound", "b:outbound"},
       {"ep:inbound", "b:inbound", "a:inbound"},
       true},
      {"endpoint consumes",
       DispositionConsumed,
       DispositionContinue,
       {"ep:outbound"},
       {"ep:inbound"},
       false},
      {"processor drops",
       DispositionContinue,
       DispositionDrop,
       {"ep:outbound", "a:outbound"},
       {"ep:inbound", "b:inbound"},
       false},
      {"processor consumes",
       DispositionContinue,
       DispositionConsumed,
       {"ep:outbound", "a:outbound"},
       {"ep:inbound", "b:inbound"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    auto inner = std::make_shared<MemoryDevice>();
    auto endpoint =
        std::make_shared<FakeEndpoint>("ep", log, [&](std::span<const std::uint8_t> packet) {
          return packet[0] == 9 ? c.endpoint : DispositionContinue;
        });
    // a runs first outbound, b first inbound.
    const auto verdict = [&](Direction direction) {
      return [&c, direction](PacketContext& context) {
        return context.Direction() == direction && context.RawPacket()[0] == 9
                   ? c.first
                   : DispositionContinue;
      };
    };
    auto a = std::make_shared<ScriptedProcessor>("a", log, verdict(kDirectionOutbound));
    auto b = std::make_shared<ScriptedProcessor>("b", log, verdict(kDirectionInbound));
    auto device = MustWrap(inner, {a, b}, {endpoint});

    // Outbound packets go through the inner read thread: read until the marker arrives.
    inner->Feed(tested);
    inner->Feed(marker);
    std::vector<Bytes> read;
    while (read.empty() || read.back() != marker) {
      for (Bytes& packet : ReadBatch(*device)) read.push_back(std::move(packet));
    }
    EXPECT_EQ(read.size(), c.want_forwarded ? 2u : 1u);
    Lines want = c.want_outbound;
    want.insert(want.end(), marker_lines.begin(), marker_lines.end());
    EXPECT_EQ(log.Take(), want);

    EXPECT_EQ(WriteThrough(*device, *inner, {tested}).size(), c.want_forwarded ? 1u : 0u);
    EXPECT_EQ(log.Take(), c.want_inbound);
    EXPECT_FALSE(device->Close());
  }
}

// Logs when its work for a batch begins and ends (with the adapter's writes so far) and, for
// each packet, the work it found.
class BatchingProcessor final : public Processor {
 public:
  BatchingProcessor(CallLog& log, const MemoryDevice& inner) : log_(log), inner_(inner) {}

  std::unique_ptr<BatchWork> BeginTunnelBatch(Direction direction) override {
    log_.Add("begin " + std::string(direction) + " " + std::to_string(++serial_));
    return std::make_unique<Work>(*this, serial_);
  }
  Disposition ProcessTunnelPacket(PacketContext& context) override {
    const auto* work = static_cast<const Work*>(context.Batch());
    log_.Add(std::string(context.Direction()) + " in " +
             (work ? std::to_string(work->serial) : "none"));
    return DispositionContinue;
  }

 private:
  struct Work final : BatchWork {
    Work(BatchingProcessor& owner, int serial) : owner(owner), serial(serial) {}
    ~Work() override {
      owner.log_.Add("end " + std::to_string(serial) + " after " +
                     std::to_string(owner.inner_.write_calls()) + " writes");
    }
    BatchingProcessor& owner;
    const int serial;
  };

  CallLog& log_;
  const MemoryDevice& inner_;
  int serial_ = 0;
};

TEST(PacketProcessingDeviceTest, ABatchWorkSpansOnePassAndEndsBeforeTheAdapterWrite) {
  struct Case {
    std::string name;
    bool endpoint;  // a local endpoint: the inner read thread passes the reads
    Lines want;
  };
  const Case cases[] = {
      {"synchronous read",
       false,
       {"begin outbound 1", "outbound in 1", "outbound in 1", "end 1 after 0 writes",
        "begin inbound 2", "inbound in 2", "inbound in 2", "end 2 after 0 writes"}},
      {"queued read",
       true,
       {"begin outbound 1", "outbound in 1", "outbound in 1", "end 1 after 0 writes",
        "begin inbound 2", "inbound in 2", "inbound in 2", "end 2 after 0 writes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    CallLog endpoint_log;
    auto inner = std::make_shared<MemoryDevice>();
    auto processor = std::make_shared<BatchingProcessor>(log, *inner);
    std::vector<std::shared_ptr<LocalPacketEndpoint>> endpoints;
    if (c.endpoint) endpoints.push_back(std::make_shared<FakeEndpoint>("ep", endpoint_log));
    // The packets are queued before the wrap, so that one inner read takes both.
    inner->Feed({1});
    inner->Feed({2});
    auto device = MustWrap(inner, {processor}, endpoints);
    EXPECT_EQ(ReadBatch(*device), (std::vector<Bytes>{{1}, {2}}));
    EXPECT_EQ(WriteThrough(*device, *inner, {{3}, {4}}), (std::vector<Bytes>{{3}, {4}}));
    EXPECT_FALSE(device->Close());
    EXPECT_EQ(log.Take(), c.want);
  }
}

TEST(PacketProcessingDeviceTest, SynchronousReadCompactsSurvivorsAndNeverReturnsNothing) {
  CallLog log;
  auto inner = std::make_shared<MemoryDevice>();
  auto dropper = std::make_shared<ScriptedProcessor>("fw", log, [](PacketContext& context) {
    return context.RawPacket()[0] == 0 ? DispositionDrop : DispositionContinue;
  });
  auto device = MustWrap(inner, {dropper}, {});

  inner->Feed({0, 1});
  inner->Feed({1, 1});
  inner->Feed({0, 2});
  inner->Feed({2, 2, 2});
  EXPECT_EQ(ReadBatch(*device), (std::vector<Bytes>{{1, 1}, {2, 2, 2}}));

  // A batch in which everything is dropped is followed by another inner read.
  inner->Feed({0, 3});
  std::thread feeder([&] { inner->Feed({3}); });
  EXPECT_EQ(ReadBatch(*device), (std::vector<Bytes>{{3}}));
  feeder.join();

  // An inner error comes back as it is, with the surviving packets read before it: none
  // reaches the engine unfiltered.
  inner->Feed({0, 4});
  inner->Feed({4});
  inner->FeedError(base::Error::New("adapter gone"));
  base::Error err;
  EXPECT_EQ(ReadBatch(*device, &err), (std::vector<Bytes>{{4}}));
  EXPECT_EQ(err.Message(), "adapter gone");

  EXPECT_FALSE(device->Close());
  ReadBatch(*device, &err);
  EXPECT_TRUE(err.Is(ErrClosed));
}

TEST(PacketProcessingDeviceTest, WriteOfOnlyDroppedPacketsDoesNotReachTheAdapter) {
  CallLog log;
  auto inner = std::make_shared<MemoryDevice>();
  auto dropper = std::make_shared<ScriptedProcessor>("fw", log, [](PacketContext& context) {
    return context.RawPacket()[0] == 0 ? DispositionDrop : DispositionContinue;
  });
  auto device = MustWrap(inner, {dropper}, {});
  EXPECT_EQ(WriteThrough(*device, *inner, {{0}, {0, 1}}).size(), 0u);
  EXPECT_EQ(inner->write_calls(), 0);
  EXPECT_EQ(WriteThrough(*device, *inner, {{0}, {5}, {0}, {6}}), (std::vector<Bytes>{{5}, {6}}));
  EXPECT_EQ(inner->write_calls(), 1);
}

TEST(PacketProcessingDeviceTest, EveryContinuationIsProcessedOrAbortedOnce) {
  using Answer = NormalizingProcessor::Answer;
  struct Case {
    const char* name;
    Answer low;   // position 0: normalises last, processes last inbound
    Answer high;  // position 1
    Disposition endpoint;
    Lines want;
    bool want_forwarded;
  } cases[] = {
      {"both process",
       {},
       {},
       DispositionContinue,
       {"high:normalize", "low:normalize", "ep:inbound", "high/continuation:process",
        "low/continuation:process"},
       true},
      {"normaliser drops",
       {true, DispositionDrop},
       {},
       DispositionContinue,
       {"high:normalize", "low:normalize", "low/continuation:abort", "high/continuation:abort"},
       false},
      {"endpoint consumes",
       {},
       {},
       DispositionConsumed,
       {"high:normalize", "low:normalize", "ep:inbound", "low/continuation:abort",
        "high/continuation:abort"},
       false},
      {"continuation drops",
       {},
       {true, DispositionContinue, DispositionDrop},
       DispositionContinue,
       {"high:normalize", "low:normalize", "ep:inbound", "high/continuation:process",
        "low/continuation:abort"},
       false},
      {"no continuation: the processor runs",
       {false},
       {},
       DispositionContinue,
       {"high:normalize", "low:normalize", "ep:inbound", "high/continuation:process",
        "low:inbound"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    auto inner = std::make_shared<MemoryDevice>();
    auto low = std::make_shared<NormalizingProcessor>("low", log, c.low);
    auto high = std::make_shared<NormalizingProcessor>("high", log, c.high);
    auto endpoint = std::make_shared<FakeEndpoint>("ep", log, c.endpoint);
    auto device = MustWrap(inner, {low, high}, {endpoint});
    EXPECT_EQ(WriteThrough(*device, *inner, {{1}}).size(), c.want_forwarded ? 1u : 0u);
    EXPECT_EQ(log.Take(), c.want);
    EXPECT_FALSE(device->Close());
  }
}

TEST(PacketProcessingDeviceTest, WithALocalEndpointReadWaitsForTheInnerReadThread) {
  CallLog log;
  auto inner = std::make_shared<MemoryDevice>();
  auto endpoint = std::make_shared<FakeEndpoint>("ep", log);
  auto device = MustWrap(inner, {}, {endpoint});

  std::thread feeder([&] { inner->Feed({7, 7}); });
  EXPECT_EQ(ReadBatch(*device), (std::vector<Bytes>{{7, 7}}));
  feeder.join();

  // The inner read error reaches the engine once; the adapter is not read any more.
  inner->FeedError(base::Error::New("adapter gone"));
  base::Error err;
  EXPECT_TRUE(ReadBatch(*device, &err).empty());
  EXPECT_EQ(err.Message(), "adapter gone");
  std::thread closer([&] { EXPECT_FALSE(device->Close()); });
  EXPECT_TRUE(ReadBatch(*device, &err).empty());
  EXPECT_TRUE(err.Is(ErrClosed));
  closer.join();
}

// More packets than the queue holds while the engine reads none: once the inner read thread has
// passed the first packet beyond the queue's room, the engine still gets every packet in order,
// then the read error behind them; the thread waited for room instead of losing them. Closing
// releases a thread that waits for room.
TEST(PacketProcessingDeviceTest, AFullQueueHoldsTheInnerReadThreadBack) {
  constexpr std::size_t kPackets = kInjectedReadQueueCapacity + 44;
  const auto packet = [](std::size_t i) {
    return Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
  };
  CallLog log;
  std::atomic<std::size_t> passed{0};
  std::promise<void> beyond_room;
  auto endpoint = std::make_shared<FakeEndpoint>("ep", log, [&](auto) {
    if (++passed == kInjectedReadQueueCapacity + 1) beyond_room.set_value();
    return DispositionContinue;
  });
  auto inner = std::make_shared<MemoryDevice>();
  for (std::size_t i = 0; i < kPackets; ++i) inner->Feed(packet(i));
  inner->FeedError(base::Error::New("adapter gone"));
  auto device = MustWrap(inner, {}, {endpoint});
  beyond_room.get_future().wait();

  std::vector<Bytes> read;
  base::Error err;
  while (!err) {
    for (Bytes& got : ReadBatch(*device, &err)) read.push_back(std::move(got));
  }
  EXPECT_EQ(err.Message(), "adapter gone");
  ASSERT_EQ(read.size(), kPackets);
  for (std::size_t i = 0; i < kPackets; ++i) EXPECT_EQ(read[i], packet(i)) << i;
  EXPECT_FALSE(device->Close());

  auto full = std::make_shared<MemoryDevice>();
  for (std::size_t i = 0; i < kPackets; ++i) full->Feed(packet(i));
  auto unread = MustWrap(full, {}, {std::make_shared<FakeEndpoint>("ep", log)});
  EXPECT_FALSE(unread->Close());
}

TEST(PacketProcessingDeviceTest, InjectedPacketsPassNoParticipant) {
  CallLog log;
  auto inner = std::make_shared<MemoryDevice>();
  auto endpoint = std::make_shared<FakeEndpoint>("ep", log);
  auto processor = std::make_shared<ScriptedProcessor>("fw", log, Always(DispositionDrop));
  auto device = MustWrap(inner, {processor}, {endpoint});

  EXPECT_FALSE(endpoint->InjectTunnelPacket(kDirectionOutbound, Bytes{1, 2}));
  EXPECT_FALSE(endpoint->InjectTunnelPacket(kDirectionOutbound, Bytes{3}));
  EXPECT_EQ(ReadBatch(*device), (std::vector<Bytes>{{1, 2}, {3}}));
  EXPECT_FALSE(endpoint->InjectTunnelPacket(kDirectionInbound, Bytes{4}));
  EXPECT_EQ(inner->Written(), (std::vector<Bytes>{{4}}));
  EXPECT_TRUE(log.Take().empty());

  EXPECT_FALSE(endpoint->InjectTunnelPacket(kDirectionOutbound, Bytes{}));
  EXPECT_EQ(endpoint->InjectTunnelPacket("sideways", Bytes{1}).Message(),
            "unsupported tunnel packet direction \"sideways\"");

  for (std::size_t i = 0; i < kInjectedReadQueueCapacity; ++i) {
    ASSERT_FALSE(endpoint->InjectTunnelPacket(kDirectionOutbound, Bytes{5}));
  }
  EXPECT_TRUE(endpoint->InjectTunnelPacket(kDirectionOutbound, Bytes{6}).Is(ErrInjectedQueueFull));
  EXPECT_EQ(ReadBatch(*device).size(), 4u);  // a batch takes what is queued, up to its size

  EXPECT_FALSE(device->Close());
  EXPECT_TRUE(endpoint->InjectTunnelPacket(kDirectionOutbound, Bytes{7}).Is(ErrClosed));
}

// A batch of an endpoint's packets: inbound ones reach the adapter in one write, in order and
// without empty ones; outbound ones are queued in order, and a full queue drops only those past
// its room, reporting it.
TEST(PacketProcessingDeviceTest, InjectedBatchesKeepTheirOrder) {
  CallLog log;
  auto inner = std::make_shared<MemoryDevice>();
  auto endpoint = std::make_shared<FakeEndpoint>("ep", log);
  auto device = MustWrap(inner, {}, {endpoint});
  base::Error detached;
  std::shared_ptr<PacketInjector> injector = endpoint->AttachedInjector(detached);
  ASSERT_TRUE(injector);
  EXPECT_FALSE(detached);

  const Bytes a{1, 2}, b{}, c{3};
  const std::span<const std::uint8_t> batch[] = {a, b, c};
  const int writes = inner->write_calls();
  EXPECT_FALSE(injector->InjectTunnelPackets(kDirectionInbound, batch));
  EXPECT_EQ(inner->write_calls(), writes + 1);
  EXPECT_EQ(inner->Written(), (std::vector<Bytes>{{1, 2}, {3}}));

  EXPECT_FALSE(injector->InjectTunnelPackets(kDirectionOutbound, batch));
  EXPECT_EQ(ReadBatch(*device), (std::vector<Bytes>{{1, 2}, {3}}));
  for (std::size_t i = 0; i + 1 < kInjectedReadQueueCapacity; ++i) {
    ASSERT_FALSE(endpoint->InjectTunnelPacket(kDirectionOutbound, Bytes{5}));
  }
  EXPECT_TRUE(injector->InjectTunnelPackets(kDirectionOutbound, batch).Is(ErrInjectedQueueFull));
  std::vector<Bytes> queued;
  while (queued.size() < kInjectedReadQueueCapacity) {
    for (Bytes& packet : ReadBatch(*device)) queued.push_back(std::move(packet));
  }
  EXPECT_EQ(queued.back(), (Bytes{1, 2}));
  EXPECT_TRUE(log.Take().empty());

  EXPECT_FALSE(device->Close());
  EXPECT_TRUE(injector->InjectTunnelPackets(kDirectionInbound, batch).Is(ErrClosed));
  endpoint->AttachedInjector(detached);
  EXPECT_TRUE(detached.Is(ErrClosed));
}

TEST(PacketProcessingDeviceTest, QueuedReadChecksTheCallersBuffers) {
  CallLog log;
  auto inner = std::make_shared<MemoryDevice>();
  auto endpoint = std::make_shared<FakeEndpoint>("ep", log);
  auto device = MustWrap(inner, {}, {endpoint});
  struct Case {
    const char* name;
    std::size_t buffers;
    std::size_t sizes;
    std::size_t buffer_size;
    std::size_t offset;
    std::string want;
  } cases[] = {
      {"no buffers", 0, 1, 64, 16, "invalid buffer or sizes slice"},
      {"fewer sizes", 2, 1, 64, 16, "invalid buffer or sizes slice"},
      {"offset past the end", 1, 1, 8, 16, "offset 16 exceeds buffer size 8"},
      {"packet too long", 1, 1, 40, 16, "packet length 30 with offset 16 exceeds buffer size 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(endpoint->InjectTunnelPacket(kDirectionOutbound, Bytes(30, 1)));
    std::vector<Bytes> storage(c.buffers, Bytes(c.buffer_size));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(c.sizes);
    BatchResult got = device->Read(bufs, sizes, c.offset);
    EXPECT_EQ(got.count, 0u);
    EXPECT_EQ(got.error.Message(), c.want);
    if (c.buffers == 0 || c.sizes < c.buffers) ReadBatch(*device);  // take the unread packet
  }
  EXPECT_FALSE(device->Close());
}

// A queued packet that does not fit its buffer ends the batch with the packets before it; the
// ones behind it stay queued for the next Read.
TEST(PacketProcessingDeviceTest, APacketTooLongForItsBufferEndsTheBatch) {
  CallLog log;
  auto inner = std::make_shared<MemoryDevice>();
  auto endpoint = std::make_shared<FakeEndpoint>("ep", log);
  auto device = MustWrap(inner, {}, {endpoint});
  for (const Bytes& packet : {Bytes{1}, Bytes(30, 2), Bytes{3}}) {
    ASSERT_FALSE(endpoint->InjectTunnelPacket(kDirectionOutbound, packet));
  }
  std::vector<Bytes> storage(3, Bytes(40));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(3);
  BatchResult got = device->Read(bufs, sizes, kOffset);
  EXPECT_EQ(got.count, 1u);
  EXPECT_EQ(got.error.Message(), "packet length 30 with offset 16 exceeds buffer size 40");
  EXPECT_EQ(sizes[0], 1u);
  EXPECT_EQ(ReadBatch(*device), (std::vector<Bytes>{{3}}));
  EXPECT_FALSE(device->Close());
}

TEST(PacketProcessingDeviceTest, CloseIsIdempotentAndDetachesEachEndpointOnce) {
  CallLog log;
  auto inner = std::make_shared<MemoryDevice>();
  inner->set_close_error(base::Error::New("close failed"));
  auto first = std::make_shared<FakeEndpoint>("a", log);
  auto second = std::make_shared<FakeEndpoint>("b", log);
  auto device = MustWrap(inner, {}, {first, second});
  ASSERT_FALSE(first->InjectTunnelPacket(kDirectionOutbound, Bytes{1}));

  EXPECT_EQ(device->Close().Message(), "close failed");
  EXPECT_FALSE(device->Close());
  EXPECT_EQ(inner->close_calls(), 1);
  EXPECT_EQ(first->detach_calls, 1);
  EXPECT_EQ(second->detach_calls, 1);
  EXPECT_TRUE(second->InjectTunnelPacket(kDirectionInbound, Bytes{1}).Is(ErrClosed));
  base::Error err;
  ReadBatch(*device, &err);
  EXPECT_TRUE(err.Is(ErrClosed));
}

TEST(PacketProcessingDeviceTest, AttachingALocalEndpointTwiceIsAnError) {
  CallLog log;
  auto endpoint = std::make_shared<FakeEndpoint>("ep", log);
  auto first_inner = std::make_shared<MemoryDevice>();
  auto first = MustWrap(first_inner, {}, {endpoint});

  auto second_inner = std::make_shared<MemoryDevice>();
  auto second = WrapTunnelDeviceWithLocalPacketEndpoints(second_inner, {}, {endpoint});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrAlreadyAttached));
  EXPECT_EQ(second.error().Message(),
            "attaching local packet endpoint: plattun: local endpoint is already attached to a "
            "tunnel");
  // The endpoint still belongs to the first device.
  EXPECT_FALSE(endpoint->InjectTunnelPacket(kDirectionInbound, Bytes{1}));
  EXPECT_EQ(first_inner->Written().size(), 1u);
  EXPECT_EQ(endpoint->detach_calls, 0);
  EXPECT_FALSE(first->Close());

  // Listed twice: the wrapping fails and leaves the endpoint unattached.
  auto twice = WrapTunnelDeviceWithLocalPacketEndpoints(second_inner, {}, {endpoint, endpoint});
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(twice.error().Is(ErrAlreadyAttached));
  EXPECT_TRUE(endpoint->InjectTunnelPacket(kDirectionInbound, Bytes{1}).Is(ErrClosed));
  EXPECT_EQ(second_inner->close_calls(), 0);  // the caller closes it
}

TEST(PacketProcessingDeviceTest, TheRegistriesAreReadOnceAtCreation) {
  CallLog log;
  auto kept = std::make_shared<ScriptedProcessor>("kept", log);
  ProcessorRegistration kept_registration = RegisterProcessor(kept, 100);
  auto inner = std::make_shared<MemoryDevice>();
  auto device = WrapTunnelDeviceWithRegisteredProcessors(inner);
  ASSERT_TRUE(device.ok());
  kept_registration.Unregister();
  ScopedProcessorRegistration late(std::make_shared<ScriptedProcessor>("late", log), 1);

  inner->Feed({1});
  EXPECT_EQ(ReadBatch(**device).size(), 1u);
  EXPECT_EQ(log.Take(), Lines{"kept:outbound"});
  EXPECT_FALSE((*device)->Close());
}

TEST(PacketProcessingDeviceTest, TheLUIDSurvivesWrapping) {
  CallLog log;
  auto processor = std::make_shared<ScriptedProcessor>("fw", log);
  auto with_luid = MustWrap(std::make_shared<MemoryDeviceWithLUID>(), {processor}, {});
  auto* provider = dynamic_cast<LUIDProvider*>(with_luid.get());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->LUID(), 7u);
  auto without = MustWrap(std::make_shared<MemoryDevice>(), {processor}, {});
  EXPECT_EQ(dynamic_cast<LUIDProvider*>(without.get()), nullptr);
}

TEST(PacketProcessingDeviceTest, DeviceOperationsForwardToTheInnerDevice) {
  CallLog log;
  auto inner = std::make_shared<MemoryDevice>(/*batch_size=*/16, /*mtu=*/1280);
  auto device = MustWrap(inner, {std::make_shared<ScriptedProcessor>("fw", log)}, {});
  EXPECT_EQ(device->BatchSize(), 16);
  EXPECT_EQ(device->MTU().value(), 1280);
  EXPECT_EQ(device->Name().value(), "mem0");
  EXPECT_EQ(device->File(), wireguard::tun::kNoFile);
  EXPECT_EQ(device->Events(), inner->Events());
  device->SetLogger(logging::NoLogger());
  EXPECT_EQ(inner->set_logger_calls, 1);
}

}  // namespace
}  // namespace cv::plattun
