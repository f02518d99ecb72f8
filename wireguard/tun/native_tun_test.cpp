#include "wireguard/tun/native_tun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "logging/test_capture.h"
#include "wireguard/tun/packet_testing.h"
#include "wireguard/tun/segment.h"

namespace cv::wireguard::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the fake adapter and its session saw, shared with the test after they are gone.
struct FakeState {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<base::Result<Bytes>> received;  // what ReceivePacket hands out, in order
  std::vector<Bytes> sent;
  std::size_t send_room = SIZE_MAX;  // packets the send ring takes before it is full
  base::Error send_error;            // returned instead of sending, once room is used up
  base::Error set_mtu_error;
  base::Error start_error;
  std::vector<int> mtus;
  bool signalled = false;
  bool waiting = false;
  int calls_in_progress = 0;
  bool destroyed_while_busy = false;
  bool session_gone = false;
  bool adapter_gone = false;
  bool offloads = false;  // packets carry a virtio_net_hdr
};

class FakeSession final : public Session {
 public:
  explicit FakeSession(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  ~FakeSession() override {
    std::lock_guard lock(state_->mu);
    if (state_->calls_in_progress > 0) state_->destroyed_while_busy = true;
    state_->session_gone = true;
  }

  base::Result<std::size_t> ReceivePacket(std::span<std::uint8_t> dst) override {
    std::lock_guard lock(state_->mu);
    if (state_->received.empty()) return ErrNoMoreItems;
    base::Result<Bytes> next = std::move(state_->received.front());
    state_->received.pop_front();
    if (!next.ok()) return next.error();
    const std::size_t n = std::min(next->size(), dst.size());
    std::copy_n(next->begin(), n, dst.begin());
    return n;
  }

  base::Error WaitForPackets() override {
    std::unique_lock lock(state_->mu);
    ++state_->calls_in_progress;
    state_->waiting = true;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return state_->signalled || !state_->received.empty(); });
    state_->waiting = false;
    --state_->calls_in_progress;
    return {};
  }

  bool PacketsWaiting() override {
    std::lock_guard lock(state_->mu);
    return state_->signalled || !state_->received.empty();
  }

  void SignalReadWait() override {
    std::lock_guard lock(state_->mu);
    state_->signalled = true;
    state_->changed.notify_all();
  }

  base::Error SendPacket(std::span<const std::span<const std::uint8_t>> parts) override {
    std::lock_guard lock(state_->mu);
    if (state_->send_room == 0) return state_->send_error ? state_->send_error : ErrRingFull;
    --state_->send_room;
    Bytes& packet = state_->sent.emplace_back();
    for (const auto& part : parts) packet.insert(packet.end(), part.begin(), part.end());
    return {};
  }

  bool OffloadsOn() const override { return state_->offloads; }

 private:
  std::shared_ptr<FakeState> state_;
};

class FakeAdapter final : public Adapter {
 public:
  explicit FakeAdapter(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  ~FakeAdapter() override {
    std::lock_guard lock(state_->mu);
    state_->adapter_gone = true;
  }

  std::string Name() const override { return "fake0"; }
  std::uint64_t LUID() const override { return 42; }
  base::Error SetMTU(int mtu) override {
    std::lock_guard lock(state_->mu);
    state_->mtus.push_back(mtu);
    return state_->set_mtu_error;
  }
  base::Result<std::unique_ptr<Session>> StartSession(std::uint32_t ring_capacity) override {
    EXPECT_EQ(ring_capacity, kRingCapacity);
    if (state_->start_error) return state_->start_error;
    return std::unique_ptr<Session>(new FakeSession(state_));
  }

 private:
  std::shared_ptr<FakeState> state_;
};

class NativeTunTest : public ::testing::Test {
 protected:
  std::unique_ptr<NativeTun> Make(int mtu = 0) {
    base::Result<std::unique_ptr<NativeTun>> tun =
        NewNativeTun(std::make_unique<FakeAdapter>(state_), mtu);
    EXPECT_TRUE(tun.ok()) << tun.error().Message();
    return tun.ok() ? std::move(tun).value() : nullptr;
  }

  void Receive(base::Result<Bytes> packet) {
    std::lock_guard lock(state_->mu);
    state_->received.push_back(std::move(packet));
    state_->changed.notify_all();
  }

  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
};

// Buffers of equal size and the span list that Read and Write take.
struct Batch {
  Batch(std::size_t count, std::size_t size) : storage(count, Bytes(size)), sizes(count) {
    for (Bytes& b : storage) bufs.emplace_back(b);
  }
  std::vector<Bytes> storage;
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<std::size_t> sizes;
};

TEST_F(NativeTunTest, MTUDefaultsAndIsSetOnTheAdapter) {
  struct Case {
    const char* name;
    int mtu;
    int want;
  } cases[] = {{"zero", 0, 1420}, {"negative", -5, 1420}, {"given", 1280, 1280}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<FakeState>();
    auto tun = Make(c.mtu);
    ASSERT_NE(tun, nullptr);
    EXPECT_EQ(tun->MTU().value(), c.want);
    EXPECT_EQ(state_->mtus, std::vector<int>{c.want});
  }
}

TEST_F(NativeTunTest, CreationFailuresLeaveNothingBehind) {
  state_->set_mtu_error = base::Error::New("mtu refused");
  base::Result<std::unique_ptr<NativeTun>> tun =
      NewNativeTun(std::make_unique<FakeAdapter>(state_), 1280);
  ASSERT_FALSE(tun.ok());
  EXPECT_EQ(tun.error().Message(), "Error creating interface: mtu refused");
  EXPECT_TRUE(state_->adapter_gone);

  state_ = std::make_shared<FakeState>();
  state_->start_error = base::Error::New("no ring");
  tun = NewNativeTun(std::make_unique<FakeAdapter>(state_), 1280);
  ASSERT_FALSE(tun.ok());
  EXPECT_EQ(tun.error().Message(), "Error starting session: no ring");
  EXPECT_TRUE(state_->adapter_gone);
}

TEST_F(NativeTunTest, ReadFillsTheBatchFromTheRingAndCutsToTheRoom) {
  auto tun = Make();
  Receive(Bytes{1, 2, 3});
  Receive(Bytes(10, 7));  // longer than the room after the offset
  Receive(Bytes{9});
  Batch batch(2, 20);
  BatchResult got = tun->Read(batch.bufs, batch.sizes, 16);
  ASSERT_FALSE(got.error) << got.error.Message();
  ASSERT_EQ(got.count, 2u);
  EXPECT_EQ(batch.sizes[0], 3u);
  EXPECT_EQ(Bytes(batch.storage[0].begin() + 16, batch.storage[0].begin() + 19), (Bytes{1, 2, 3}));
  EXPECT_EQ(batch.sizes[1], 4u);
  EXPECT_EQ(Bytes(batch.storage[1].begin() + 16, batch.storage[1].end()), Bytes(4, 7));

  got = tun->Read(batch.bufs, batch.sizes, 16);
  ASSERT_EQ(got.count, 1u);
  EXPECT_EQ(batch.sizes[0], 1u);
}

TEST_F(NativeTunTest, ReadErrors) {
  struct Case {
    const char* name;
    base::Error ring;
    std::string want;
  } cases[] = {
      {"corrupt ring", ErrRingCorrupt, "Send ring corrupt"},
      {"session ended", ErrSessionEnded, "file already closed"},
      {"other", base::Error::New("boom"), "Read failed: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tun = Make();
    Receive(c.ring);
    Batch batch(1, 64);
    BatchResult got = tun->Read(batch.bufs, batch.sizes, 0);
    EXPECT_EQ(got.count, 0u);
    EXPECT_EQ(got.error.Message(), c.want);
  }

  // An error after the first packet comes with that packet.
  auto tun = Make();
  Receive(Bytes{1});
  Receive(base::Error::New("boom"));
  Batch batch(4, 64);
  BatchResult got = tun->Read(batch.bufs, batch.sizes, 0);
  EXPECT_EQ(got.count, 1u);
  EXPECT_EQ(got.error.Message(), "Read failed: boom");

  Batch no_room(1, 16);
  got = tun->Read(no_room.bufs, no_room.sizes, 16);
  EXPECT_EQ(got.count, 0u);
  EXPECT_TRUE(got.error);
  EXPECT_EQ(tun->Read({}, {}, 0).error.Message(), "invalid buffer or sizes slice");
}

TEST_F(NativeTunTest, CloseUnblocksAWaitingReaderBeforeEndingTheSession) {
  auto tun = Make();
  BatchResult got;
  std::thread reader([&] {
    Batch batch(1, 64);
    got = tun->Read(batch.bufs, batch.sizes, 0);
  });
  {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->waiting; });
  }
  EXPECT_FALSE(tun->Close());
  reader.join();
  EXPECT_EQ(got.count, 0u);
  EXPECT_TRUE(got.error.Is(ErrClosed));
  EXPECT_TRUE(state_->session_gone);
  EXPECT_TRUE(state_->adapter_gone);
  EXPECT_FALSE(state_->destroyed_while_busy);
}

TEST_F(NativeTunTest, TryReadNeverWaitsAndWaitForReadReturnsWhenPacketsArrive) {
  struct Case {
    const char* name;
    bool offloads;
    Bytes packet;  // as the ring holds it
    Bytes want;    // as the read hands it out
  };
  const Bytes ip = {0x45, 1, 2, 3};
  Bytes with_header(kVirtioNetHdrSize, 0);
  with_header.insert(with_header.end(), ip.begin(), ip.end());
  const Case cases[] = {{"plain", false, ip, ip}, {"offloads", true, with_header, ip}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<FakeState>();
    state_->offloads = c.offloads;
    auto tun = Make();
    ASSERT_NE(tun, nullptr);
    Batch batch(4, 64);
    BatchResult got = tun->TryRead(batch.bufs, batch.sizes, 0);
    EXPECT_EQ(got.count, 0u);
    EXPECT_FALSE(got.error) << got.error.Message();

    std::thread host([&] {
      {
        std::unique_lock lock(state_->mu);
        state_->changed.wait(lock, [&] { return state_->waiting; });
      }
      Receive(c.packet);
      Receive(c.packet);
    });
    EXPECT_FALSE(tun->WaitForRead());
    host.join();
    got = tun->TryRead(batch.bufs, batch.sizes, 0);
    ASSERT_EQ(got.count, 2u);
    EXPECT_FALSE(got.error) << got.error.Message();
    EXPECT_EQ(Bytes(batch.storage[1].begin(), batch.storage[1].begin() + batch.sizes[1]), c.want);
    EXPECT_EQ(tun->TryRead(batch.bufs, batch.sizes, 0).count, 0u);

    EXPECT_FALSE(tun->Close());
    EXPECT_TRUE(tun->TryRead(batch.bufs, batch.sizes, 0).error.Is(ErrClosed));
    EXPECT_TRUE(tun->WaitForRead().Is(ErrClosed));
  }
}

TEST_F(NativeTunTest, WriteReportsEveryDrop) {
  struct Case {
    const char* name;
    std::size_t room;
    base::Error failure;  // after room is used up; none: the ring is full
    std::size_t want_count;
    std::size_t want_sent;
    std::string want_error;
  } cases[] = {
      {"all fit", SIZE_MAX, {}, 4, 4, ""},
      {"ring full: dropped without an error", 2, {}, 4, 2, ""},
      {"session ended", 1, ErrSessionEnded, 1, 1, "file already closed"},
      {"failure", 3, base::Error::New("bad"), 3, 3, "Write failed: bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<FakeState>();
    state_->send_room = c.room;
    state_->send_error = c.failure;
    auto tun = Make();
    Batch batch(4, 20);
    for (std::size_t i = 0; i < 4; ++i) batch.storage[i][16] = static_cast<std::uint8_t>(i);
    BatchResult got = tun->Write(batch.bufs, 16);
    EXPECT_EQ(got.count, c.want_count);
    EXPECT_EQ(got.error.Message(), c.want_error);
    ASSERT_EQ(state_->sent.size(), c.want_sent);
    for (std::size_t i = 0; i < c.want_sent; ++i)
      EXPECT_EQ(state_->sent[i], (Bytes{std::uint8_t(i), 0, 0, 0}));
    EXPECT_EQ(tun->Dropped(), 4 - c.want_sent);
  }
}

// An overloaded host must not flood the log: a burst of writes into a full ring is logged once,
// every drop is counted.
TEST_F(NativeTunTest, FullRingIsLoggedOncePerInterval) {
  logging::test::LogCapture capture;
  capture.Init();
  state_->send_room = 1;
  auto tun = Make();
  tun->SetLogger(logging::NewLogger("Tun"));
  Batch batch(3, 20);
  for (int i = 0; i < 50; ++i) {
    BatchResult got = tun->Write(batch.bufs, 16);
    EXPECT_EQ(got.count, 3u);
    EXPECT_FALSE(got.error) << got.error.Message();
  }
  EXPECT_EQ(tun->Dropped(), 149u);
  const std::string console = capture.Console();
  EXPECT_NE(console.find("Dropped 2 packets for the host: send ring full"), std::string::npos)
      << console;
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
}

TEST_F(NativeTunTest, ClosedDevice) {
  auto tun = Make(1280);
  EXPECT_EQ(tun->LUID(), 42u);
  std::shared_ptr<base::Chan<Event>> events = tun->Events();
  EXPECT_FALSE(tun->Close());
  EXPECT_FALSE(tun->Close());  // the second does nothing
  EXPECT_EQ(tun->LUID(), 0u);
  EXPECT_TRUE(events->Closed());

  Batch batch(3, 20);
  BatchResult wrote = tun->Write(batch.bufs, 16);
  EXPECT_EQ(wrote.count, 0u);
  EXPECT_TRUE(wrote.error.Is(ErrClosed));
  EXPECT_EQ(tun->Dropped(), 3u);
  EXPECT_TRUE(tun->Read(batch.bufs, batch.sizes, 16).error.Is(ErrClosed));
  EXPECT_FALSE(tun->ForceMTU(1400));
  EXPECT_EQ(tun->MTU().value(), 1280);
  EXPECT_EQ(tun->Name().value(), "fake0");
}

TEST_F(NativeTunTest, ForceMTUReportsChangesOnly) {
  auto tun = Make(1280);
  EXPECT_FALSE(tun->ForceMTU(1280));
  EXPECT_FALSE(tun->Events()->TryRecv().has_value());
  EXPECT_FALSE(tun->ForceMTU(1400));
  EXPECT_EQ(tun->MTU().value(), 1400);
  EXPECT_EQ(tun->Events()->TryRecv(), std::optional<Event>(kEventMTUUpdate));
  EXPECT_EQ(state_->mtus, (std::vector<int>{1280, 1280, 1400}));
}

TEST_F(NativeTunTest, ConcurrentReadWriteAndClose) {
  auto tun = Make();
  std::thread writer([&] {
    Batch batch(8, 32);
    while (!tun->Write(batch.bufs, 16).error.Is(ErrClosed)) {
    }
  });
  std::thread reader([&] {
    Batch batch(8, 32);
    while (!tun->Read(batch.bufs, batch.sizes, 16).error.Is(ErrClosed)) {
    }
  });
  for (int i = 0; i < 200; ++i) Receive(Bytes(8, 1));
  EXPECT_FALSE(tun->Close());
  writer.join();
  reader.join();
  EXPECT_FALSE(state_->destroyed_while_busy);
}

// With offloads the host's packets come with a virtio_net_hdr in front.
Bytes WithHdr(const VirtioNetHdr& hdr, const Bytes& packet) {
  Bytes b(kVirtioNetHdrSize);
  EncodeVirtioNetHdr(hdr, std::span(b).first<kVirtioNetHdrSize>());
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}

Bytes Segmented(std::size_t payload) {
  const testing::OffloadPacket o =
      testing::BuildOffloadPacket({.payload = testing::PayloadOf(payload)}, 1000);
  return WithHdr(o.hdr, o.packet);
}

// A read with offloads splits the host's packets into the batch, refuses malformed ones as
// drops and goes on, and keeps a packet whose segments do not fit for the next read.
TEST_F(NativeTunTest, OffloadedReadSplitsIntoTheBatch) {
  state_->offloads = true;
  auto tun = Make();
  const Bytes single = testing::BuildPacket({.udp = true, .payload = {1, 2, 3}});
  testing::OffloadPacket bad = testing::BuildOffloadPacket({.payload = Bytes(3000)}, 1000);
  bad.hdr.gso_size = 0;
  Receive(Segmented(3000));               // three segments
  Receive(WithHdr(bad.hdr, bad.packet));  // dropped
  Receive(Bytes{1, 2, 3});                // shorter than a virtio_net_hdr: dropped
  Receive(WithHdr({}, single));           // one packet
  Receive(Segmented(2500));               // three segments: not in this batch of 5
  Batch batch(5, 2016);
  BatchResult got = tun->Read(batch.bufs, batch.sizes, 16);
  ASSERT_FALSE(got.error) << got.error.Message();
  ASSERT_EQ(got.count, 4u);
  EXPECT_EQ((std::vector<std::size_t>(batch.sizes.begin(), batch.sizes.begin() + 4)),
            (std::vector<std::size_t>{1040, 1040, 1040, single.size()}));
  EXPECT_EQ(Bytes(batch.storage[3].begin() + 16, batch.storage[3].begin() + 16 + single.size()),
            single);
  EXPECT_EQ(tun->Dropped(), 2u);
  // The ring is empty now: only the held segments make the next read worth it.
  EXPECT_TRUE(tun->PacketsHeld());
  EXPECT_FALSE(tun->WaitForRead());

  got = tun->TryRead(batch.bufs, batch.sizes, 16);
  ASSERT_FALSE(got.error) << got.error.Message();
  EXPECT_EQ(got.count, 3u);
  EXPECT_EQ(batch.sizes[2], 540u);
  EXPECT_FALSE(tun->PacketsHeld());

  // More segments than the whole batch holds: dropped and reported, then reading goes on.
  Receive(Segmented(9000));
  Receive(WithHdr({}, single));
  got = tun->Read(batch.bufs, batch.sizes, 16);
  EXPECT_EQ(got.count, 0u);
  EXPECT_TRUE(got.error.Is(ErrTooManySegments)) << got.error.Message();
  EXPECT_EQ(tun->Dropped(), 3u);
  got = tun->Read(batch.bufs, batch.sizes, 16);
  EXPECT_EQ(got.count, 1u);
}

// A read that may leave the split to its caller hands over a large packet whole after the packets
// before it, and splits as Read does what does not fit: more segments than the batch, a segment
// larger than a buffer. Without offloads it reads as TryRead.
TEST_F(NativeTunTest, UnsplitReadHandsOverLargePacketsThatFit) {
  state_->offloads = true;
  auto tun = Make();
  const Bytes single = testing::BuildPacket({.udp = true, .payload = {1, 2, 3}});
  const Bytes large = Segmented(3000);  // three segments of 1040 bytes
  Receive(WithHdr({}, single));
  Receive(large);
  Receive(WithHdr({}, single));
  Batch batch(5, 2016);
  UnsplitPacket unsplit;
  BatchResult got = tun->TryReadUnsplit(batch.bufs, batch.sizes, 16, unsplit);
  ASSERT_FALSE(got.error) << got.error.Message();
  EXPECT_EQ(got.count, 1u);
  EXPECT_EQ(unsplit.segments, 3u);
  EXPECT_EQ(Bytes(unsplit.bytes.begin(), unsplit.bytes.begin() + unsplit.size), large);
  got = tun->TryReadUnsplit(batch.bufs, batch.sizes, 16, unsplit);
  EXPECT_EQ(got.count, 1u);
  EXPECT_EQ(unsplit.segments, 0u);

  struct Case {
    std::string name;
    std::size_t buffers;
    std::size_t buffer_size;
    std::size_t want_count;  // split into the batch as by Read
  };
  const Case split_cases[] = {
      {"more segments than the batch", 2, 2016, 0},
      {"a segment larger than a buffer", 5, 16 + 1000, 0},
      {"as large as a buffer", 5, 16 + 1040, 3},
  };
  for (const Case& c : split_cases) {
    SCOPED_TRACE(c.name);
    Receive(large);
    Batch small(c.buffers, c.buffer_size);
    got = tun->TryReadUnsplit(small.bufs, small.sizes, 16, unsplit);
    EXPECT_EQ(unsplit.segments, c.want_count == 0 ? 0u : 3u);
    if (c.want_count == 3) {
      // Fits: handed over whole, not split.
      EXPECT_EQ(got.count, 0u);
      continue;
    }
    EXPECT_EQ(got.count, 0u);
    EXPECT_FALSE(tun->PacketsHeld());
  }
  EXPECT_EQ(tun->Dropped(), 2u);  // the two that could not be split either

  state_ = std::make_shared<FakeState>();
  auto plain = Make();
  Receive(single);
  got = plain->TryReadUnsplit(batch.bufs, batch.sizes, 16, unsplit);
  EXPECT_EQ(got.count, 1u);
  EXPECT_EQ(unsplit.segments, 0u);
}

// A write with offloads sends a flow's segments as one packet and the rest alone, each behind
// its virtio_net_hdr.
TEST_F(NativeTunTest, OffloadedWriteCoalesces) {
  state_->offloads = true;
  auto tun = Make();
  std::vector<Bytes> packets;
  for (std::uint32_t i = 0; i < 3; ++i) {
    packets.push_back(testing::BuildPacket({.seq = 1000 + i * 1200, .payload = Bytes(1200, 5)}));
  }
  packets.push_back(testing::BuildPacket({.udp = true, .payload = {4}}));
  std::vector<Bytes> with_offset;
  std::vector<std::span<std::uint8_t>> bufs;
  for (const Bytes& p : packets) {
    Bytes b(16, 0xee);
    b.insert(b.end(), p.begin(), p.end());
    with_offset.push_back(std::move(b));
  }
  for (Bytes& b : with_offset) bufs.emplace_back(b);
  BatchResult wrote = tun->Write(bufs, 16);
  ASSERT_FALSE(wrote.error) << wrote.error.Message();
  EXPECT_EQ(wrote.count, 4u);
  ASSERT_EQ(state_->sent.size(), 2u);
  EXPECT_EQ(state_->sent[0].size(), kVirtioNetHdrSize + 40 + 3600);
  EXPECT_EQ(state_->sent[0][1], kVirtioNetHdrGSOTCPv4);
  EXPECT_EQ(state_->sent[1], WithHdr({}, packets[3]));

  // A full ring drops the whole coalesced packet: its three segments count.
  state_->send_room = 0;
  wrote = tun->Write(bufs, 16);
  EXPECT_EQ(wrote.count, 4u);
  EXPECT_EQ(tun->Dropped(), 4u);
}

}  // namespace
}  // namespace cv::wireguard::tun
