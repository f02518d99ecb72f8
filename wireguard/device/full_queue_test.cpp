// The peers' sequential tasks and timer handlers run on the shared executor and must never wait
// for room in a queue: with every peer's outbound queue full, timers and flushes still run on an
// executor of two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/executor.h"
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

// Generous: the bound only keeps a stalled executor from hanging the test run.
constexpr auto kProgressBound = std::chrono::seconds(30);

// Holds every executor thread but two until it goes away, so that what runs meanwhile has an
// executor of two threads.
class TwoExecutorThreads {
 public:
  TwoExecutorThreads() {
    base::Executor& executor = base::Executor::Get();
    const std::size_t held = executor.ThreadCount() - 2;
    for (std::size_t i = 0; i < held; ++i) {
      executor.Post([this] {
        std::unique_lock lock(mu_);
        ++holding_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --holding_;
        changed_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    held_ = changed_.wait_for(lock, kProgressBound, [&] { return holding_ == held; });
  }
  ~TwoExecutorThreads() {
    std::unique_lock lock(mu_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return holding_ == 0; });
  }
  bool Held() const { return held_; }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t holding_ = 0;
  bool released_ = false;
  bool held_ = false;
};

// A running peer with a current keypair whose outbound queue is full: its head batch is still
// "being encrypted" (its signal held) and the rest are done.
struct SaturatedPeer {
  std::shared_ptr<Peer> peer;
  QueueOutboundElementsContainer* head = nullptr;
};

SaturatedPeer Saturate(Device& device, const conn::EndpointPtr& endpoint) {
  SaturatedPeer s;
  s.peer = device.NewPeer(MustNewPrivateKey().PublicKey()).value();
  {
    base::MutexLock lock(s.peer->endpoint.mutex);
    s.peer->endpoint.val = endpoint;
  }
  const std::array<std::uint8_t, kAeadKeySize> key{};
  auto keypair = std::make_shared<Keypair>(key, key);
  keypair->created = Clock::now();
  {
    base::MutexLock lock(s.peer->keypairs.mutex);
    s.peer->keypairs.current = keypair;
  }
  s.peer->Start();
  AutodrainingOutboundQueue& outbound = *s.peer->queue.outbound;
  while (outbound.Size() < outbound.Capacity()) {
    QueueOutboundElement* element = device.NewOutboundElement();
    element->packet = std::span<std::uint8_t>(element->buffer->data(), kMessageTransportSize);
    QueueOutboundElementsContainer* container = device.pools()->GetOutboundElementsContainer();
    container->elems.push_back(element);
    container->peer = s.peer.get();
    if (s.head == nullptr) {
      s.head = container;
      container->mutex.acquire();
    }
    EXPECT_TRUE(outbound.TrySend(container));
  }
  return s;
}

TEST(FullQueueTest, TimersAndFlushesRunWithEveryOutboundQueueFull) {
  constexpr std::size_t kPeers = 4;  // more than the executor's threads
  LogLines log;
  conn::MemoryBindPair binds = conn::NewMemoryBindPair();
  auto bind = std::make_shared<control_testing::RecordingBind>(std::move(binds.first));
  bind->drop_sends = true;  // sends never wait on a receiver
  std::unique_ptr<Device> device = NewDevice(std::make_shared<FakeTun>(), bind, log.MakeLogger());
  ASSERT_TRUE(device->SetPrivateKey(MustNewPrivateKey()).ok());
  ASSERT_TRUE(device->Up().ok());
  const conn::EndpointPtr endpoint = bind->ParseEndpoint("192.0.2.2:51821").value();

  std::vector<SaturatedPeer> peers;
  for (std::size_t i = 0; i < kPeers; ++i) peers.push_back(Saturate(*device, endpoint));
  {
    TwoExecutorThreads executor;
    ASSERT_TRUE(executor.Held());

    // Every peer's keepalive timer fires and stages a keepalive that finds no room.
    for (SaturatedPeer& s : peers) s.peer->timers.send_keepalive->Mod(Clock::duration::zero());
    const auto keepalives_staged = [&] {
      const std::vector<std::string> lines = log.Lines();
      for (const SaturatedPeer& s : peers) {
        if (std::count(lines.begin(), lines.end(),
                       s.peer->String() + " - Sending keepalive packet") == 0)
          return false;
      }
      return true;
    };
    EXPECT_TRUE(WaitFor(keepalives_staged, kProgressBound)) << "timers stalled";

    // The workers finish the head batches: the flushes send every batch and then the keepalive.
    for (SaturatedPeer& s : peers) {
      s.head->mutex.release();
      PeerSequencer::PostSendFlush(s.peer);
    }
    const std::size_t want = kPeers * (AutodrainingOutboundQueue::kCapacity + 1);
    EXPECT_TRUE(WaitFor([&] { return bind->Sent().size() == want; }, kProgressBound))
        << "flushes stalled: " << bind->Sent().size() << " of " << want << " sent";
  }
  EXPECT_EQ(device->Dropped(), 0u);
}

}  // namespace
}  // namespace cv::wireguard::device
