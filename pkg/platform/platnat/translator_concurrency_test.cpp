// New flows translated on several threads at once while the policy task replaces rules, sets
// managed addresses and sweeps: no translated tuple is handed out twice and every reservation
// comes back. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/platnat/translator_testing.h"

namespace cv::platnat {
namespace {

using testing::Bytes;
using testing::TranslatorTest;

TEST_F(TranslatorTest, ConcurrentNewFlowsGetDistinctTuples) {
  constexpr int kThreads = 4;
  constexpr int kFlowsPerThread = 250;
  std::vector<std::vector<std::uint16_t>> ports(kThreads);
  std::atomic<bool> done{false};

  std::thread policy([&] {
    const base::Addr managed = base::MustParseAddr(testing::kTranslated);
    const std::vector<Rule> rules = translator_->Rules();
    while (!done.load()) {
      translator_->SetManagedAddresses({&managed, 1}, now_);
      translator_->SweepManagedAddresses(now_);
      EXPECT_FALSE(translator_->ReplaceRules(rules));
      (void)translator_->Counters();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kFlowsPerThread; ++i) {
        // Every host uses port 40000, outside the range, so each flow needs a value.
        const std::string host = "10.1." + std::to_string(t) + "." + std::to_string(i);
        Bytes bytes = testing::UDP(host, 40000, testing::kRemote, 53);
        testing::OutboundResult out;
        for (int attempt = 0; attempt < 8; ++attempt) {
          out = Send(bytes);
          if (!base::Is(out.error, platct::ErrTransactionConflict)) break;
        }
        ASSERT_FALSE(out.error) << out.error.Message();
        ports[t].push_back(testing::SourcePortOf(bytes));
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  done = true;
  policy.join();

  std::set<std::uint16_t> distinct;
  for (const auto& list : ports) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kFlowsPerThread));
  EXPECT_EQ(ActiveAllocations(), static_cast<std::uint64_t>(kThreads * kFlowsPerThread));
  tracker_->Flush();
  EXPECT_EQ(ActiveAllocations(), 0u);
}

}  // namespace
}  // namespace cv::platnat
