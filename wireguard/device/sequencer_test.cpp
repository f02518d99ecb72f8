// A peer's sequential sender: batches finished by several workers at once, in any order, leave
// once each and in queue order; a worker that finishes a batch of an idle sender sends it on its
// own thread, before it returns, instead of handing it to another thread, and so does it with
// the batches that finish while it sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "wireguard/device/control_test_util.h"
#include "wireguard/device/engine_testing.h"
#include "wireguard/device/sequencer.h"

namespace cv::wireguard::device {
namespace {

using testing_util::FakeTun;
using testing_util::LogLines;
using testing_util::MustNewPrivateKey;
using testing_util::WaitFor;

// A device whose bind records (and loses) what it sends, with one running peer that has a
// current keypair and an endpoint.
struct SenderFixture {
  SenderFixture() {
    conn::MemoryBindPair binds = conn::NewMemoryBindPair();
    bind = std::make_shared<control_testing::RecordingBind>(std::move(binds.first));
    bind->drop_sends = true;
    device = NewDevice(std::make_shared<FakeTun>(), bind, log.MakeLogger());
    EXPECT_TRUE(device->SetPrivateKey(MustNewPrivateKey()).ok());
    EXPECT_TRUE(device->Up().ok());
    peer = device->NewPeer(MustNewPrivateKey().PublicKey()).value();
    {
      base::MutexLock lock(peer->endpoint.mutex);
      peer->endpoint.val = bind->ParseEndpoint("192.0.2.2:51821").value();
    }
    const std::array<std::uint8_t, kAeadKeySize> key{};
    auto keypair = std::make_shared<Keypair>(key, key);
    keypair->created = Clock::now();
    {
      base::MutexLock lock(peer->keypairs.mutex);
      peer->keypairs.current = keypair;
    }
    peer->Start();
  }
  ~SenderFixture() { device->Close(); }

  // Queues a one-datagram batch marked by its first byte, still held as if being encrypted.
  QueueOutboundElementsContainer* QueueHeldBatch(std::uint8_t mark) {
    QueueOutboundElement* element = device->NewOutboundElement();
    element->buffer->front() = mark;
    element->packet = std::span<std::uint8_t>(element->buffer->data(), kMessageTransportSize);
    QueueOutboundElementsContainer* container = device->pools()->GetOutboundElementsContainer();
    container->elems.push_back(element);
    container->peer = peer.get();
    container->mutex.acquire();
    EXPECT_TRUE(peer->queue.outbound->TrySend(container));
    return container;
  }

  // What a worker does once it has encrypted the batch.
  void Finish(QueueOutboundElementsContainer* container) {
    container->mutex.release();
    PeerSequencer::PostSendFlush(peer, PeerSequencer::Caller::kWorker);
  }

  std::vector<std::uint8_t> SentMarks() const {
    std::vector<std::uint8_t> marks;
    for (const auto& datagram : bind->Sent()) marks.push_back(datagram.type);
    return marks;
  }

  LogLines log;
  std::shared_ptr<control_testing::RecordingBind> bind;
  std::unique_ptr<Device> device;
  std::shared_ptr<Peer> peer;
};

TEST(SequencerTest, WorkerSendsTheBatchOfAnIdleSenderItself) {
  SenderFixture f;
  const std::size_t before = f.bind->Sent().size();  // the start's own messages, if any
  f.Finish(f.QueueHeldBatch(7));
  const std::vector<std::uint8_t> marks = f.SentMarks();
  ASSERT_EQ(marks.size(), before + 1);
  EXPECT_EQ(marks.back(), 7);
}

TEST(SequencerTest, BatchesFinishedOutOfOrderByManyWorkersLeaveOnceInOrder) {
  constexpr std::size_t kBatches = 200;
  constexpr std::size_t kWorkers = 4;
  struct Case {
    const char* name;
    bool reverse;  // else shuffled
  };
  for (const Case c : {Case{"last first", true}, Case{"shuffled", false}}) {
    SCOPED_TRACE(c.name);
    SenderFixture f;
    const std::size_t before = f.bind->Sent().size();
    std::vector<QueueOutboundElementsContainer*> batches;
    for (std::size_t i = 0; i < kBatches; ++i) {
      batches.push_back(f.QueueHeldBatch(static_cast<std::uint8_t>(i)));
    }
    std::vector<QueueOutboundElementsContainer*> order = batches;
    if (c.reverse) {
      std::reverse(order.begin(), order.end());
    } else {
      std::shuffle(order.begin(), order.end(), std::mt19937(42));
    }
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (std::size_t i = w; i < order.size(); i += kWorkers) f.Finish(order[i]);
      });
    }
    for (std::thread& worker : workers) worker.join();
    ASSERT_TRUE(WaitFor([&] { return f.bind->Sent().size() >= before + kBatches; }));
    std::vector<std::uint8_t> marks = f.SentMarks();
    marks.erase(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::uint8_t> want(kBatches);
    for (std::size_t i = 0; i < kBatches; ++i) want[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(marks, want);
  }
}

TEST(SequencerTest, WorkerSendsWhatFinishesWhileItFlushesBeforeItReturns) {
  SenderFixture f;
  QueueOutboundElementsContainer* first = f.QueueHeldBatch(10);
  QueueOutboundElementsContainer* second = f.QueueHeldBatch(11);
  // A staged batch makes the flush look for a keypair once it has sent: finding none, it sends a
  // handshake initiation, during which the second batch finishes. That is after the flush has
  // passed the second batch by, so only another flush of the lane can send it.
  QueueOutboundElement* staged = f.device->NewOutboundElement();
  staged->packet = std::span<std::uint8_t>(staged->buffer->data() + kMessageTransportHeaderSize, 0);
  QueueOutboundElementsContainer* staged_batch = f.device->pools()->GetOutboundElementsContainer();
  staged_batch->elems.push_back(staged);
  f.peer->StagePackets(staged_batch);
  std::mutex mu;
  std::map<std::uint8_t, std::thread::id> sender_of;
  f.bind->OnSend([&](const control_testing::RecordingBind::Datagram& datagram) {
    {
      std::lock_guard lock(mu);
      sender_of.emplace(datagram.type, std::this_thread::get_id());
    }
    if (datagram.type == 10) {
      base::MutexLock lock(f.peer->keypairs.mutex);
      f.peer->keypairs.current = nullptr;
    }
    if (datagram.type == kMessageInitiationType) f.Finish(second);
  });

  f.Finish(first);
  std::lock_guard lock(mu);
  ASSERT_TRUE(sender_of.contains(kMessageInitiationType));
  ASSERT_TRUE(sender_of.contains(11)) << "the second batch was not sent before the worker returned";
  EXPECT_EQ(sender_of[10], std::this_thread::get_id());
  EXPECT_EQ(sender_of[11], std::this_thread::get_id());
}

}  // namespace
}  // namespace cv::wireguard::device
