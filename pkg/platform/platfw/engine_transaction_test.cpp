// ProcessTransaction as the firewall component's processor drives it: a transaction begun by the
// caller, a source-NAT preparer and its apply, commit and abort steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/platform/platct/errors.h"
#include "pkg/platform/platct/packets_testing.h"
#include "pkg/platform/platfw/engine.h"
#include "pkg/platform/platfw/rules_testing.h"

namespace cv::platfw {
namespace {

using platct::testing::TestPacket;
using platct::testing::UDP;
using testing::MakeRule;

const base::Time kNow = base::Time::FromUnix(1700000000, 0);

class ProcessTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_->ReplaceRules({MakeRule("10.0.0.0/24", "10.0.0.2/32")}); }

  platct::Transaction Begin(const TestPacket& packet) {
    base::Result<platct::Transaction> transaction = engine_->Tracker()->Begin(*packet, kNow);
    EXPECT_TRUE(transaction.ok()) << transaction.error().Message();
    return transaction.ok() ? std::move(*transaction) : platct::Transaction{};
  }

  TransactionDecision Process(const TestPacket& packet, const PacketPreparer& preparer = {}) {
    platct::Transaction transaction = Begin(packet);
    return engine_->ProcessTransaction(&transaction, packet.size(), preparer, *packet);
  }

  // A preparer whose steps log themselves; fail names the step that fails.
  PacketPreparer Recording(std::string fail = "") {
    return [this, fail](const platct::Observation& observation,
                        TransactionPreparation& preparation) -> base::Error {
      steps_.push_back("prepare status=" + std::to_string(observation.status));
      if (fail == "prepare") return base::Error::New("nat refused");
      preparation.wire_mapping = mapping_;
      preparation.apply = [this, fail]() -> base::Error {
        steps_.push_back("apply");
        if (fail == "apply") return base::Error::New("rewrite failed");
        return {};
      };
      preparation.commit = [this] { steps_.push_back("commit"); };
      preparation.abort = [this] { steps_.push_back("abort"); };
      return {};
    };
  }

  std::shared_ptr<Engine> engine_ = NewEngine();
  std::vector<std::string> steps_;
  std::optional<platct::WireMapping> mapping_;
  const TestPacket query_ = UDP("10.0.0.1", 1000, "10.0.0.2", 53);
};

TEST_F(ProcessTransactionTest, WithoutATransactionNothingIsCounted) {
  platct::Transaction none;
  for (platct::Transaction* transaction : {static_cast<platct::Transaction*>(nullptr), &none}) {
    const TransactionDecision result =
        engine_->ProcessTransaction(transaction, query_.size(), {}, *query_);
    EXPECT_EQ(result.decision.action, kActionDrop);
    EXPECT_EQ(result.decision.reason, kReasonDefaultDeny);
    EXPECT_TRUE(base::Is(result.error, platct::ErrInvalidTrackingState));
  }
  EXPECT_EQ(engine_->Counters(), Counters{});
}

TEST_F(ProcessTransactionTest, PreparedFlowIsStoredWithItsWireMapping) {
  platct::Tuple translated = *platct::TupleFromPacket(*query_);
  translated.src = base::MustParseAddr("100.64.0.9");
  translated.src_port = 20001;
  mapping_ = platct::WireMapping{translated, translated.Reverse()};

  const TransactionDecision result = Process(query_, Recording());
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.decision.action, kActionAllow);
  EXPECT_EQ(result.decision.reason, kReasonNewFlowAllow);
  ASSERT_NE(result.decision.rule, nullptr);
  EXPECT_EQ(*result.decision.rule, MakeRule("10.0.0.0/24", "10.0.0.2/32"));
  EXPECT_EQ(steps_, (std::vector<std::string>{"prepare status=1", "apply", "commit"}));
  EXPECT_EQ(engine_->Counters().allowed_new_flow_packets, 1u);

  const std::vector<FlowSnapshot> flows = engine_->FlowSnapshots(kNow);
  ASSERT_EQ(flows.size(), 1u);
  ASSERT_TRUE(flows[0].wire.has_value());
  EXPECT_EQ(flows[0].wire->source, "100.64.0.9");
  EXPECT_EQ(flows[0].wire->source_port, 20001);
  EXPECT_EQ(flows[0].rule_index, 0);
}

TEST_F(ProcessTransactionTest, UnsharedRuleLeavesTheDecisionOtherwiseTheSame) {
  const TestPacket reply = UDP("10.0.0.2", 53, "10.0.0.1", 1000);
  for (const bool share_rule : {true, false}) {
    SCOPED_TRACE(share_rule ? "shared" : "unshared");
    engine_->Flush();
    for (const TestPacket* packet : {&query_, &reply}) {
      platct::Transaction transaction = Begin(*packet);
      const TransactionDecision result = engine_->ProcessTransaction(
          &transaction, packet->size(), Recording(), **packet, share_rule);
      EXPECT_FALSE(result.error);
      EXPECT_EQ(result.decision.action, kActionAllow);
      EXPECT_EQ(result.decision.reason,
                packet == &query_ ? kReasonNewFlowAllow : kReasonEstablishedAllow);
      EXPECT_EQ(result.decision.rule != nullptr, share_rule);
    }
  }
  EXPECT_EQ(engine_->Counters().allowed_new_flow_packets, 2u);
  EXPECT_EQ(engine_->Counters().allowed_established_related_packets, 2u);
}

TEST_F(ProcessTransactionTest, FailedPreparationLeavesNoFlow) {
  struct Case {
    std::string fail;
    std::vector<std::string> want_steps;
    std::string want_error;
  };
  const Case cases[] = {
      {"prepare", {"prepare status=1"}, "nat refused"},
      {"apply", {"prepare status=1", "apply", "abort"}, "rewrite failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    steps_.clear();
    const TransactionDecision result = Process(query_, Recording(c.fail));
    EXPECT_EQ(result.decision.action, kActionAllow) << "the decision made so far";
    EXPECT_EQ(result.error.Message(), c.want_error);
    EXPECT_EQ(steps_, c.want_steps);
    EXPECT_TRUE(engine_->FlowSnapshots(kNow).empty());
  }
  EXPECT_EQ(engine_->Counters(), Counters{});
  EXPECT_FALSE(Process(query_).error) << "no lease was left behind";
}

TEST_F(ProcessTransactionTest, LostCommitRaceReturnsTheConflictAndAbortsThePreparation) {
  platct::Transaction first = Begin(query_);
  platct::Transaction second = Begin(query_);
  ASSERT_FALSE(engine_->ProcessTransaction(&first, query_.size(), {}, *query_).error);

  const TransactionDecision result =
      engine_->ProcessTransaction(&second, query_.size(), Recording(), *query_);
  EXPECT_TRUE(base::Is(result.error, platct::ErrTransactionConflict));
  const auto* conflict = result.error.As<platct::ConflictError>();
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->kind, platct::ConflictOriginalTupleInUse);
  EXPECT_EQ(steps_, (std::vector<std::string>{"prepare status=1", "apply", "abort"}));
  EXPECT_EQ(engine_->Counters().allowed_new_flow_packets, 1u);
}

TEST_F(ProcessTransactionTest, DroppedPacketNeverReachesThePreparer) {
  const auto stranger = UDP("10.9.0.1", 1000, "10.0.0.2", 53);
  const TransactionDecision result = Process(stranger, Recording());
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.decision.action, kActionDrop);
  EXPECT_TRUE(steps_.empty());
  EXPECT_EQ(engine_->Counters().dropped_default_deny_packets, 1u);
}

TEST_F(ProcessTransactionTest, ExistingFlowPassesAndItsLeaseIsReleased) {
  ASSERT_FALSE(Process(query_).error);
  const auto answer = UDP("10.0.0.2", 53, "10.0.0.1", 1000);
  const TransactionDecision reply = Process(answer, Recording());
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(reply.decision.reason, kReasonEstablishedAllow);
  EXPECT_EQ(steps_, (std::vector<std::string>{"prepare status=2", "apply", "commit"}));
  EXPECT_FALSE(Process(answer).error) << "the next packet of the flow can begin";
  EXPECT_EQ(engine_->RuleSnapshots().at(0).traffic.reverse_packets, 2u);
}

}  // namespace
}  // namespace cv::platfw
