// Many threads on one busy flow, with removals, sweeps, lookups and evictions running beside
// them. Every packet that a thread commits must be counted exactly once, in the live flow or in a
// removed one: a lost update or a double count shows up in the totals. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/platct/packets_testing.h"
#include "pkg/platform/platct/tracker.h"

namespace cv::platct {
namespace {

using testing::TestPacket;

constexpr int kThreads = 16;
constexpr int kPacketsPerThread = 150;
constexpr int kMaxAttempts = 100000;  // a bound against hanging, not a speed goal

const base::Time kNow = base::Time::FromUnix(1700000000, 0);

std::uint64_t TotalPackets(const TrafficSnapshot& traffic) {
  return traffic.forward_packets + traffic.reverse_packets;
}

std::uint64_t TotalBytes(const TrafficSnapshot& traffic) {
  return traffic.forward_bytes + traffic.reverse_bytes;
}

// Sums the traffic of every flow that the tracker removes.
class RemovedTraffic {
 public:
  explicit RemovedTraffic(Tracker& tracker) {
    tracker.AddRemovalListener([this](const RemovedFlow& flow) {
      std::lock_guard lock(mu_);
      packets_ += TotalPackets(flow.traffic);
      bytes_ += TotalBytes(flow.traffic);
    });
  }
  std::uint64_t packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }
  std::uint64_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::uint64_t packets_ = 0;
  std::uint64_t bytes_ = 0;
};

// Begins and commits the packet, beginning again on conflicts as the firewall does.
bool PassWithRetries(Tracker& tracker, const TestPacket& packet, std::int64_t length) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    base::Result<Transaction> txn = tracker.Begin(*packet, kNow);
    const base::Error err = txn.ok() ? txn->Commit(length).error() : txn.error();
    if (!err) return true;
    if (!base::Is(err, ErrTransactionConflict)) {
      ADD_FAILURE() << err.Message();
      return false;
    }
    std::this_thread::yield();
  }
  ADD_FAILURE() << "no commit after " << kMaxAttempts << " attempts";
  return false;
}

std::uint64_t LiveTraffic(Tracker& tracker, std::uint64_t (*total)(const TrafficSnapshot&)) {
  std::uint64_t sum = 0;
  for (const FlowSnapshot& flow : tracker.Snapshot(kNow)) sum += total(flow.traffic);
  return sum;
}

TEST(TrackerConcurrencyTest, ManyThreadsOnOneBusyFlow) {
  auto tracker = NewTracker({});
  RemovedTraffic removed(*tracker);
  const TestPacket forward = testing::UDP("10.0.0.1", 5000, "10.0.0.2", 53);
  const TestPacket reply = testing::UDP("10.0.0.2", 53, "10.0.0.1", 5000);
  const Tuple tuple = *TupleFromPacket(*forward);

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> committed_packets{0};
  std::atomic<std::uint64_t> committed_bytes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPacketsPerThread; ++i) {
        const std::int64_t length = 1 + (t + i) % 7;
        if (PassWithRetries(*tracker, (t + i) % 2 == 0 ? forward : reply, length)) {
          committed_packets += 1;
          committed_bytes += static_cast<std::uint64_t>(length);
        }
      }
    });
  }
  // Beside them: removal of the busy flow (which waits for its lease), sweeps that find nothing
  // expired, lookups and availability tests. The remover pauses between rounds: while it waits
  // for the lease every begin on the flow conflicts, and without pauses the senders would mostly
  // see conflicts.
  std::thread remover([&] {
    while (!done) {
      tracker->RemoveIf(
          [](const FlowSnapshot& flow) { return flow.traffic.forward_packets % 5 == 0; });
      for (const FlowSnapshot& flow : tracker->Snapshot(kNow)) {
        if (flow.traffic.reverse_packets % 7 == 3) tracker->Remove(flow.id, flow.generation);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::thread reader([&] {
    while (!done) {
      tracker->Sweep(kNow);
      (void)tracker->LookupOriginal(tuple, kNow);
      (void)tracker->LookupWire(tuple.Reverse(), kNow);
      (void)tracker->TupleAvailable(tuple, kNow);
      (void)tracker->Lookup(1, 1, kNow);
      std::this_thread::yield();
    }
  });
  for (std::thread& thread : threads) thread.join();
  done = true;
  remover.join();
  reader.join();

  EXPECT_EQ(committed_packets.load(), std::uint64_t{kThreads} * kPacketsPerThread);
  EXPECT_EQ(LiveTraffic(*tracker, TotalPackets) + removed.packets(), committed_packets.load());
  EXPECT_EQ(LiveTraffic(*tracker, TotalBytes) + removed.bytes(), committed_bytes.load());
  // Both directions belong to one flow, whichever packet opened it.
  EXPECT_LE(tracker->Snapshot(kNow).size(), 1u);
}

TEST(TrackerConcurrencyTest, RacingOpenersCreateOneTCPFlow) {
  auto tracker = NewTracker({});
  const TestPacket syn = testing::TCP("10.0.0.1", 40000, "10.0.0.2", 443, platpacket::kTCPFlagSYN);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) PassWithRetries(*tracker, syn, 40);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<FlowSnapshot> flows = tracker->Snapshot(kNow);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].id, 1u);
  EXPECT_EQ(flows[0].tcp_state, "syn-sent");
  EXPECT_EQ(flows[0].traffic.forward_packets, std::uint64_t{kThreads} * 20);
}

TEST(TrackerConcurrencyTest, EvictionUnderAFloodOfNewFlows) {
  constexpr std::size_t kCap = 32;
  auto tracker = NewTracker({}, kCap);
  RemovedTraffic removed(*tracker);
  const TestPacket busy = testing::UDP("10.0.0.1", 5000, "10.0.0.2", 53);
  std::atomic<std::uint64_t> committed{0};
  // A quiet source's answered flow, under its fair share all along: no flood pushes it out.
  const TestPacket quiet = testing::UDP("10.0.0.7", 5000, "10.0.0.2", 53);
  const TestPacket quiet_reply = testing::UDP("10.0.0.2", 53, "10.0.0.7", 5000);
  ASSERT_TRUE(PassWithRetries(*tracker, quiet, 1));
  ASSERT_TRUE(PassWithRetries(*tracker, quiet_reply, 1));
  committed += 2;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 120; ++i) {
        // Each thread floods from its own source address; every few packets it also uses the
        // busy flow, which stays recently used.
        const std::string source = "10.1." + std::to_string(t) + ".1";
        const TestPacket flood =
            testing::UDP(source, static_cast<std::uint16_t>(1000 + i), "10.0.0.2", 53);
        if (PassWithRetries(*tracker, i % 4 == 0 ? busy : flood, 1)) committed += 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::size_t live = tracker->Snapshot(kNow).size();
  EXPECT_LE(live, kCap);
  EXPECT_TRUE(tracker->LookupOriginal(*TupleFromPacket(*quiet), kNow).has_value());
  EXPECT_EQ(LiveTraffic(*tracker, TotalPackets) + removed.packets(), committed.load());
}

}  // namespace
}  // namespace cv::platct
