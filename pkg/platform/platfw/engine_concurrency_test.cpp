// The engine under many threads: decisions on one busy flow and on many new flows while rule
// lists are replaced, flows swept and snapshots taken. Meant for ThreadSanitizer as much as for
// the counts it checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "pkg/platform/platct/errors.h"
#include "pkg/platform/platct/packets_testing.h"
#include "pkg/platform/platfw/engine.h"
#include "pkg/platform/platfw/rules_testing.h"

namespace cv::platfw {
namespace {

using namespace std::chrono_literals;
using platct::testing::TestPacket;
using platct::testing::UDP;
using testing::AnyPort;
using testing::MakeRule;

constexpr int kThreads = 8;
constexpr int kPacketsPerThread = 1000;
const base::Time kNow = base::Time::FromUnix(1700000000, 0);

std::uint64_t Decided(const Counters& counters) {
  return counters.allowed_new_flow_packets + counters.allowed_established_related_packets +
         counters.dropped_default_deny_packets;
}

// Runs the senders to completion while background keeps running, then stops it.
void RunWhile(const std::function<void(int)>& sender, const std::function<void()>& background) {
  std::atomic<bool> done{false};
  std::thread side([&] {
    while (!done.load()) background();
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) senders.emplace_back(sender, t);
  for (std::thread& thread : senders) thread.join();
  done = true;
  side.join();
}

TEST(EngineConcurrencyTest, OneBusyFlowSurvivesRuleReplacementsThatAdmitIt) {
  const auto engine = NewEngine();
  const std::vector<Rule> first = {MakeRule("10.0.0.0/24", "10.0.0.0/24")};
  const std::vector<Rule> second = {MakeRule("10.9.0.0/16", "0.0.0.0/0"),
                                    MakeRule("10.0.0.0/8", "0.0.0.0/0", AnyPort(17))};
  engine->ReplaceRules(first);
  const TestPacket query = UDP("10.0.0.1", 1000, "10.0.0.2", 53);
  const TestPacket answer = UDP("10.0.0.2", 53, "10.0.0.1", 1000);

  bool use_second = false;
  RunWhile(
      [&](int thread) {
        for (int i = 0; i < kPacketsPerThread; ++i) {
          const TestPacket& packet = (thread + i) % 2 == 0 ? query : answer;
          const Decision decision = engine->Decide(plattun::kDirectionOutbound, packet.raw(), kNow);
          ASSERT_EQ(decision.action, kActionAllow) << decision.reason;
        }
      },
      [&] {
        engine->ReplaceRules((use_second = !use_second) ? second : first);
        EXPECT_LE(engine->FlowSnapshots(kNow).size(), 1u);
        engine->RuleSnapshots();
      });

  const Counters counters = engine->Counters();
  EXPECT_EQ(Decided(counters), std::uint64_t{kThreads * kPacketsPerThread});
  EXPECT_EQ(counters.dropped_default_deny_packets, 0u);
  EXPECT_EQ(counters.policy_update_removed_flows, 0u);
  EXPECT_EQ(counters.allowed_new_flow_packets, 1u) << "the query's flow or the answer's, once";
}

TEST(EngineConcurrencyTest, FlowsComeAndGoUnderRemovalsSweepsAndEviction) {
  const auto engine = NewEngine({WithMaxFlows(64)});
  const std::vector<Rule> admit = {MakeRule("10.0.0.0/16", "10.0.0.2/32")};
  const std::vector<Rule> refuse = {MakeRule("10.1.0.0/16", "10.0.0.2/32")};
  engine->ReplaceRules(admit);
  // Per thread: one busy flow and a stream of new ones.
  std::vector<std::vector<TestPacket>> packets(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    const std::string source = "10.0." + std::to_string(t) + ".1";
    for (int i = 0; i < 100; ++i) {
      packets[t].push_back(
          UDP(source, static_cast<std::uint16_t>(i % 2 == 0 ? 1 : 2000 + i), "10.0.0.2", 53));
    }
  }

  int round = 0;
  RunWhile(
      [&](int thread) {
        for (int i = 0; i < kPacketsPerThread; ++i) {
          engine->Decide(plattun::kDirectionOutbound, packets[thread][i % 100].raw(), kNow);
        }
      },
      [&] {
        switch (round++ % 4) {
          case 0:
            engine->ReplaceRules(refuse);
            break;
          case 1:
            engine->ReplaceRules(admit);
            break;
          case 2:
            engine->Tracker()->Sweep(kNow.Add(2h));
            break;
          default:
            engine->FlowSnapshots(kNow);
        }
      });

  EXPECT_EQ(Decided(engine->Counters()), std::uint64_t{kThreads * kPacketsPerThread});
  engine->ReplaceRules(refuse);
  EXPECT_TRUE(engine->FlowSnapshots(kNow).empty());
  EXPECT_TRUE(engine->Tracker()->Snapshot(kNow).empty());
}

// The firewall component's processor: begin and ProcessTransaction under its applied-rules read
// lock, rule replacement under its write lock.
TEST(EngineConcurrencyTest, TransactionsOfTheCallerRaceOnOneFlow) {
  const auto engine = NewEngine();
  engine->ReplaceRules({MakeRule("10.0.0.0/24", "10.0.0.2/32")});
  std::shared_mutex applied_rules;
  std::atomic<int> prepared{0};
  std::atomic<int> committed{0};
  const PacketPreparer preparer = [&](const platct::Observation&,
                                      TransactionPreparation& preparation) -> base::Error {
    ++prepared;
    preparation.commit = [&] { ++committed; };
    return {};
  };
  const TestPacket query = UDP("10.0.0.1", 1000, "10.0.0.2", 53);
  std::atomic<int> passed{0};

  RunWhile(
      [&](int) {
        for (int i = 0; i < kPacketsPerThread / 4; ++i) {
          std::shared_lock lock(applied_rules);
          for (int attempt = 0; attempt < 8; ++attempt) {
            base::Result<platct::Transaction> transaction = engine->Tracker()->Begin(*query, kNow);
            ASSERT_TRUE(transaction.ok() ||
                        base::Is(transaction.error(), platct::ErrTransactionConflict));
            if (!transaction.ok()) continue;
            const TransactionDecision result =
                engine->ProcessTransaction(&*transaction, query.size(), preparer, *query);
            if (base::Is(result.error, platct::ErrTransactionConflict)) continue;
            ASSERT_FALSE(result.error);
            if (result.decision.action == kActionAllow) ++passed;
            break;
          }
        }
      },
      [&] {
        std::unique_lock lock(applied_rules);
        engine->ReplaceRules({MakeRule("10.0.0.1/32", "10.0.0.0/24")});
      });

  EXPECT_EQ(passed.load(), kThreads * kPacketsPerThread / 4);
  EXPECT_EQ(committed.load(), passed.load());
  EXPECT_GE(prepared.load(), committed.load());
}

}  // namespace
}  // namespace cv::platfw
