#include "wireguard/device/indextable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "wireguard/device/device.h"
#include "wireguard/device/keypair.h"
#include "wireguard/device/peer.h"

namespace cv::wireguard::device {

class IndexTableTestPeer {
 public:
  static void SetRandom(IndexTable& table, std::function<base::Result<std::uint32_t>()> random) {
    table.random_index_ = std::move(random);
  }
};

namespace {

// A peer of a bare device; the table only keeps references to it.
std::shared_ptr<Peer> NewPeer() {
  static Device* const device = new Device(Logger{});  // outlives every peer of the tests
  return std::make_shared<Peer>(*device);
}

std::shared_ptr<Keypair> NewKeypair() {
  const std::array<std::uint8_t, kAeadKeySize> key{};
  return std::make_shared<Keypair>(key, key);
}

// A random source that hands out the given indexes in order.
std::function<base::Result<std::uint32_t>()> Sequence(std::vector<std::uint32_t> values) {
  auto queue = std::make_shared<std::deque<std::uint32_t>>(values.begin(), values.end());
  return [queue]() -> base::Result<std::uint32_t> {
    if (queue->empty()) return base::Error::New("sequence exhausted");
    const std::uint32_t v = queue->front();
    queue->pop_front();
    return v;
  };
}

TEST(IndexTableTest, AddSwapLookupDelete) {
  IndexTable table;
  table.Init();
  auto peer = NewPeer();
  auto index = table.NewIndexForHandshake(peer, &peer->handshake);
  ASSERT_TRUE(index.ok());
  EXPECT_NE(*index, 0u);

  IndexTableEntry entry = table.Lookup(*index);
  EXPECT_EQ(entry.peer, peer);
  EXPECT_EQ(entry.handshake, &peer->handshake);
  EXPECT_EQ(entry.keypair, nullptr);

  const auto keypair = NewKeypair();
  table.SwapIndexForKeypair(*index, keypair);
  entry = table.Lookup(*index);
  EXPECT_EQ(entry.peer, peer);
  EXPECT_EQ(entry.handshake, nullptr);
  EXPECT_EQ(entry.keypair, keypair);

  table.Delete(*index);
  entry = table.Lookup(*index);
  EXPECT_EQ(entry.peer, nullptr);
  EXPECT_EQ(entry.keypair, nullptr);
}

TEST(IndexTableTest, AbsentIndexesChangeNothing) {
  IndexTable table;
  auto peer = NewPeer();
  IndexTableTestPeer::SetRandom(table, Sequence({42}));
  ASSERT_EQ(table.NewIndexForHandshake(peer, &peer->handshake).value(), 42u);
  table.Delete(7);
  table.SwapIndexForKeypair(7, NewKeypair());
  EXPECT_EQ(table.Lookup(7).peer, nullptr);
  EXPECT_EQ(table.Lookup(7).keypair, nullptr);
  EXPECT_EQ(table.Lookup(42).peer, peer);
  table.Init();
  EXPECT_EQ(table.Lookup(42).peer, nullptr);
}

TEST(IndexTableTest, CollisionsAndZeroAreDrawnAgain) {
  IndexTable table;
  auto first = NewPeer();
  auto second = NewPeer();
  IndexTableTestPeer::SetRandom(table, Sequence({5, 5, 0, 5, 9}));
  EXPECT_EQ(table.NewIndexForHandshake(first, &first->handshake).value(), 5u);
  EXPECT_EQ(table.NewIndexForHandshake(second, &second->handshake).value(), 9u);
  EXPECT_EQ(table.Lookup(5).peer, first);
  EXPECT_EQ(table.Lookup(9).peer, second);
  EXPECT_EQ(table.Lookup(0).peer, nullptr);
}

TEST(IndexTableTest, RandomSourceFailureIsReturned) {
  IndexTable table;
  IndexTableTestPeer::SetRandom(table, Sequence({}));
  auto peer = NewPeer();
  auto index = table.NewIndexForHandshake(peer, &peer->handshake);
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error().Message(), "sequence exhausted");
}

TEST(IndexTableTest, ConcurrentRegistrationsNeverShareAnIndex) {
  IndexTable table;
  // A tiny range forces collisions between the threads.
  std::mutex mu;
  std::uint32_t state = 1;
  IndexTableTestPeer::SetRandom(table, [&]() -> base::Result<std::uint32_t> {
    std::lock_guard lock(mu);
    state = state * 1103515245 + 12345;
    return (state >> 16) % 256;
  });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  auto peer = NewPeer();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        got[t].push_back(table.NewIndexForHandshake(peer, &peer->handshake).value());
        table.Lookup(got[t].back());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint32_t> all;
  for (const auto& list : got) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_FALSE(all.contains(0));
}

}  // namespace
}  // namespace cv::wireguard::device
