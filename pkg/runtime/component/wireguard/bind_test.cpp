#include "pkg/runtime/component/wireguard/bind.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "base/io_errors.h"
#include "base/unique_fd.h"
#include "pkg/runtime/component/wireguard/wireguard_testing.h"

namespace cv::component::wireguard {
namespace {

namespace conn = ::cv::wireguard::conn;
using testing::Packets;

class BindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bind_ = Bind::New(51820, registry_, logging::NewLogger("WG"));
    base::Result<conn::OpenResult> opened = bind_->Open(31017);
    ASSERT_TRUE(opened.ok());
    ASSERT_EQ(opened->receive_funcs.size(), 1u);
    EXPECT_EQ(opened->actual_port, 51820);  // the requested port is only logged
    receive_ = opened->receive_funcs.front();
    endpoint_ = std::make_shared<Endpoint>(base::MustParseAddrPort("192.0.0.8:30001"),
                                           std::weak_ptr<Peer>());
    deliver_ = bind_->PacketReceiverForEndpoint(endpoint_);
  }

  base::Error Deliver(Packets& packets) {
    std::vector<transport::RoutedPacket> routed = packets.Routed();
    return deliver_(routed);
  }
  // Receives into room slots and releases what it got.
  base::Result<std::size_t> ReceiveAndRelease(std::size_t room) {
    std::vector<conn::BorrowedPacket*> slots(room, nullptr);
    base::Result<std::size_t> n = receive_(slots);
    if (n.ok()) {
      for (std::size_t i = 0; i < *n; ++i) slots[i]->Release();
    }
    return n;
  }

  std::shared_ptr<PeerRegistry> registry_ = std::make_shared<PeerRegistry>();
  std::shared_ptr<Bind> bind_;
  conn::ReceiveBorrowedFunc receive_;
  std::shared_ptr<Endpoint> endpoint_;
  transport::PacketBatchReceiver deliver_;
};

TEST_F(BindTest, DeliveryQueuesBatchesOfAtMost128InOrder) {
  Packets packets(300);
  ASSERT_FALSE(Deliver(packets));
  EXPECT_EQ(bind_->QueuedBatches(), 3u);
  for (std::size_t want : {128u, 128u, 44u}) {
    base::Result<std::size_t> n = ReceiveAndRelease(kBindBatchSize);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, want);
  }
  EXPECT_EQ(packets.Released(), 300);
}

TEST_F(BindTest, AReceivedPacketOffersTheRoomOfItsSourceBuffer) {
  // The engine writes a datagram to the TUN device in place only where the buffer has room.
  Packets packets(1, /*room=*/2048);
  ASSERT_FALSE(Deliver(packets));
  std::array<conn::BorrowedPacket*, 1> slots{};
  base::Result<std::size_t> n = receive_(slots);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(slots[0]->Bytes().size(), 4u);
  EXPECT_EQ(slots[0]->Capacity(), 2048u);
  slots[0]->Release();
  EXPECT_EQ(packets.Released(), 1);
}

TEST_F(BindTest, AFullQueueDropsTheChunkAndReleasesIt) {
  std::vector<std::unique_ptr<Packets>> queued;
  for (std::size_t i = 0; i < kBindQueueCapacity; ++i) {
    queued.push_back(std::make_unique<Packets>(1));
    ASSERT_FALSE(Deliver(*queued.back()));
  }
  Packets dropped(5);
  EXPECT_FALSE(Deliver(dropped));  // a drop is not the caller's failure
  EXPECT_EQ(dropped.Released(), 5);
  EXPECT_EQ(bind_->QueuedBatches(), kBindQueueCapacity);
  EXPECT_EQ(queued.front()->Released(), 0);
  ASSERT_FALSE(bind_->Close());
  for (const auto& p : queued) EXPECT_EQ(p->Released(), 1);
}

TEST_F(BindTest, OneReceiveCombinesQueuedBatchesUpTo128) {
  Packets first(100);
  Packets second(100);
  ASSERT_FALSE(Deliver(first));
  ASSERT_FALSE(Deliver(second));
  base::Result<std::size_t> n = ReceiveAndRelease(200);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 128u);
  EXPECT_EQ(first.Released(), 100);
  EXPECT_EQ(second.Released(), 28);
  // The second batch stays current: the rest comes next, without waiting.
  n = ReceiveAndRelease(200);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 72u);
  EXPECT_EQ(second.Released(), 100);
}

TEST_F(BindTest, CloseReleasesQueuedPacketsAndLaterDeliveries) {
  Packets queued(10);
  ASSERT_FALSE(Deliver(queued));
  ASSERT_FALSE(bind_->Close());
  EXPECT_EQ(queued.Released(), 10);
  EXPECT_EQ(bind_->QueuedBatches(), 0u);

  Packets late(3);
  EXPECT_TRUE(Deliver(late).Is(base::ErrNetClosed));
  EXPECT_EQ(late.Released(), 3);
  base::Result<std::size_t> n = ReceiveAndRelease(8);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(base::ErrNetClosed));
}

TEST_F(BindTest, AReceiverHandsOutItsCurrentBatchAfterClose) {
  Packets packets(10);
  ASSERT_FALSE(Deliver(packets));
  base::Result<std::size_t> n = ReceiveAndRelease(4);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  ASSERT_FALSE(bind_->Close());
  n = ReceiveAndRelease(8);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 6u);
  n = ReceiveAndRelease(8);
  EXPECT_FALSE(n.ok());
  EXPECT_EQ(packets.Released(), 10);
}

TEST_F(BindTest, AWaitingReceiveEndsAtClose) {
  base::Result<std::size_t> n = std::size_t{0};
  std::thread receiver([&] { n = ReceiveAndRelease(8); });
  ASSERT_FALSE(bind_->Close());
  receiver.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(base::ErrNetClosed));
}

// The wait's files are made by the first Open; a Close on another thread at that moment must
// neither miss them nor read them half made (the thread sanitizer's build checks the latter).
TEST_F(BindTest, AFirstOpenAndACloseOnTwoThreads) {
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    std::shared_ptr<Bind> bind = Bind::New(51820, registry_, logging::NewLogger("WG"));
    base::Result<conn::OpenResult> opened = base::Error::New("not opened");
    std::thread opener([&] { opened = bind->Open(0); });
    ASSERT_FALSE(bind->Close());
    opener.join();
    ASSERT_TRUE(opened.ok());
    ASSERT_FALSE(bind->Close());
    std::vector<conn::BorrowedPacket*> slots(8, nullptr);
    const base::Result<std::size_t> n = opened->receive_funcs.at(0)(slots);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(n.error().Is(base::ErrNetClosed));
  }
}

// Whether the receive function's wait file shows readable now.
bool WaitFileReady(const conn::ReceiveBorrowedFunc& fn) {
  pollfd wait{fn.wait_files.at(0), POLLIN, 0};
  return ::poll(&wait, 1, 0) == 1;
}

// A socket stand-in: readable while its eventfd is set; ReadReady delivers the packets it holds
// as a demultiplexer would, on the calling thread, at most per_read of them at a time: the rest
// it holds back, as a socket's coalesced datagram, and the file no longer shows them.
class FakeSource final : public transport::ReadSource {
 public:
  explicit FakeSource(transport::PacketBatchReceiver deliver) : deliver_(std::move(deliver)) {}
  int File() const override { return file_.get(); }
  bool ReadReady() override {
    ++reads;
    eventfd_t value = 0;
    ::eventfd_read(file_.get(), &value);
    if (!pending_) return false;
    const std::size_t count = std::min(per_read_, pending_->size() - next_);
    std::vector<transport::RoutedPacket> routed = pending_->Routed(next_, count);
    deliver_(routed).IgnoreError();
    next_ += count;
    if (next_ < pending_->size()) return true;
    pending_ = nullptr;
    return false;
  }
  // Makes the source readable with packets.
  void Arrive(Packets& packets, std::size_t per_read = kBindBatchSize) {
    pending_ = &packets;
    next_ = 0;
    per_read_ = per_read;
    ::eventfd_write(file_.get(), 1);
  }

  int reads = 0;

 private:
  base::UniqueFd file_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  transport::PacketBatchReceiver deliver_;
  Packets* pending_ = nullptr;
  std::size_t next_ = 0;
  std::size_t per_read_ = 0;
};

TEST_F(BindTest, TheReceiveFunctionReadsAttachedSourcesItself) {
  ASSERT_TRUE(receive_.try_receive);
  ASSERT_EQ(receive_.wait_files.size(), 1u);
  auto source = std::make_shared<FakeSource>(deliver_);
  ASSERT_TRUE(bind_->Attach(source));
  std::vector<conn::BorrowedPacket*> slots(8, nullptr);
  base::Result<std::size_t> n = receive_.try_receive(slots);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(source->reads, 0) << "a source that is not readable was read";
  EXPECT_FALSE(WaitFileReady(receive_));

  Packets packets(3);
  source->Arrive(packets);
  EXPECT_TRUE(WaitFileReady(receive_));
  n = ReceiveAndRelease(8);  // the waiting face reads it as well
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(source->reads, 1);
  EXPECT_EQ(packets.Released(), 3);
  EXPECT_FALSE(WaitFileReady(receive_)) << "a delivery on the reading thread woke the wait";

  bind_->Detach(source.get());
  Packets unread(1);
  source->Arrive(unread);
  EXPECT_FALSE(WaitFileReady(receive_));
  n = receive_.try_receive(slots);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(source->reads, 1);
}

// What one receive leaves behind, held back by a source or queued by several, keeps the wait file
// readable until it is all handed out: the caller waits on that file before it receives again.
TEST_F(BindTest, WhatAReceiveLeavesBehindKeepsTheWaitFileReadable) {
  struct Case {
    const char* name;
    std::vector<std::size_t> arrivals;  // packets per source
    std::size_t per_read;               // the most each read of a source delivers
    std::vector<std::size_t> want;      // packets per receive of 128 slots
  };
  const Case cases[] = {
      {"one source holding back", {300}, 128, {128, 128, 44}},
      {"one source holding back small reads", {5}, 2, {2, 2, 1}},
      {"two sources queuing more than one receive", {100, 100}, 128, {128, 72}},
      {"two sources both holding back", {200, 150}, 100, {128, 128, 94}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<FakeSource>> sources;
    std::vector<std::unique_ptr<Packets>> packets;
    for (std::size_t n : c.arrivals) {
      sources.push_back(std::make_shared<FakeSource>(deliver_));
      ASSERT_TRUE(bind_->Attach(sources.back()));
      packets.push_back(std::make_unique<Packets>(n));
      sources.back()->Arrive(*packets.back(), c.per_read);
    }
    std::vector<conn::BorrowedPacket*> slots(kBindBatchSize, nullptr);
    for (std::size_t want : c.want) {
      ASSERT_TRUE(WaitFileReady(receive_)) << "packets are left but the wait file is quiet";
      base::Result<std::size_t> n = receive_.try_receive(slots);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, want);
      for (std::size_t i = 0; i < *n; ++i) slots[i]->Release();
    }
    EXPECT_FALSE(WaitFileReady(receive_)) << "nothing is left but the wait file shows readable";
    base::Result<std::size_t> n = receive_.try_receive(slots);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i]->Released(), static_cast<int>(c.arrivals[i]));
    }
    for (const auto& source : sources) bind_->Detach(source.get());
  }
}

TEST_F(BindTest, ADetachedSourceIsNotReadAgainForWhatItHeldBack) {
  auto source = std::make_shared<FakeSource>(deliver_);
  ASSERT_TRUE(bind_->Attach(source));
  Packets packets(10);
  source->Arrive(packets, 4);
  std::vector<conn::BorrowedPacket*> slots(8, nullptr);
  base::Result<std::size_t> n = receive_.try_receive(slots);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 4u);
  for (std::size_t i = 0; i < *n; ++i) slots[i]->Release();
  bind_->Detach(source.get());
  n = receive_.try_receive(slots);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(source->reads, 1) << "the bind read a source it had given back";
  EXPECT_FALSE(WaitFileReady(receive_));
}

TEST_F(BindTest, DeliveriesFromOtherThreadsWakeTheWaitFile) {
  Packets relayed(2);
  std::thread relay([&] { ASSERT_FALSE(Deliver(relayed)); });
  relay.join();
  EXPECT_TRUE(WaitFileReady(receive_));
  std::vector<conn::BorrowedPacket*> slots(8, nullptr);
  base::Result<std::size_t> n = receive_.try_receive(slots);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 2u);
  for (std::size_t i = 0; i < *n; ++i) slots[i]->Release();
  EXPECT_FALSE(WaitFileReady(receive_));

  // A receive that waits is woken by a delivery.
  Packets later(1);
  std::thread deliverer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(Deliver(later));
  });
  n = ReceiveAndRelease(8);
  deliverer.join();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
}

TEST_F(BindTest, TheBindIsReadHostOnlyWhileOpen) {
  std::vector<bool> offered;  // true: the bind offered itself, false: took itself back
  std::shared_ptr<Bind> bind = Bind::New(51820, registry_, logging::NewLogger("WG"),
                                         [&offered](std::shared_ptr<transport::ReadHost> host) {
                                           offered.push_back(host != nullptr);
                                         });
  auto source = std::make_shared<FakeSource>(bind->PacketReceiverForEndpoint(endpoint_));
  EXPECT_FALSE(bind->Attach(source)) << "a bind that was never opened took a source";
  base::Result<conn::OpenResult> opened = bind->Open(0);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(bind->Attach(source));
  ASSERT_FALSE(bind->Close());
  EXPECT_FALSE(bind->Attach(std::make_shared<FakeSource>(deliver_)));
  opened = bind->Open(0);
  ASSERT_TRUE(opened.ok());
  ASSERT_FALSE(bind->Close());
  EXPECT_EQ(offered, (std::vector<bool>{true, false, true, false}));
}

TEST_F(BindTest, ReleasingTwiceReleasesTheSourceOnce) {
  Packets packets(1);
  ASSERT_FALSE(Deliver(packets));
  std::array<conn::BorrowedPacket*, 1> slot{};
  base::Result<std::size_t> n = receive_(slot);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(slot[0]->Bytes().size(), 4u);
  EXPECT_EQ(slot[0]->Endpoint(), endpoint_);
  slot[0]->Release();
  slot[0]->Release();
  EXPECT_EQ(packets.Released(), 1);
}

TEST_F(BindTest, DeliveryWithoutEndpointReleasesEverything) {
  transport::PacketBatchReceiver orphan = bind_->PacketReceiverForEndpoint(nullptr);
  Packets packets(3);
  std::vector<transport::RoutedPacket> routed = packets.Routed();
  EXPECT_EQ(orphan(routed).Message(), "endpoint is nil");
  EXPECT_EQ(packets.Released(), 3);
}

TEST_F(BindTest, SendRefusesAForeignEndpoint) {
  struct Foreign : conn::Endpoint {
    void ClearSrc() override {}
    base::Addr DstIP() const override { return {}; }
    std::vector<std::uint8_t> DstToBytes() const override { return {}; }
    std::string DstToString() const override { return {}; }
    base::Addr SrcIP() const override { return {}; }
    std::string SrcToString() const override { return {}; }
  };
  const std::array<std::uint8_t, 2> data{1, 2};
  const std::array<std::span<const std::uint8_t>, 1> bufs{std::span<const std::uint8_t>(data)};
  EXPECT_EQ(bind_->Send(bufs, std::make_shared<Foreign>()).Message(),
            "endpoint is not an Endpoint");
}

}  // namespace
}  // namespace cv::component::wireguard
